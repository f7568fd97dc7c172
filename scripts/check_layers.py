#!/usr/bin/env python3
"""Fails when a layer of src/ depends on one it does not stand on: an #include the compiler read, an
#include written in a file, or a library linked.

The layers come from the build: CMake writes them (kivo_write_layers) one a line, lowest first,
as "<target> <folder>... : <layer below>...", the same BELOW lists the libraries link. A layer may
use its own headers and those of every layer it stands on, directly or through another. Every
C++ file under src/ (any header or source suffix) must lie in some layer's folder, so that a new
folder cannot slip past.

Three graphs are read:
- What the compiler read (with --build): the dependency files the compiler writes with -MD for
  every unit it compiles (Ninja keeps them in its log: `ninja -t deps`; other generators leave the
  .d files beside the objects). A unit of src/ in a layer may have read only headers of the layers
  that one stands on: an include through a macro, split by a line continuation or hidden any other
  way counts as the compiler took it. Every unit of src/ in compile_commands.json must have been
  compiled: what was not compiled was not checked.
- What each file says: its #include lines, resolved as the compiler does with src/ on the include
  path (a quoted one beside the including file first, then from src/; an angle-bracket one from
  src/ only). This holds headers to the rule even where no unit of their own layer includes them.
  One that resolves to no file under src/ (the standard library, third-party and generated
  headers) is not checked. Lines the compiler never sees are not counted: inside comments, in a
  block of `#if 0` (up to its `#else`, `#elif` or `#endif`) or after the `#else` of `#if 1`. Other
  conditions are not evaluated: both of their branches count.
- What each target links (with --graph): CMake writes, per target of the project, the libraries it
  links, generator expressions evaluated, once every target_link_libraries call is made. The check
  follows it from each layer through every library that is no layer (a helper, an interface
  library, an alias) to the layers it reaches; a layer may reach the layers it stands on.

Usage: check_layers.py --layers build/layers.txt [--graph build/layer_graph] [--build build]
                       --root <checkout> [--expect FINDING ...]
With --expect the check checks itself: it passes only when what points up is exactly what is given:
"FILE:LINE" for a written include (relative file and line), "UNIT reads HEADER" for a header the
compiler read (both relative), "TARGET -> LAYER" for a link.
"""

import argparse
import glob
import json
import os
import re
import shlex
import subprocess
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


def read_graph(directory):
    """({target: [library...]}, {alias: target}) from the build's link graph: one file per target,
    "<target> <type> : <library>...", and aliases.txt."""
    links, aliases = {}, {}
    files = sorted(glob.glob(os.path.join(directory, "*.txt")))
    if not files:
        sys.exit(f"{directory}: no link graph (configure the build first)")
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if os.path.basename(path) == "aliases.txt":
            for line in text.splitlines():
                words = line.split()
                if len(words) == 2:
                    aliases[words[0]] = words[1]
            continue
        head, sep, tail = text.partition(":")
        # (a target name may hold "::" only when it is imported: ours never do)
        words = head.split()
        if not sep or len(words) != 2:
            sys.exit(f"{path}: expected '<target> <type> : <library>...'")
        # CMake marks libraries linked from another directory with "::@(...)" entries: not libraries.
        items = [item for item in re.split(r"[\s;,]+", tail) if item and not item.startswith("::@")]
        links[words[0]] = items
    return links, aliases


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


def check_links(links, aliases, layers, allowed):
    """(problems, upward, edges) where upward lists "target -> layer" of layers that reach one they
    do not stand on, through any chain of libraries that are no layers."""
    names = [name for name, _, _ in layers]
    problems, upward = [], []
    edges = sum(len(items) for items in links.values())
    for name in names:
        if name not in links:
            problems.append(f"{name}: the link graph has no file for this layer")
            continue
        # Breadth first from the layer, through libraries that are no layer; a layer reached ends a
        # road (what it links is its own check).
        via = {name: None}
        todo = [name]
        while todo:
            here = todo.pop(0)
            for item in links.get(here, []):
                lib = aliases.get(item, item)
                if lib in via:
                    continue
                via[lib] = here
                if lib in allowed:
                    if lib not in allowed[name]:
                        road = []
                        step = here
                        while step != name:
                            road.append(step)
                            step = via[step]
                        through = f" (through {' -> '.join(reversed(road))})" if road else ""
                        problems.append(f"{name} links {lib}{through}, a layer {name} does not stand on")
                        upward.append(f"{name} -> {lib}")
                elif lib in links:
                    todo.append(lib)
    return problems, upward, edges


