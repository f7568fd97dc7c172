"""Utilities over one big file through Bash.exec against GNU tools on a disk copy of it.

A 50 MB text file (lines of a number and words, like a log) is added to a repository of the local
service and mounted; one run of each script warms the engine (the blob in its cache). Then each script
runs through Bash.exec and the same script runs under /bin/bash with the GNU tools over a local copy of
the file (page-cached). Both capture the output. Prints the best time of each over the rounds (the
machine may be shared) and the ratio ours / GNU.
Run: KIVO_BUILD_DIR=build python3 bench/big_file_bench.py [--mb N] [--rounds N]
"""
import argparse
import asyncio
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build")).resolve()))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from kivo_devserver import DevServer  # noqa: E402
from _native import KivoConfig, RepoConfig, _NativeKivoFileSystem as FS  # noqa: E402

WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
         "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango"]

# (label, script, GNU's script, target ratio): GNU sort sorts on one thread here, as ours does
SCRIPTS = [
    ("sort -t' ' -k2,2n -k1,1", "sort -t' ' -k2,2n -k1,1 big.txt", "sort --parallel=1 -t' ' -k2,2n -k1,1 big.txt", 1.5),
    ("sort (GNU on all threads)", "sort -t' ' -k2,2n -k1,1 big.txt", "sort -t' ' -k2,2n -k1,1 big.txt", None),
    ("wc -l", "wc -l big.txt", "wc -l big.txt", 1.5),
    ("cat | md5sum", "cat big.txt | md5sum", "cat big.txt | md5sum", 1.3),
    # stages that read the pipe as it comes, and a reader that stops early
    ("cat | wc -l", "cat big.txt | wc -l", "cat big.txt | wc -l", None),
    ("cat | grep -c delta", "cat big.txt | grep -c delta", "cat big.txt | grep -c delta", None),
    ("grep alpha | cut | sort | uniq -c", "grep alpha big.txt | cut -d' ' -f3 | sort | uniq -c | wc -l",
     "grep alpha big.txt | cut -d' ' -f3 | sort | uniq -c | wc -l", None),
    ("cat | head -n 1", "cat big.txt | head -n 1", "cat big.txt | head -n 1", None),
    ("cat | awk NR==100000", "cat big.txt | awk 'NR == 100000 { print; exit }'",
     "cat big.txt | awk 'NR == 100000 { print; exit }'", None),
]


def make_text(size: int) -> str:
    rng = random.Random(42)
    lines, total = [], 0
    while total < size:
        line = f"{rng.choice(WORDS)} {rng.randrange(100000)} " + " ".join(rng.choice(WORDS) for _ in range(5))
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines) + "\n"


def best_seconds(fn, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    text = make_text(args.mb << 20)
    with DevServer.start() as server, tempfile.TemporaryDirectory() as local:
        server.control.add_repo("acme", {"name": "big", "default_bookmark": "main",
                                         "commits": [{"id": "c1", "message": "big", "files": {"big.txt": text}}],
                                         "bookmarks": {"main": "c1"}})
        pathlib.Path(local, "big.txt").write_text(text)
        cfg = KivoConfig("acme", server.api_key, [RepoConfig("big")], api_base_url=server.rest,
                         vcs_url=server.grpc_url)
        loop = asyncio.new_event_loop()

        def call(make):
            async def go():
                return await make()
            return loop.run_until_complete(go())

        fs = call(lambda: FS.connect(cfg))
        bash = fs.bash(cwd="/acme/big", timeout_ms=600_000)
        print(f"{len(text) >> 20} MB file, best of {args.rounds} rounds")
        for label, script, gnu_script, target in SCRIPTS:
            if args.only and args.only not in label:
                continue
            first = call(lambda: bash.exec(script))  # warms the engine's caches
            gnu = lambda: subprocess.run(["bash", "-c", gnu_script], cwd=local, capture_output=True, check=False)
            expected = gnu()
            same = first.stdout == expected.stdout and first.exit_code == expected.returncode
            ours = best_seconds(lambda: call(lambda: bash.exec(script)), args.rounds)
            theirs = best_seconds(gnu, args.rounds)
            print(f"{label:26} Bash.exec {ours * 1e3:8.1f} ms   GNU {theirs * 1e3:8.1f} ms   "
                  f"ratio {ours / theirs:5.2f}x" + (f" (target <= {target}x)" if target else "") +
                  f"   same output: {same}", flush=True)
        del bash, fs
        loop.close()


if __name__ == "__main__":
    main()
