"""Repeats the two-writer exit scenario of tests/python/exit_scenario.py many times, several pairs at a
time, against one local service, and reports every process that did not end cleanly (exit status,
sanitizer report, glibc heap abort, crash banner) with its standard error.

    python3 tests/sanitizers/exit_stress.py --build build-asan --rounds 500 --parallel 4

Run it under AddressSanitizer through `make sanitize-python STRESS_ROUNDS=N`, which sets LD_PRELOAD and
ASAN_OPTIONS for the module; by hand, export the same variables first. Each round is one pair of
processes; modes take turns (sleep, buffered, sys_exit) unless --modes names fewer. Exit status 1 when
any process failed. The standard error of each failed process is written under --keep.
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import exit_scenario as scenario  # noqa: E402
from kivo_devserver import DevServer  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("KIVO_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--devserver", default=os.environ.get("KIVO_DEVSERVER_PATH"))
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--modes", default=",".join(scenario.MODES))
    parser.add_argument("--keep", default="exit-stress-failures")
    opts = parser.parse_args()
    build = pathlib.Path(opts.build).resolve()
    modes = [m for m in opts.modes.split(",") if m]
    unknown = set(modes) - set(scenario.MODES)
    if unknown or not modes:
        parser.error(f"unknown modes: {sorted(unknown)}; known: {', '.join(scenario.MODES)}")
    binary = opts.devserver or build / "devserver" / "kivo-devserver"
    keep = pathlib.Path(opts.keep)

    clean = collections.Counter()
    failed = collections.Counter()
    signatures = collections.Counter()
    began = time.monotonic()
    with DevServer.start(binary=binary) as server:
        def round_(i: int):
            mode = modes[i % len(modes)]
            return i, mode, scenario.run_pair(server, build, mode)[0]

        with concurrent.futures.ThreadPoolExecutor(max_workers=opts.parallel) as pool:
            for i, mode, results in pool.map(round_, range(opts.rounds)):
                for name, returncode, stderr in results:
                    found = scenario.faults(returncode, stderr)
                    if not found:
                        clean[mode] += 1
                        continue
                    failed[mode] += 1
                    signatures[found[0]] += 1
                    keep.mkdir(parents=True, exist_ok=True)
                    path = keep / f"round{i:04d}-{mode}-{name}.stderr"
                    path.write_text(stderr)
                    print(f"round {i} {mode} {name}: {found[0]} (stderr in {path})", flush=True)
                if (i + 1) % 50 == 0:
                    print(f"{i + 1} rounds, {sum(failed.values())} failed processes", flush=True)

    elapsed = time.monotonic() - began
    total = sum(clean.values()) + sum(failed.values())
    print(f"exit stress: {opts.rounds} rounds, {total} processes in {elapsed:.0f} s; "
          f"clean {sum(clean.values())}, failed {sum(failed.values())}")
    for mode in modes:
        print(f"  {mode}: clean {clean[mode]}, failed {failed[mode]}")
    for signature, count in signatures.most_common():
        print(f"  {count} x {signature}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
