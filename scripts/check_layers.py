#!/usr/bin/env python3
"""Fails when an #include in src/ points from a layer to one it does not stand on, or a layer's
library links one it does not stand on.

The layers come from the build: CMake writes them (kivo_write_layers) one a line, lowest first,
as "<target> <folder>... : <layer below>...", the same BELOW lists the libraries link. A layer may
include its own headers and those of every layer it stands on, directly or through another. Every
C++ file under src/ (any header or source suffix) must lie in some layer's folder, so that a new
folder cannot slip past.

An include is resolved as the compiler does with src/ on the include path: a quoted one beside the
including file first, then from src/; an angle-bracket one from src/ only. One that resolves to no
file under src/ (the standard library, third-party and generated headers) is not checked. Includes
the compiler never sees are not counted: inside comments, or in a block of `#if 0` (up to its
`#else`, `#elif` or `#endif`) or after the `#else` of `#if 1`. Other conditions are not evaluated:
both of their branches count.

With --links, the build's link graph is checked too: CMake writes, per layer, what its target links
in the end ("<target> : <library>...", generated after every target_link_libraries call). A layer
may link the layers it stands on and any library that is no layer.

Usage: check_layers.py --layers build/layers.txt [--links build/layer_links.txt] --root <checkout>
                       [--expect FINDING ...]
With --expect the check checks itself: it passes only when what points up is exactly what is given:
"FILE:LINE" for an include (relative file and line), "TARGET -> LAYER" for a link.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".inc", ".inl", ".ipp", ".tcc",
                   ".c", ".cc", ".cpp", ".cxx", ".c++")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITION = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef|else|endif)\b(.*)$")


def read_layers(path):
    """[(name, [folder...], [below...])] in file order; fails on a layer below not defined yet."""
    layers = []
    known = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            head, _, tail = line.partition(":")
            words = head.split()
            if len(words) < 2:
                sys.exit(f"{path}:{number}: expected '<target> <folder>... : <layer below>...'")
            below = tail.split()
            for b in below:
                if b not in known:
                    sys.exit(f"{path}:{number}: {words[0]} stands on {b}, which no earlier line defines")
            layers.append((words[0], [w.strip("/") for w in words[1:]], below))
            known.add(words[0])
    return layers


def read_links(path):
    """{target: [library...]} from the build's link file ("<target> : <library>...")."""
    links = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            head, sep, tail = line.partition(":")
            if not sep or len(head.split()) != 1:
                sys.exit(f"{path}:{number}: expected '<target> : <library>...'")
            # CMake marks libraries linked from another directory with "::@(...)" entries: not libraries.
            links[head.strip()] = [lib for lib in tail.split() if not lib.startswith("::@")]
    return links


def reachable(layers):
    """Each layer's name -> the set of layers it may include: itself and all it stands on."""
    allowed = {}
    for name, _, below in layers:
        allowed[name] = {name}.union(*(allowed[b] for b in below))
    return allowed


def layer_of(rel, layers):
    """The layer whose folder holds `rel` (deepest folder wins), or None."""
    best, best_len = None, -1
    for name, folders, _ in layers:
        for folder in folders:
            if rel.startswith(folder + "/") and len(folder) > best_len:
                best, best_len = name, len(folder)
    return best


def resolve(root, including_rel, kind, header):
    """The included file relative to root when it lies under src/, else None."""
    src = os.path.join(root, "src")
    candidates = []
    if kind == '"':
        candidates.append(os.path.join(root, os.path.dirname(including_rel), header))
    candidates.append(os.path.join(src, header))
    for candidate in candidates:
        if os.path.isfile(candidate):
            rel = os.path.relpath(os.path.normpath(candidate), root)
            return rel if rel.startswith("src" + os.sep) else None
    return None


def without_comments(lines):
    """(number, text) of each line with its comments blanked out; string and character literals are
    kept whole (a "//" inside one is no comment)."""
    in_block = False
    for number, line in enumerate(lines, 1):
        out = []
        i, quote = 0, None
        while i < len(line):
            c, pair = line[i], line[i:i + 2]
            if in_block:
                if pair == "*/":
                    in_block = False
                    out.append(" ")
                    i += 2
                else:
                    i += 1
            elif quote:
                out.append(c)
                if c == "\\":
                    out.append(line[i + 1:i + 2])
                    i += 2
                    continue
                if c == quote:
                    quote = None
                i += 1
            elif pair == "//":
                break
            elif pair == "/*":
                in_block = True
                i += 2
            else:
                if c in "\"'":
                    quote = c
                out.append(c)
                i += 1
        yield number, "".join(out)


