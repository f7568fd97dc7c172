"""Buffered writes outliving their writer: a filesystem object dropped with a write still buffered
keeps its engine until the write is stored; a program that writes and exits at once still stores
its file, and one whose service stops answering exits within the bound, naming the file it lost."""
import json
import os
import subprocess
import sys
import time
import uuid

import pytest

from conftest import BUILD_DIR

ORG = "acme"
BOUND_S = 30

# Connects, writes `path` (an existing file, so the write itself needs no request), says "written"
# and, when told to wait, exits only after a line on stdin. Nothing waits for the store. When told
# to hold, the filesystem stays referenced by the module until the interpreter ends.
PROGRAM = """
import asyncio, json, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])
held = []

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    await fs.write(args["path"], args["content"].encode())
    if args["hold"]:
        held.append(fs)
    print("written", flush=True)
    if args["wait"]:
        sys.stdin.readline()
    # the object goes here, with its write still buffered

asyncio.run(main())
"""


@pytest.fixture
def repo(devserver):
    name = "exit-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "old\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


def start(server, repo, content, wait, tmpdir=None, hold=False):
    args = {"key": server.api_key, "rest": server.rest, "grpc": server.grpc_url,
            "path": f"/{ORG}/{repo}/a.txt", "content": content, "wait": wait, "hold": hold}
    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    return subprocess.Popen([sys.executable, "-c", PROGRAM.format(build=str(BUILD_DIR)), json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)


def kivo_dirs(tmpdir, pid=None):
    names = sorted(n for n in os.listdir(tmpdir) if n.startswith("kivofs-"))
    return names if pid is None else [n for n in names if n.split("-")[2] == str(pid)]


def test_a_write_buffered_at_exit_is_stored_before_the_process_ends(devserver, repo, tmp_path):
    proc = start(devserver, repo, "stored at exit\n", wait=False, tmpdir=tmp_path)
    out, err = proc.communicate(timeout=BOUND_S + 30)
    assert proc.returncode == 0, err
    assert out.strip() == "written"
    assert devserver.control.read_file(ORG, repo, "a.txt") == b"stored at exit\n"
    assert "not stored" not in err
    assert kivo_dirs(tmp_path) == []


def test_exit_with_the_service_unreachable_ends_within_the_bound_and_names_the_file(devserver, repo, tmp_path):
    proc = start(devserver, repo, "lost\n", wait=True, tmpdir=tmp_path, hold=True)
    assert proc.stdout.readline().strip() == "written"
    devserver.control.fault("*", status=14, times=-1)
    began = time.monotonic()
    proc.stdin.write("exit\n")
    proc.stdin.flush()
    _, err = proc.communicate(timeout=BOUND_S + 30)
    elapsed = time.monotonic() - began
    assert elapsed < BOUND_S + 15, elapsed
    assert f"{ORG}/{repo}/a.txt" in err and "not stored before exit" in err, err
    assert err.count("kivo: warning:") == 1
    assert devserver.control.read_file(ORG, repo, "a.txt") == b"old\n"
    # The unsaved content is gone with the process: nothing would ever replay it.
    assert kivo_dirs(tmp_path) == []


def test_the_leftovers_of_a_crashed_process_are_removed_by_the_next_engine_but_a_live_ones_are_not(
        devserver, repo, tmp_path):
    import signal

    crashed = start(devserver, repo, "unsaved\n", wait=True, tmpdir=tmp_path)
    assert crashed.stdout.readline().strip() == "written"
    left = kivo_dirs(tmp_path, crashed.pid)
    assert len(left) == 2, left
    crashed.send_signal(signal.SIGKILL)
    crashed.wait(timeout=30)
    assert kivo_dirs(tmp_path, crashed.pid) == left

    alive = start(devserver, repo, "unsaved\n", wait=True, tmpdir=tmp_path)
    assert alive.stdout.readline().strip() == "written"
    assert kivo_dirs(tmp_path, crashed.pid) == []
    assert len(kivo_dirs(tmp_path, alive.pid)) == 2

    later = start(devserver, repo, "unsaved\n", wait=True, tmpdir=tmp_path)
    assert later.stdout.readline().strip() == "written"
    assert len(kivo_dirs(tmp_path, alive.pid)) == 2  # still running: its directories stay
    for proc in (alive, later):
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        proc.communicate(timeout=BOUND_S + 30)
    assert kivo_dirs(tmp_path) == []


def test_a_write_buffered_when_the_object_goes_is_still_stored(devserver, repo):
    import asyncio
    import gc

    from _native import KivoConfig, _NativeKivoFileSystem as FS

    async def write_and_drop():
        fs = await FS.connect(KivoConfig(ORG, devserver.api_key, [], api_base_url=devserver.rest,
                                         vcs_url=devserver.grpc_url))
        await fs.write(f"/{ORG}/{repo}/a.txt", b"kept\n")
        del fs
        gc.collect()

    asyncio.run(write_and_drop())
    deadline = time.monotonic() + BOUND_S
    while devserver.control.read_file(ORG, repo, "a.txt") != b"kept\n":
        assert time.monotonic() < deadline, "the buffered write was never stored"
        time.sleep(0.1)


# Connects, creates `count` files, says "created" and waits for a line; then rewrites each of them
# (buffered: nothing is sent yet) and exits at once. What it rewrote is stored by the drain at exit.
MANY = """
import asyncio, json, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    root = f"/acme/{{args['repo']}}/many"
    for i in range(args["count"]):
        await fs.write(f"{{root}}/f{{i:04}}.txt", f"first {{i}}\\n".encode())
    print("created", flush=True)
    sys.stdin.readline()
    for i in range(args["count"]):
        await fs.write(f"{{root}}/f{{i:04}}.txt", f"second {{i}}\\n".encode())

asyncio.run(main())
"""


def start_many(server, repo, count):
    args = {"key": server.api_key, "rest": server.rest, "grpc": server.grpc_url, "repo": repo, "count": count}
    proc = subprocess.Popen([sys.executable, "-c", MANY.format(build=str(BUILD_DIR)), json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1"})
    assert proc.stdout.readline().strip() == "created", proc.stderr.read()
    return proc


def stored_contents(server, repo):
    return {path: entry for path, entry in server.control.files(ORG, repo).items() if path.startswith("many/")}


def blob_id(content):
    import hashlib
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


def test_a_program_that_exits_right_after_many_writes_has_all_of_them_stored(devserver, repo):
    # The service answers slowly: storing the 1,000 rewritten files takes longer than the bound,
    # but files keep being stored, so the drain at exit goes on until every one is.
    count = 1000
    proc = start_many(devserver, repo, count)
    devserver.control.fault("ApplyOps", delay_ms=35, times=-1, status=0)
    proc.stdin.write("go\n")
    proc.stdin.flush()
    _, err = proc.communicate(timeout=600)
    devserver.control.clear_faults()
    assert proc.returncode == 0, err
    assert "not stored" not in err, err
    files = stored_contents(devserver, repo)
    want = {f"many/f{i:04}.txt": blob_id(f"second {i}\n".encode()) for i in range(count)}
    wrong = [p for p, oid in want.items() if files.get(p, (None, None, None))[2] != oid]
    assert not wrong, f"{len(wrong)} files not stored with their content, e.g. {wrong[:3]}"


def test_exit_with_the_service_not_answering_ends_within_the_bound_and_names_every_file(devserver, repo):
    proc = start_many(devserver, repo, 5)
    devserver.control.close_gate("ApplyOps")
    began = time.monotonic()
    proc.stdin.write("go\n")
    proc.stdin.flush()
    try:
        _, err = proc.communicate(timeout=BOUND_S + 60)
    finally:
        devserver.control.open_gate("ApplyOps")
    elapsed = time.monotonic() - began
    assert elapsed < BOUND_S + 15, elapsed
    assert err.count("kivo: warning:") == 1, err
    assert "5 files not stored before exit" in err, err
    for i in range(5):
        assert f"{ORG}/{repo}/many/f{i:04}.txt" in err, err


# Writes `count` new files one after another, printing each name once its write returned.
NEW_FILES = """
import asyncio, json, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    for i in range(args["count"]):
        await fs.write(f"/acme/{{args['repo']}}/new/f{{i:03}}.txt", f"content of file {{i}}\\n".encode())
        print(i, flush=True)
    await asyncio.sleep(60)

asyncio.run(main())
"""


def test_a_new_file_whose_write_returned_is_at_the_service_with_its_content_even_if_the_process_is_killed(
        devserver, repo):
    import signal

    count, killed_after = 40, 10
    args = {"key": devserver.api_key, "rest": devserver.rest, "grpc": devserver.grpc_url, "repo": repo,
            "count": count}
    proc = subprocess.Popen([sys.executable, "-c", NEW_FILES.format(build=str(BUILD_DIR)), json.dumps(args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1"})
    for _ in range(killed_after):
        assert proc.stdout.readline().strip(), proc.stderr.read()
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    files = devserver.control.files(ORG, repo)
    for i in range(count):
        path = f"new/f{i:03}.txt"
        if i < killed_after:
            assert path in files, f"{path}: its write returned, yet it is not at the service"
        if path in files:
            assert devserver.control.read_file(ORG, repo, path) == f"content of file {i}\n".encode(), path
