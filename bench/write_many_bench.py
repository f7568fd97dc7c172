"""Writing many new files, end to end, against the peer a Python user would otherwise use.

For N = 100, 1,000 and 3,000: N new 1 KiB files are written with `await fs.write` (one after
another, into one new directory of a fresh repository) and the clock stops once the local
service holds every one of them with its content (its tree names each file with the blob id of
what was written). The peer writes the same files into a local git clone and runs
`git add -A && git commit && git push` to a bare repository on local disk.

Each N runs five rounds (a fresh repository each), the sizes taking turns within a round so
that all of them meet the same load, and the best time of ours and of the peer's is kept, so
that a loaded machine's noise weighs less. Prints, per N: our time, the peer's, the
ratio (ours / peer's), milliseconds per file, and the service calls per file by method (from
the local service's call counters). Then the growth
time(3,000) / time(1,000) and the most ListTree calls per new file. The service pages listings
at its default size (100). Targets (printed beside the figures, never enforced): N = 1,000 at
most 10x the peer; time(3,000) / time(1,000) at most 3.5; at most 3 ListTree calls per file.

Run by `make bench` (KIVO_BUILD_DIR names the build tree), or alone with N values as arguments.
"""
import asyncio
import hashlib
import os
import pathlib
import shutil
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
FILE_SIZE = 1024
SIZES = [100, 1000, 3000]
ROUNDS = 5
DIRECTORY = "data"
METHODS = ["ApplyOps", "SnapshotChange", "GetCommit", "ListTree", "GetBlob", "CreateChange", "GetChange",
           "ResolveRef", "get_repo", "list_repos"]
STORE_LIMIT_S = 1800


def contents(n):
    return {f"{DIRECTORY}/f{i:05}.txt": os.urandom(FILE_SIZE) for i in range(n)}


def blob_id(content):
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


def new_repo(server):
    name = "many-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"README.md": "seed\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


def all_stored(server, repo, want):
    tree = server.control.tree(ORG, repo)
    have = {e["path"]: e["oid"] for e in tree["entries"] if e["kind"] == "file"}
    return all(have.get(path) == oid for path, oid in want.items())


async def ours(server, files):
    repo = new_repo(server)
    fs = await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url))
    want = {path: blob_id(content) for path, content in files.items()}
    before = server.control.counters()
    began = time.perf_counter()
    for path, content in files.items():
        await fs.write(f"/{ORG}/{repo}/{path}", content)
    written = time.perf_counter() - began
    while not all_stored(server, repo, want):
        if time.perf_counter() - began > STORE_LIMIT_S:
            raise RuntimeError(f"not stored after {STORE_LIMIT_S} s")
        await asyncio.sleep(0.05)
    elapsed = time.perf_counter() - began
    after = server.control.counters()
    calls = {m: (after.get(m, 0) - before.get(m, 0)) / len(files) for m in METHODS}
    del fs
    return elapsed, written, calls


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def git_peer(files):
    with tempfile.TemporaryDirectory(prefix="kivo-git-peer-") as tmp:
        bare = pathlib.Path(tmp, "remote.git")
        clone = pathlib.Path(tmp, "clone")
        git("init", "-q", "--bare", str(bare), cwd=tmp)
        git("clone", "-q", str(bare), str(clone), cwd=tmp)
        for key, value in (("user.name", "bench"), ("user.email", "bench@example.com"), ("commit.gpgsign", "false")):
            git("config", key, value, cwd=clone)
        (clone / "README.md").write_text("seed\n")
        git("add", "-A", cwd=clone)
        git("commit", "-q", "-m", "seed", cwd=clone)
        git("push", "-q", "origin", "HEAD", cwd=clone)
        began = time.perf_counter()
        (clone / DIRECTORY).mkdir()
        for path, content in files.items():
            (clone / path).write_bytes(content)
        git("add", "-A", cwd=clone)
        git("commit", "-q", "-m", "many files", cwd=clone)
        git("push", "-q", "origin", "HEAD", cwd=clone)
        return time.perf_counter() - began


def main():
    if shutil.which("git") is None:
        print("git not found: the peer cannot run")
        return
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    server = DevServer.start(page_size=100, chunk_size=64 << 10)
    try:
        print(f"{'N':>6} {'ours s':>9} {'writes s':>9} {'git s':>8} {'ratio':>7} {'ms/file':>8}   calls per file")
        results = {}
        files = {n: contents(n) for n in sizes}
        runs = {n: [] for n in sizes}
        peers = {n: [] for n in sizes}
        for _ in range(ROUNDS):
            for n in sizes:
                runs[n].append(asyncio.run(ours(server, files[n])))
                peers[n].append(git_peer(files[n]))
        for n in sizes:
            elapsed, written, calls = min(runs[n], key=lambda r: r[0])
            peer = min(peers[n])
            results[n] = (elapsed, calls)
            shown = "  ".join(f"{m} {v:.2f}" for m, v in calls.items() if v)
            print(f"{n:>6} {elapsed:>9.2f} {written:>9.2f} {peer:>8.2f} {elapsed / peer:>7.1f} "
                  f"{1000 * elapsed / n:>8.2f}   {shown}", flush=True)
            if n == 1000:
                print(f"       target: at most 10x the git peer at N = 1,000: "
                      f"{'met' if elapsed / peer <= 10 else 'MISSED'}")
        if 1000 in results and 3000 in results:
            growth = results[3000][0] / results[1000][0]
            print(f"time(3,000) / time(1,000) = {growth:.2f} (target at most 3.5: {'met' if growth <= 3.5 else 'MISSED'})")
        worst = max(calls["ListTree"] for _, calls in results.values())
        print(f"most ListTree calls per new file: {worst:.2f} (target at most 3: {'met' if worst <= 3 else 'MISSED'})")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
