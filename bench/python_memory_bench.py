"""Memory under load through the Python surface: peak resident memory of a Python process that
reads every file of a 2,000-file repository ten times with eight concurrent asyncio tasks.

A repository of the same shape as memory_bench's (about 150 MiB: many small files, some of a few
hundred KiB, a few of several MiB) is served by a kivo-devserver process of its own. Each run is
a fresh interpreter (this script with --run): it imports _native, connects, reads, and reports
its resident memory after the import, after connect and at its peak (VmHWM). The Python surface
has no cache memory setting: its caches take the automatic budget (physical memory / 32, at
least 320 MiB), which holds this whole repository, so the figure here is the overhead beyond
the repository's bytes held in the caches: peak - (rss after connect + repository size). The
C++ benchmark measures a 64 MiB budget. Runs are made without and with a disk cache, with
glibc's allocator as it comes and held to two arenas and a fixed mmap threshold.

Run by `make bench` (KIVO_BUILD_DIR names the build tree). Prints figures; never fails on them.
Options: --runs N (3 per setting).
"""
import asyncio
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build"))

ORG = "bench"
REPO = "load"
FILES = 2000
DIRS = 20
PASSES = 10
READERS = 8
MIB = 1 << 20
DISK_CACHE = 512 * MIB
TUNED_ALLOCATOR = "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072"


def file_size(i, rng):
    """Every 100th file 1.5 to 4 MiB, every 10th 128 to 512 KiB, the rest 1 to 48 KiB."""
    if i % 100 == 0:
        return 3 * MIB // 2 + rng.randrange(5 * MIB // 2)
    if i % 10 == 0:
        return 128 * 1024 + rng.randrange(384 * 1024)
    return 1024 + rng.randrange(47 * 1024)


def file_path(i):
    return f"d{i % DIRS}/f{i}.bin"


def sizes():
    rng = random.Random(29)
    return [file_size(i, rng) for i in range(FILES)]


def write_repository(root, api_key):
    for i, size in enumerate(sizes()):
        path = root / "files" / file_path(i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(size))
    fixture = {
        "api_keys": [{"key": api_key, "orgs": ["*"]}],
        "orgs": [{"name": ORG, "repos": [{"name": REPO, "default_bookmark": "main",
                                          "commits": [{"id": "c1", "dir": "files"}],
                                          "bookmarks": {"main": "c1"}}]}],
    }
    (root / "fixture.json").write_text(json.dumps(fixture))
    return sum(sizes())


# ---- one measured run (an interpreter of its own)

def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def run(grpc_url, rest, disk, scratch):
    before_import = status_bytes("VmRSS")
    sys.path.insert(0, str(BUILD))
    from _native import DiskCacheConfig, KivoConfig, _NativeKivoFileSystem as FS  # noqa: E402
    from kivo_devserver import TEST_API_KEY  # noqa: E402
    after_import = status_bytes("VmRSS")

    highest = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            highest[0] = max(highest[0], status_bytes("VmRSS"))
            time.sleep(0.01)

    async def main():
        disk_cache = DiskCacheConfig(str(pathlib.Path(scratch) / "cache"), max_size_bytes=DISK_CACHE) if disk else None
        fs = await FS.connect(KivoConfig(ORG, TEST_API_KEY, [], api_base_url=rest, vcs_url=grpc_url,
                                         disk_cache=disk_cache))
        connected = status_bytes("VmRSS")
        expected = sizes()
        rng = random.Random(7)
        schedule = []
        for _ in range(PASSES):
            order = list(range(FILES))
            rng.shuffle(order)
            schedule += order
        position = iter(schedule)
        total = [0]

        async def reader():
            for i in position:
                data = await fs.read(f"/{ORG}/{REPO}/{file_path(i)}")
                if len(data) != expected[i]:
                    raise RuntimeError(f"{file_path(i)}: {len(data)} bytes, expected {expected[i]}")
                total[0] += len(data)

        sampler = threading.Thread(target=sample)
        sampler.start()
        began = time.perf_counter()
        try:
            await asyncio.gather(*[reader() for _ in range(READERS)])
        finally:
            stop.set()
            sampler.join()
        return connected, total[0], len(schedule), time.perf_counter() - began

    connected, total, reads, seconds = asyncio.run(main())
    print(json.dumps({"rss_before_import": before_import, "rss_imported": after_import, "rss_connected": connected,
                      "rss_peak": status_bytes("VmHWM"), "rss_sampled_peak": highest[0], "bytes": total,
                      "reads": reads, "seconds": seconds}), flush=True)


# ---- the driver

def measure(server, disk, tuned, scratch):
    env = dict(os.environ, KIVO_BUILD_DIR=str(BUILD), PYTHONPATH=str(ROOT / "tests" / "python"))
    if tuned:
        env["GLIBC_TUNABLES"] = TUNED_ALLOCATOR
    else:
        env.pop("GLIBC_TUNABLES", None)
    out = subprocess.run([sys.executable, __file__, "--run", server.grpc_url, server.http, "disk" if disk else "memory",
                          str(scratch)], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def drive(runs):
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from kivo_devserver import TEST_API_KEY, DevServer  # noqa: E402

    with tempfile.TemporaryDirectory(prefix="kivo-python-memory-bench-") as tmp:
        root = pathlib.Path(tmp)
        repo_bytes = write_repository(root, TEST_API_KEY)
        server = DevServer.start(root / "fixture.json", page_size=100, chunk_size=64 << 10)
        try:
            budget = max(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 32, 320 * MIB)
            print(f"memory under load, Python surface: {FILES} files, {repo_bytes / MIB:.1f} MiB, each read {PASSES} "
                  f"times by {READERS} asyncio tasks; automatic cache budget {budget / MIB:.0f} MiB (holds the whole "
                  f"repository); each run a fresh interpreter; overhead = peak rss - (rss after connect + "
                  f"repository size)")
            settings = [("memory only", False, False), ("with a 512 MiB disk cache", True, False),
                        ("memory only, allocator held to 2 arenas and a 128 KiB mmap threshold", False, True),
                        ("with the disk cache, allocator held to 2 arenas and a 128 KiB mmap threshold", True, True)]
            for name, disk, tuned in settings:
                print(f"{name}:")
                worst = None
                for n in range(1, runs + 1):
                    scratch = root / f"run-{n}"
                    r = measure(server, disk, tuned, scratch)
                    overhead = r["rss_peak"] - (r["rss_connected"] + repo_bytes)
                    worst = overhead if worst is None else max(worst, overhead)
                    m = {k: v / MIB for k, v in r.items() if k.startswith("rss") or k == "bytes"}
                    print(f"  run {n}: rss before import {m['rss_before_import']:.1f} MiB, after import "
                          f"{m['rss_imported']:.1f} MiB, after connect {m['rss_connected']:.1f} MiB, peak "
                          f"{m['rss_peak']:.1f} MiB; overhead {overhead / MIB:+.1f} MiB; {m['bytes']:.0f} MiB in "
                          f"{r['reads']} reads, {r['seconds']:.1f} s ({m['bytes'] / r['seconds']:.0f} MiB/s)")
                print(f"  largest overhead: {worst / MIB:+.1f} MiB")
        finally:
            server.stop()


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--run":
        run(sys.argv[2], sys.argv[3], sys.argv[4] == "disk", sys.argv[5])
    else:
        runs = int(sys.argv[2]) if len(sys.argv) == 3 and sys.argv[1] == "--runs" else 3
        drive(max(1, runs))


if __name__ == "__main__":
    main()
