"""Memory given back: the resident memory of one Python process that, round after round, connects
a filesystem, walks a repository of 50,000 small files, reads every file and drops the filesystem.

What a dropped filesystem held must be freed or reused by the next one, so the resident memory
levels off: the figure to watch is the last round against the third (the first rounds still
grow the interpreter's, the allocator's and gRPC's own steady state). Each round ends by dropping
the filesystem, collecting garbage and letting its background tasks end (half a second), then
reads VmRSS.

A kivo-devserver process of its own serves the repository (its memory is not counted).
Run: KIVO_BUILD_DIR=build python3 bench/python_memory_rounds_bench.py [--rounds N] [--files N]
[--readers N]. Prints figures; never fails on them.
"""
import argparse
import asyncio
import gc
import json
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(BUILD))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from _native import KivoConfig, _NativeKivoFileSystem as FS  # noqa: E402
from kivo_devserver import TEST_API_KEY, DevServer  # noqa: E402

ORG = "bench"
REPO = "many"
PER_DIR = 100
MIB = 1 << 20


def write_fixture(root: pathlib.Path, files: int) -> None:
    tree = {}
    for i in range(files):
        body = f"file {i}: " + "lorem ipsum dolor sit amet " * 36 + "\n"  # about 1 KiB
        tree[f"d{i // PER_DIR:04}/f{i % PER_DIR:03}.txt"] = body
    fixture = {
        "api_keys": [{"key": TEST_API_KEY, "orgs": ["*"]}],
        "orgs": [{"name": ORG, "repos": [{"name": REPO, "default_bookmark": "main",
                                          "commits": [{"id": "c1", "files": tree}],
                                          "bookmarks": {"main": "c1"}}]}],
    }
    (root / "fixture.json").write_text(json.dumps(fixture))


def rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


async def one_round(server, readers: int) -> tuple[int, int]:
    fs = await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url))
    base = f"/{ORG}/{REPO}"
    dirs = sorted(await fs.readdir(base))
    paths = []
    for d in dirs:
        paths += [f"{base}/{d}/{name}" for name in await fs.readdir(f"{base}/{d}")]
    position = iter(paths)
    total = [0]

    async def reader():
        for p in position:
            data = await fs.read(p)
            total[0] += len(data)

    await asyncio.gather(*[reader() for _ in range(readers)])
    del fs
    return len(paths), total[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--files", type=int, default=50_000)
    parser.add_argument("--readers", type=int, default=16)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kivo-memory-rounds-") as tmp:
        root = pathlib.Path(tmp)
        write_fixture(root, args.files)
        server = DevServer.start(root / "fixture.json", page_size=1000, chunk_size=64 << 10)
        try:
            print(f"memory given back: {args.rounds} rounds of connect, walk, read {args.files} files of about "
                  f"1 KiB ({args.readers} readers), drop; resident memory after each round (kivo-devserver in its "
                  f"own process)", flush=True)
            before = rss_bytes()
            print(f"  before the first round: {before / MIB:.1f} MiB", flush=True)
            figures = []
            for n in range(1, args.rounds + 1):
                began = time.perf_counter()
                files, read = asyncio.run(one_round(server, args.readers))
                gc.collect()
                time.sleep(0.5)  # what the dropped engine's background tasks still hold goes meanwhile
                figures.append(rss_bytes())
                print(f"  round {n:2}: {figures[-1] / MIB:7.1f} MiB  ({files} files, {read / MIB:.1f} MiB read in "
                      f"{time.perf_counter() - began:.1f} s)", flush=True)
            if len(figures) >= 3:
                third, last = figures[2], figures[-1]
                print(f"  round {len(figures)} against round 3: {100 * (last - third) / third:+.1f} % "
                      f"(target within 10 %)")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
