"""Recursive directory creation at depth against the local service: `mkdir(path, recursive=True)`
of a path of 250 and of 1,000 new one-letter directories, from Python and through bash
`mkdir -p`, and the ratio time(1,000)/time(250). Work that grows with the depth gives about 4;
work that grows with its square about 16.

Targets: depth 1,000 under 1 s; the ratio at most 5.

Run by `make bench` (KIVO_BUILD_DIR names the build tree). Prints figures; never fails on time.
"""
import asyncio
import os
import pathlib
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from _native import KivoConfig, _NativeKivoFileSystem as FS  # noqa: E402
from kivo_devserver import DevServer  # noqa: E402

ORG = "acme"
DEPTHS = (250, 1000)
ROUNDS = 5


def deep(root, top, depth):
    return f"{root}/{top}/" + "/".join("d" * depth)


async def python_mkdir(fs, _bash, root, depth):
    path = deep(root, uuid.uuid4().hex[:8], depth - 1)
    began = time.perf_counter()
    await fs.mkdir(path, recursive=True)
    spent = time.perf_counter() - began
    assert (await fs.stat(path)).is_directory
    return spent


async def bash_mkdir(_fs, bash, root, depth):
    path = deep(root, uuid.uuid4().hex[:8], depth - 1)
    began = time.perf_counter()
    result = await bash.exec(f"mkdir -p {path}")
    spent = time.perf_counter() - began
    assert result.exit_code == 0, result.stderr
    return spent


async def measure(server, name):
    fs = await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                                     mounted_repos=[name]))
    bash = fs.bash(timeout_ms=600_000)
    root = f"/{ORG}/{name}"
    await fs.mkdir(f"{root}/warm", recursive=True)  # the repository opened
    # The depths take turns, so that neither is always measured against the smaller tables of
    # an engine that has made fewer directories; each figure is the best of its rounds.
    figures = {}
    for road, run in (("python", python_mkdir), ("bash", bash_mkdir)):
        for _ in range(ROUNDS):
            for depth in DEPTHS:
                spent = await run(fs, bash, root, depth)
                figures[(road, depth)] = min(spent, figures.get((road, depth), spent))
    return figures


def main():
    server = DevServer.start()
    try:
        name = "bench-" + uuid.uuid4().hex[:8]
        server.control.add_repo(ORG, {"name": name, "default_bookmark": "main",
                                      "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "a"}}],
                                      "bookmarks": {"main": "c1"}})
        figures = asyncio.run(measure(server, name))
        for road in ("python", "bash"):
            low, high = (figures[(road, d)] for d in DEPTHS)
            print(f"recursive mkdir ({road}): depth {DEPTHS[0]} {low * 1e3:.1f} ms, depth {DEPTHS[1]} "
                  f"{high * 1e3:.1f} ms (target < 1000 ms), ratio {high / low:.2f} (target <= 5)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