# ---------------------------------------------------------------- what the compiler read


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                if name.split(":")[0] == key:
                    return value
    except OSError:
        pass
    return None


def ninja_deps(build):
    """{object (absolute): [file read (absolute)...]} from Ninja's log of the compiler's dependency
    files."""
    ninja = cache_value(build, "CMAKE_MAKE_PROGRAM") or "ninja"
    run = subprocess.run([ninja, "-C", build, "-t", "deps"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{ninja} -t deps in {build} failed: {run.stderr.strip()}")
    deps, current = {}, None
    for line in run.stdout.splitlines():
        if not line.strip():
            current = None
        elif not line[0].isspace():
            target = line.split(": #deps", 1)[0]
            current = deps.setdefault(os.path.realpath(os.path.join(build, target)), [])
        elif current is not None:
            current.append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def dep_file(obj, directory):
    """What the .d file beside `obj` lists (other generators leave them there), or None."""
    try:
        with open(obj + ".d", encoding="utf-8", errors="replace") as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return None
    first_rule = re.split(r"\n(?=\S)", text)[0]
    _, _, files = first_rule.partition(": ")
    words = re.split(r"(?<!\\)\s+", files.strip())
    return [os.path.normpath(os.path.join(directory, w.replace("\\ ", " "))) for w in words if w]


def object_of(entry):
    """The object a compile command writes (CMake before 3.20 names it only in the command)."""
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry.get("command", ""))
    for i, a in enumerate(argv[:-1]):
        if a == "-o":
            return argv[i + 1]
    return None


def check_compiled(build, root, layers, allowed):
    """(problems, upward, units) where upward lists "unit reads header" of headers of a layer the
    unit's own does not stand on, as the compiler's dependency files record them."""
    root = os.path.realpath(root)
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
    except OSError as e:
        sys.exit(f"{build}: no compile_commands.json ({e.strerror}): configure with CMAKE_EXPORT_COMPILE_COMMANDS")
    deps = ninja_deps(build) if os.path.exists(os.path.join(build, "build.ninja")) else None
    problems, upward = [], []
    units = 0
    src = os.path.join(root, "src") + os.sep
    for entry in entries:
        directory = entry.get("directory", build)
        source = os.path.realpath(os.path.join(directory, entry["file"]))
        if not source.startswith(src):
            continue
        rel = os.path.relpath(source, root)
        own = layer_of(rel, layers)
        if own is None:
            continue  # the written includes report it
        output = entry.get("output") or object_of(entry)
        obj = os.path.realpath(os.path.join(directory, output)) if output else None
        read = None
        if obj:
            read = deps.get(obj) if deps is not None else dep_file(obj, directory)
        if read is None:
            problems.append(f"{rel}: not compiled yet, so what it reads is not known (build everything first)")
            continue
        units += 1
        for header in read:
            header = os.path.realpath(header)
            if not header.startswith(src):
                continue
            theirs = layer_of(os.path.relpath(header, root), layers)
            if theirs is not None and theirs not in allowed[own]:
                header_rel = os.path.relpath(header, root)
                problems.append(f"{rel}: the compiler read {header_rel} of {theirs}, a layer {own} does not stand on")
                upward.append(f"{rel} reads {header_rel}")
    return problems, upward, units


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layers", required=True, help="the layers file the build writes")
    parser.add_argument("--graph", help="the link graph the build writes (a folder: what each target links)")
    parser.add_argument("--build", help="the build folder: its compile_commands.json and what the compiler read")
    parser.add_argument("--root", required=True, help="the checkout (holds src/)")
    parser.add_argument("--expect", action="append", default=[], metavar="FINDING",
                        help='check the check: pass only when exactly these point up '
                             '("FILE:LINE", "UNIT reads HEADER", "TARGET -> LAYER")')
    args = parser.parse_args()

    layers = read_layers(args.layers)
    allowed = reachable(layers)
    problems, upward, files, includes = check_includes(args.root, layers, allowed)
    summary = [f"{files} files in {len(layers)} layers", f"{includes} written includes of our own headers"]
    if args.build:
        compiled_problems, compiled_upward, units = check_compiled(args.build, args.root, layers, allowed)
        problems += compiled_problems
        upward += compiled_upward
        summary.append(f"what the compiler read for {units} units")
    if args.graph:
        links, aliases = read_graph(args.graph)
        link_problems, link_upward, edges = check_links(links, aliases, layers, allowed)
        problems += link_problems
        upward += link_upward
        summary.append(f"{edges} links of {len(links)} targets")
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
    print(", ".join(summary) + ": none pointing up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
