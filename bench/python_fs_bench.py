"""End-to-end figures of the Python filesystem methods against the local service, each as a ratio
against a baseline measured in the same run:

- warm read of a 64 MiB file (its content already in the engine's cache) against Python reading
  the same bytes from a page-cached local file (ours / baseline time: 1.0 is as fast);
- cold read of a 64 MiB file (a new connection each round) against a bare gRPC client streaming
  the same blob from the same service (baseline time / ours);
- `exists` of a 5-component path awaited one at a time (a loop of awaits), and with 1,000 calls
  in flight, against a loop of os.stat of a local path of the same depth (ours per call / os.stat
  per call: 1.0 is as fast).

Run by `make bench` (KIVO_BUILD_DIR names the build tree). Prints figures; never fails on time.
"""
import asyncio
import base64
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from _native import KivoConfig, _NativeKivoFileSystem as FS  # noqa: E402
from kivo_devserver import DevServer  # noqa: E402

ORG = "acme"
SIZE = 64 << 20
ROUNDS = 5
# The exists measures and their os.stat baseline take a few milliseconds a round: more rounds
# let the best one escape a loaded machine's preemptions, on both sides alike.
EXISTS_ROUNDS = 20
IN_FLIGHT = 1000


def best(times):
    return min(times)


async def connect(server):
    return await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url))


def seed(server, content):
    """A repository holding the big file and a 5-component path; its name, id and the file's blob id."""
    name = "bench-" + uuid.uuid4().hex[:8]
    spec = {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "b1", "message": "bench", "files": {
            "big.bin": {"base64": base64.b64encode(content).decode()},
            "a/b/c.txt": "deep",
        }}],
        "bookmarks": {"main": "b1"},
    }
    repo = server.control.request("POST", "/control/repos", {"org": ORG, "repo": spec}, timeout=600)
    oid = next(e["oid"] for e in server.control.tree(ORG, name)["entries"] if e["path"] == "big.bin")
    return name, repo["id"], oid


async def warm_read(server, path):
    fs = await connect(server)
    assert len(await fs.read(path)) == SIZE  # fills the cache
    times = []
    for _ in range(ROUNDS):
        began = time.perf_counter()
        data = await fs.read(path)
        times.append(time.perf_counter() - began)
        assert len(data) == SIZE
    return best(times)


def page_cached_read(local):
    with open(local, "rb") as f:
        f.read()
    times = []
    for _ in range(ROUNDS):
        began = time.perf_counter()
        with open(local, "rb") as f:
            data = f.read()
        times.append(time.perf_counter() - began)
        assert len(data) == SIZE
    return best(times)


async def cold_read(server, path):
    times = []
    for _ in range(ROUNDS):
        fs = await connect(server)
        await fs.exists(path)  # the walk is not part of the download
        began = time.perf_counter()
        data = await fs.read(path)
        times.append(time.perf_counter() - began)
        assert len(data) == SIZE
        del fs
    return best(times)


def bare_stream(server, repo_id, oid):
    tool = BUILD / "bench-tools" / "blob_stream"
    out = subprocess.run([str(tool), server.grpc_url.removeprefix("http://"), server.api_key, repo_id, oid,
                          str(ROUNDS)], check=True, capture_output=True, text=True).stdout.split()
    assert int(out[1]) == SIZE, out
    return float(out[0]) / 1e3


async def exists_one_at_a_time(server, path):
    fs = await connect(server)
    assert await fs.exists(path)
    times = []
    for _ in range(EXISTS_ROUNDS):
        began = time.perf_counter()
        for _ in range(IN_FLIGHT):
            assert await fs.exists(path)
        times.append((time.perf_counter() - began) / IN_FLIGHT)
    return best(times)


async def exists_in_flight(server, path):
    fs = await connect(server)
    assert await fs.exists(path)
    times = []
    for _ in range(EXISTS_ROUNDS):
        began = time.perf_counter()
        answers = await asyncio.gather(*[fs.exists(path) for _ in range(IN_FLIGHT)])
        times.append((time.perf_counter() - began) / IN_FLIGHT)
        assert all(answers)
    return best(times)


def local_stat(local_deep):
    times = []
    for _ in range(EXISTS_ROUNDS):
        began = time.perf_counter()
        for _ in range(IN_FLIGHT):
            os.stat(local_deep)
        times.append((time.perf_counter() - began) / IN_FLIGHT)
    return best(times)


def main():
    content = os.urandom(SIZE)
    server = DevServer.start(page_size=100, chunk_size=64 << 10)
    try:
        name, repo_id, oid = seed(server, content)
        root = f"/{ORG}/{name}"
        with tempfile.TemporaryDirectory() as tmp:
            local = pathlib.Path(tmp) / "big.bin"
            local.write_bytes(content)
            deep = pathlib.Path(tmp) / ORG / name / "a" / "b" / "c.txt"
            deep.parent.mkdir(parents=True)
            deep.write_text("deep")

            ours = asyncio.run(warm_read(server, f"{root}/big.bin"))
            base = page_cached_read(local)
            print(f"warm read 64 MiB: ours {ours * 1e3:.1f} ms, page-cached file {base * 1e3:.1f} ms, "
                  f"ratio (ours/file) {ours / base:.2f} (target <= 1.5)")

            ours = asyncio.run(cold_read(server, f"{root}/big.bin"))
            base = bare_stream(server, repo_id, oid)
            print(f"cold read 64 MiB: ours {ours * 1e3:.1f} ms, bare gRPC stream {base * 1e3:.1f} ms, "
                  f"ratio (bare/ours) {base / ours:.2f} (target >= 0.9)")

            ours = asyncio.run(exists_one_at_a_time(server, f"{root}/a/b/c.txt"))
            base = local_stat(deep)
            print(f"warm exists, 5 components, one at a time: ours {ours * 1e6:.2f} us/call, "
                  f"os.stat {base * 1e6:.2f} us/call, ratio (ours/os.stat) {ours / base:.2f} (target <= 10)")

            ours = asyncio.run(exists_in_flight(server, f"{root}/a/b/c.txt"))
            base = local_stat(deep)
            print(f"warm exists, 5 components, {IN_FLIGHT} in flight: ours {ours * 1e6:.2f} us/call, "
                  f"os.stat {base * 1e6:.2f} us/call, ratio (ours/os.stat) {ours / base:.2f} (target <= 3)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