def compiled_lines(lines):
    """(number, text) of the lines the compiler sees: comments removed, and the lines of a branch that
    a literal `#if 0` (or `#elif 0`, or the `#else` of `#if 1`) leaves out dropped. Conditions on
    anything else count as true and false at once: both branches are kept."""
    frames = []  # per open #if: [this branch is left out, a branch before was taken for certain]

    def literal(expression):
        text = expression.strip()
        return {"0": False, "1": True}.get(text)

    for number, text in without_comments(lines):
        m = CONDITION.match(text)
        if m:
            word, rest = m.group(1), m.group(2)
            if word in ("if", "ifdef", "ifndef"):
                value = literal(rest) if word == "if" else None
                frames.append([value is False, value is True])
            elif frames and word in ("elif", "elifdef", "elifndef"):
                value = literal(rest) if word == "elif" else None
                taken = frames[-1][1]
                frames[-1] = [taken or value is False, taken or value is True]
            elif frames and word == "else":
                frames[-1] = [frames[-1][1], True]
            elif frames and word == "endif":
                frames.pop()
            continue
        if not any(left_out for left_out, _ in frames):
            yield number, text


def check_includes(root, layers, allowed):
    """(problems, upward, files, includes) where upward lists "file:line" of includes that point up."""
    problems, upward = [], []
    files = includes = 0
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "src")):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(dirpath, filename), root)
            own = layer_of(rel, layers)
            if own is None:
                problems.append(f"{rel}: in no layer's folder (add the folder to a layer in CMakeLists.txt)")
                continue
            files += 1
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for number, line in compiled_lines(lines):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1), m.group(2))
                if target is None:
                    continue
                includes += 1
                theirs = layer_of(target, layers)
                if theirs is None:
                    problems.append(f"{rel}:{number}: includes {m.group(2)}, which lies in no layer's folder")
                elif theirs not in allowed[own]:
                    problems.append(f'{rel}:{number}: includes "{m.group(2)}" of {theirs}, '
                                    f"a layer {own} does not stand on")
                    upward.append(f"{rel}:{number}")
    return problems, upward, files, includes


def check_links(links, layers, allowed):
    """(problems, upward) where upward lists "target -> layer" of links that point up."""
    names = [name for name, _, _ in layers]
    problems, upward = [], []
    for name in names:
        if name not in links:
            problems.append(f"{name}: the link file has no line for this layer")
            continue
        for lib in links[name]:
            if lib in allowed and lib not in allowed[name]:
                problems.append(f"{name} links {lib}, a layer {name} does not stand on")
                upward.append(f"{name} -> {lib}")
    for target in links:
        if target not in allowed:
            problems.append(f"{target}: in the link file but no layer")
    return problems, upward


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layers", required=True, help="the layers file the build writes")
    parser.add_argument("--links", help="the link file the build writes (what each layer links)")
    parser.add_argument("--root", required=True, help="the checkout (holds src/)")
    parser.add_argument("--expect", action="append", default=[], metavar="FINDING",
                        help='check the check: pass only when exactly these point up ("FILE:LINE", "TARGET -> LAYER")')
    args = parser.parse_args()

    layers = read_layers(args.layers)
    allowed = reachable(layers)
    problems, upward, files, includes = check_includes(args.root, layers, allowed)
    linked = 0
    if args.links:
        links = read_links(args.links)
        link_problems, link_upward = check_links(links, layers, allowed)
        problems += link_problems
        upward += link_upward
        linked = sum(len(libs) for libs in links.values())
    for p in problems:
        print(p)
    if args.expect:
        if sorted(upward) == sorted(args.expect) and len(problems) == len(upward):
            print(f"the check found exactly the {len(upward)} upward include(s) and link(s) expected")
            return 0
        print(f"expected to point up {sorted(args.expect)}, found {sorted(upward)}")
        return 1
    if problems:
        print(f"{len(problems)} layering problem(s): the layers, lowest first, are "
              + ", ".join(name for name, _, _ in layers))
        return 1
    print(f"{files} files in {len(layers)} layers, {includes} includes of our own headers"
          + (f" and {linked} links" if args.links else "") + ", none pointing up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
