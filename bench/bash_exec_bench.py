"""Scripts over a mounted repository through Bash.exec against GNU tools on a local checkout.

A 2,000-file repository (20 directories of 100 files of about 1 KiB, every tenth file holding the pattern)
is added to the local service and mounted; one run of each script warms the engine (listings and blobs in
its caches). Then each script runs through Bash.exec, and the same command runs as a GNU process over the
tree written to a local directory (page-cached after a first run). Prints the median time of each and the
ratio (target <= 3x). Last, the cold case: `find . -name '*.py' | xargs grep -l foo` over 5,000
files of about 1 KiB that no cache holds (a new filesystem each round) against GNU over a disk copy.
Run: KIVO_BUILD_DIR=build python3 bench/bash_exec_bench.py [--rounds N]
"""
import argparse
import asyncio
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build")).resolve()))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from kivo_devserver import DevServer  # noqa: E402
from _native import KivoConfig, RepoConfig, _NativeKivoFileSystem as FS  # noqa: E402

DIRS, FILES_PER_DIR = 20, 100
PATTERN = "needle"


def tree() -> dict[str, str]:
    files = {}
    for d in range(DIRS):
        for f in range(FILES_PER_DIR):
            n = d * FILES_PER_DIR + f
            lines = [f"line {i} of file {n}: lorem ipsum dolor sit amet" for i in range(20)]
            if n % 10 == 0:
                lines[7] = f"the {PATTERN} sits in file {n}"
            files[f"d{d:02}/f{f:03}.txt"] = "\n".join(lines) + "\n"
    return files


def median_seconds(fn, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    files = tree()
    with DevServer.start() as server, tempfile.TemporaryDirectory() as local:
        server.control.add_repo("acme", {"name": "bench", "default_bookmark": "main",
                                         "commits": [{"id": "c1", "message": "tree", "files": files}],
                                         "bookmarks": {"main": "c1"}})
        for path, content in files.items():
            target = pathlib.Path(local, path)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(content)
        cfg = KivoConfig("acme", server.api_key, [RepoConfig("bench")], api_base_url=server.rest,
                         vcs_url=server.grpc_url)
        loop = asyncio.new_event_loop()
        def call(make):
            async def go():
                return await make()
            return loop.run_until_complete(go())

        fs = call(lambda: FS.connect(cfg))
        bash = fs.bash(cwd="/acme/bench", timeout_ms=600_000)
        print(f"{len(files)} files, {sum(map(len, files.values())) // 1024} KiB, {args.rounds} rounds, medians")
        for label, script, gnu in [
            (f"grep -rn {PATTERN} .", f"grep -rn {PATTERN} .", ["grep", "-rn", PATTERN, "."]),
            ("find . -type f | wc -l", "find . -type f | wc -l", ["sh", "-c", "find . -type f | wc -l"]),
        ]:
            first = call(lambda: bash.exec(script))  # warms the engine's caches
            expected = subprocess.run(gnu, cwd=local, capture_output=True, check=False)
            same = sorted(first.stdout.splitlines()) == sorted(expected.stdout.splitlines())
            ours = median_seconds(lambda: call(lambda: bash.exec(script)), args.rounds)
            theirs = median_seconds(lambda: subprocess.run(gnu, cwd=local, capture_output=True, check=False),
                                    args.rounds)
            print(f"{label:28} Bash.exec {ours * 1e3:9.2f} ms   GNU {theirs * 1e3:8.2f} ms   "
                  f"ratio {ours / theirs:6.2f}x (target <= 3x)   same output: {same}")
        spawn = median_seconds(lambda: subprocess.run(["true"], capture_output=True, check=False), args.rounds)
        empty = median_seconds(lambda: call(lambda: bash.exec(":")), args.rounds)
        print(f"for scale: starting a process (true) {spawn * 1e3:.2f} ms; an empty Bash.exec {empty * 1e3:.2f} ms")
        del bash, fs
        cold_grep(local, call, args.rounds)
        loop.close()


COLD_FILES = 5000


def cold_tree() -> dict[str, str]:
    """5,000 Python files of about 1 KiB in 50 directories; every tenth mentions foo."""
    files = {}
    for n in range(COLD_FILES):
        body = "".join(f"def function_{i}_of_file_{n}(x):\n    return x + {i}\n" for i in range(24))
        if n % 10 == 0:
            body += "# foo\n"
        files[f"pkg{n // 100:02}/mod{n % 100:03}.py"] = body
    return files


def cold_grep(local_root, call, rounds: int) -> None:
    """The first read an agent makes of a repository: find | xargs grep over files no cache holds
    (a new filesystem object each round), against GNU over a page-cached disk copy. The service
    pages and chunks as a real one would (the test defaults of 2 entries and 4 bytes would
    measure those)."""
    files = cold_tree()
    with DevServer.start(page_size=1000, chunk_size=64 << 10) as server:
        server.control.add_repo("acme", {"name": "cold", "default_bookmark": "main",
                                         "commits": [{"id": "c1", "message": "tree", "files": files}],
                                         "bookmarks": {"main": "c1"}})
        cold_grep_against(server, files, local_root, call, rounds)


def cold_grep_against(server, files, local_root, call, rounds: int) -> None:
    local = pathlib.Path(local_root, "cold")
    for path, content in files.items():
        target = local / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(content)
    script = "find . -name '*.py' | xargs grep -l foo"
    cfg = KivoConfig("acme", server.api_key, [RepoConfig("cold")], api_base_url=server.rest,
                     vcs_url=server.grpc_url)
    times, same = [], True
    expected = subprocess.run(["sh", "-c", script], cwd=local, capture_output=True, check=False)
    for _ in range(rounds):
        fs = call(lambda: FS.connect(cfg))
        bash = fs.bash(cwd="/acme/cold", timeout_ms=600_000)
        call(lambda: bash.exec(":"))  # the repository opened before the clock starts
        started = time.perf_counter()
        run = call(lambda: bash.exec(script))
        times.append(time.perf_counter() - started)
        same = same and sorted(run.stdout.splitlines()) == sorted(expected.stdout.splitlines())
        del bash, fs
    ours = statistics.median(times)
    theirs = median_seconds(lambda: subprocess.run(["sh", "-c", script], cwd=local, capture_output=True, check=False),
                            rounds)
    print(f"cold {script!r} over {COLD_FILES} files of about 1 KiB (a new filesystem each round): Bash.exec "
          f"{ours * 1e3:.1f} ms, GNU on a disk copy {theirs * 1e3:.1f} ms, ratio {ours / theirs:.1f}x; "
          f"same output: {same}")


if __name__ == "__main__":
    main()
