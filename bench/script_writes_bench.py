"""What a script's writes cost, for two builds side by side in one run: one `sed -i` over 1,000
existing files, a loop rewriting 1,000 existing files one per command, and the same loop making
1,000 new files (what a rewrite is compared with).

Each build runs in a process of its own (its `_native` imported from its build directory), round by
round in turn, each time against a fresh local service that pages and chunks as a real one would.
Per case and build: the time
`Bash.exec` took, the time until the service held every file's new content (a build that stores in
the background gets there after the script), and how many ApplyOps requests it took. The files are
read once first (the engine's caches warm), so the figures are the writes'. Medians of the rounds,
each case on a fresh repository.

Run: python3 bench/script_writes_bench.py --build build [--baseline OTHER_BUILD] [--rounds N]
"""
import argparse
import asyncio
import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from kivo_devserver import DevServer  # noqa: E402

DIRS, PER_DIR = 10, 100
CASES = [
    ("sed -i over 1,000 existing files", "sed -i s/old/new/ d*/f*.txt"),
    ("loop rewriting 1,000 existing files", 'for f in d*/f*.txt; do echo new > "$f"; done'),
    ("loop making 1,000 new files", 'for f in d*/f*.txt; do echo new > "${f%.txt}.new"; done'),
]


def seed(control) -> str:
    name = "bench-" + uuid.uuid4().hex[:8]
    files = {f"d{d}/f{f:03}.txt": f"old {d} {f}\n" for d in range(DIRS) for f in range(PER_DIR)}
    control.add_repo("acme", {"name": name, "default_bookmark": "main",
                              "commits": [{"id": "c1", "message": "seed", "files": files}],
                              "bookmarks": {"main": "c1"}})
    return name


def expected(label: str) -> dict[str, str]:
    """The git blob id each path the case writes must hold at the service."""
    def blob(content: str) -> str:
        data = content.encode()
        return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()

    out = {}
    for d in range(DIRS):
        for f in range(PER_DIR):
            if label.startswith("sed"):
                out[f"d{d}/f{f:03}.txt"] = blob(f"new {d} {f}\n")
            elif "existing" in label:
                out[f"d{d}/f{f:03}.txt"] = blob("new\n")
            else:
                out[f"d{d}/f{f:03}.new"] = blob("new\n")
    return out


def all_stored(control, repo: str, want: dict[str, str]) -> bool:
    """Whether the newest working tree holds every path with its new content."""
    held = {e["path"]: e["oid"] for e in control.tree("acme", repo)["entries"]}
    return all(held.get(path) == oid for path, oid in want.items())


def measure(args) -> None:
    """In the child: one build's figures, as JSON on standard output."""
    sys.path.insert(0, str(pathlib.Path(args.measure).resolve()))
    from _native import KivoConfig, _NativeKivoFileSystem as FS  # noqa: PLC0415

    addresses = json.loads(args.server)
    from kivo_devserver import Control  # noqa: PLC0415
    control = Control(addresses["control"], addresses["control_token"])

    results = {}
    loop = asyncio.new_event_loop()
    for label, script in CASES:
        rounds = []
        for _ in range(args.rounds):
            repo = seed(control)
            cfg = KivoConfig("acme", "test-key", [], api_base_url=addresses["rest"], vcs_url=addresses["grpc_url"],
                             mounted_repos=[repo])

            async def go():
                fs = await FS.connect(cfg)
                bash = fs.bash(cwd=f"/acme/{repo}", timeout_ms=3_600_000)
                warm = await bash.exec("cat d*/f*.txt > /dev/null")
                assert warm.exit_code == 0, warm.stderr
                before = control.counters().get("ApplyOps", 0)
                started = time.perf_counter()
                ran = await bash.exec(script)
                took = time.perf_counter() - started
                assert ran.exit_code == 0, ran.stderr
                want = expected(label)
                while not await asyncio.to_thread(all_stored, control, repo, want):
                    await asyncio.sleep(0.05)
                stored = time.perf_counter() - started
                return took, stored, control.counters().get("ApplyOps", 0) - before, fs, bash

            took, stored, requests, fs, bash = loop.run_until_complete(go())
            del bash, fs
            rounds.append((took, stored, requests))
        results[label] = {"exec_s": statistics.median(r[0] for r in rounds),
                          "stored_s": statistics.median(r[1] for r in rounds),
                          "requests": statistics.median(r[2] for r in rounds)}
    loop.close()
    print(json.dumps(results))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("KIVO_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--baseline", help="a second build directory, measured in the same run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    parser.add_argument("--server", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args)
        return
    builds = [("baseline", args.baseline)] if args.baseline else []
    builds.append(("this build", args.build))
    binary = pathlib.Path(args.build, "devserver", "kivo-devserver")
    # Round by round, the builds in turn (the first one alternating), each on a fresh service: the
    # service slows as its store grows, which would favour whichever build ran first.
    rounds = {name: [] for name, _ in builds}
    for r in range(args.rounds):
        for name, build in (builds if r % 2 == 0 else list(reversed(builds))):
            with DevServer.start(page_size=1000, chunk_size=64 << 10, binary=binary) as server:
                out = subprocess.run([sys.executable, __file__, "--measure", build, "--server",
                                      json.dumps(server.addresses), "--rounds", "1"],
                                     capture_output=True, text=True, check=False)
            if out.returncode != 0:
                sys.exit(f"{name} ({build}) failed:\n{out.stderr}")
            rounds[name].append(json.loads(out.stdout.strip().splitlines()[-1]))
    figures = {name: {label: {key: statistics.median(r[label][key] for r in got) for key in got[0][label]}
                      for label, _ in CASES}
               for name, got in rounds.items()}
    print(f"{DIRS * PER_DIR} files of about 12 bytes, medians of {args.rounds} rounds "
          "(exec: Bash.exec's time; stored: until the service held every file)")
    for label, _ in CASES:
        row = [f"{label:38}"]
        for name, _ in builds:
            f = figures[name][label]
            row.append(f"{name}: exec {f['exec_s'] * 1e3:8.1f} ms, stored {f['stored_s'] * 1e3:8.1f} ms, "
                       f"{f['requests']:5.0f} ApplyOps")
        print("   ".join(row))


if __name__ == "__main__":
    main()
