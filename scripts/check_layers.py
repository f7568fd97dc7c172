#!/usr/bin/env python3
"""Fails when an #include in src/ points from a layer to one it does not stand on.

The layers come from the build: CMake writes them (kivo_write_layers) one a line, lowest first,
as "<target> <folder>... : <layer below>...", the same BELOW lists the libraries link. A layer may
include its own headers and those of every layer it stands on, directly or through another. Every
C++ file under src/ must lie in some layer's folder, so that a new folder cannot slip past.

An include is resolved as the compiler does with src/ on the include path: a quoted one beside the
including file first, then from src/; an angle-bracket one from src/ only. One that resolves to no
file under src/ (the standard library, third-party and generated headers) is not checked.

Usage: check_layers.py --layers build/layers.txt --root <checkout> [--expect FILE:LINE ...]
With --expect the check checks itself: it passes only when the upward includes it finds are
exactly those given (relative file and line).
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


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


def check(root, layers):
    """(problems, upward) where upward lists (file, line) of includes that point up."""
    allowed = reachable(layers)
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
                for number, line in enumerate(f, 1):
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layers", required=True, help="the layers file the build writes")
    parser.add_argument("--root", required=True, help="the checkout (holds src/)")
    parser.add_argument("--expect", action="append", default=[], metavar="FILE:LINE",
                        help="check the check: pass only when exactly these includes point up")
    args = parser.parse_args()

    layers = read_layers(args.layers)
    problems, upward, files, includes = check(args.root, layers)
    for p in problems:
        print(p)
    if args.expect:
        if sorted(upward) == sorted(args.expect) and len(problems) == len(upward):
            print(f"the check found exactly the {len(upward)} upward include(s) expected")
            return 0
        print(f"expected upward includes {sorted(args.expect)}, found {sorted(upward)}")
        return 1
    if problems:
        print(f"{len(problems)} include problem(s): the layers, lowest first, are "
              + ", ".join(name for name, _, _ in layers))
        return 1
    print(f"{files} files in {len(layers)} layers, {includes} includes of our own headers, none pointing up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
