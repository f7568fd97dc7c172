"""First contact with fresh repositories of the local service, on loopback.

Two figures a program meets when it works on many repositories one after the other:

1. The first listing of a repository: with one filesystem whose organisation listing and gRPC
   channel are warm, `readdir` of each of 20 repositories it has not opened yet (the repository's
   record over REST, its revision and root tree over gRPC); then the first listing on each of 10 new
   filesystems, whose channels connect at that call. Printed: every time, the median and the
   maximum. Target (printed, never enforced): every one under 5 ms. A response written in pieces on
   a socket without TCP_NODELAY shows here as ~40 ms (the reader's delayed acknowledgement).
2. Short scripts on fresh repositories: 100 times, a new repository, a new filesystem (kept alive,
   as a program keeps its objects) and one short `Bash.exec` on it. Printed: median, 90th
   percentile, maximum and how many took over 1 s. Target: none over 1 s. Idle keep-alive
   connections of the earlier filesystems must not hold up the next one's requests.

Run by `make bench` (KIVO_BUILD_DIR names the build tree), or alone: [--listings N] [--scripts N].
"""
import argparse
import asyncio
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build")).resolve()))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from kivo_devserver import DevServer  # noqa: E402
from _native import KivoConfig, _NativeKivoFileSystem as FS  # noqa: E402

ORG = "acme"
SCRIPT = "ls; cat a.txt; wc -l d/b.txt; grep -c hello a.txt"


def repo(name: str) -> dict:
    return {"name": name, "default_bookmark": "main",
            "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "hello\n", "d/b.txt": "one\ntwo\n"}}],
            "bookmarks": {"main": "c1"}}


def config(server: DevServer) -> KivoConfig:
    return KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url)


async def first_listings(server: DevServer, count: int) -> None:
    names = [f"list{i}" for i in range(count)]
    for name in ["warm", *names]:
        server.control.add_repo(ORG, repo(name))
    fs = await FS.connect(config(server))
    await fs.readdir(f"/{ORG}")  # the organisation's listing: the REST connection is open
    await fs.readdir(f"/{ORG}/warm")  # the gRPC channel is connected
    await asyncio.sleep(0.2)  # and the process's first blob reads (the prefetch of "warm") are done
    times = []
    for name in names:
        started = time.perf_counter()
        entries = await fs.readdir(f"/{ORG}/{name}")
        times.append((time.perf_counter() - started) * 1e3)
        assert sorted(entries) == ["a.txt", "d"], entries
    report(f"first listing of {count} repositories", times)
    # A new filesystem has a channel of its own, which connects at its first call.
    kept = []
    times = []
    for name in names[:10]:
        fs = await FS.connect(config(server))
        await fs.readdir(f"/{ORG}")
        started = time.perf_counter()
        await fs.readdir(f"/{ORG}/{name}")
        times.append((time.perf_counter() - started) * 1e3)
        kept.append(fs)
    report("first listing on each of 10 new filesystems (its gRPC channel connects)", times)


def report(what: str, times: list[float]) -> None:
    print(f"{what} (ms): " + " ".join(f"{t:.1f}" for t in times))
    print(f"  median {statistics.median(times):.2f} ms, max {max(times):.2f} ms, "
          f"{sum(t >= 5 for t in times)} of {len(times)} at 5 ms or more (target: none)")


async def fresh_scripts(server: DevServer, count: int) -> None:
    kept = []
    times = []
    for i in range(count):
        name = f"script{i}"
        server.control.add_repo(ORG, repo(name))
        started = time.perf_counter()
        fs = await FS.connect(config(server))
        run = await fs.bash(cwd=f"/{ORG}/{name}").exec(SCRIPT)
        times.append(time.perf_counter() - started)
        assert run.exit_code == 0, run.stderr
        kept.append(fs)
    ordered = sorted(times)
    slow = [(i, round(t, 2)) for i, t in enumerate(times) if t > 1]
    print(f"{count} short scripts, each on a fresh repository and filesystem (s): "
          f"median {statistics.median(times):.3f}, p90 {ordered[int(len(ordered) * 0.9)]:.3f}, "
          f"max {ordered[-1]:.3f}; over 1 s: {len(slow)} (target: none) {slow if slow else ''}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--listings", type=int, default=20)
    parser.add_argument("--scripts", type=int, default=100)
    args = parser.parse_args()
    with DevServer.start(page_size=100) as server:
        asyncio.run(first_listings(server, args.listings))
        asyncio.run(fresh_scripts(server, args.scripts))


if __name__ == "__main__":
    main()
