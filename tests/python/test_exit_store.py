"""Buffered writes outliving their writer: a filesystem object (or a Bash object) dropped with a write
still buffered keeps its engine until the write is stored; a program that writes and exits at once
still stores its file, also after a few failed answers, and one whose service stops answering or
refuses the file exits within the bound, naming the file it lost and why, however the object ended,
and leaving no local files behind."""
import json
import os
import subprocess
import sys
import time
import uuid

import pytest

from conftest import BUILD_DIR
from kivo_devserver import DevServer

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
    devserver.control.wait_until(lambda: devserver.control.read_file(ORG, repo, "a.txt") == b"kept\n",
                                 "the buffered write was never stored")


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


# Writes a.txt (an existing file: buffered), says "written", waits for a line, then ends as `ending` says.
ENDING = """
import asyncio, json, logging, signal, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])
if args["logging"]:
    logging.basicConfig(format="LOGGED %(levelname)s %(name)s: %(message)s")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    await fs.write(f"/acme/{{args['repo']}}/a.txt", b"new\\n")
    print("written", flush=True)
    sys.stdin.readline()
    ending = args["ending"]
    if ending == "raise":
        raise RuntimeError("the program failed")
    if ending == "sys.exit":
        sys.exit(3)
    if ending == "SIGTERM":
        signal.raise_signal(signal.SIGTERM)
    if ending.startswith("drop and sleep "):
        del fs
        await asyncio.sleep(float(ending.split()[-1]))
    # else "return": the object goes with main's frame, as in asyncio.run(main())

asyncio.run(main())
"""


def start_ending(server, repo, ending, tmpdir, logging=False):
    args = {"key": server.api_key, "rest": server.rest, "grpc": server.grpc_url, "repo": repo, "ending": ending,
            "logging": logging}
    proc = subprocess.Popen([sys.executable, "-c", ENDING.format(build=str(BUILD_DIR)), json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1", "TMPDIR": str(tmpdir)})
    assert proc.stdout.readline().strip() == "written", proc.stderr.read()
    return proc


def seeded_repo(server):
    name = "exit-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "old\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


@pytest.mark.parametrize("statuses", [
    (2, 10, 1),  # UNKNOWN, ABORTED, CANCELLED: answers the client does not repeat by itself
    (9, 9, 9),   # FAILED_PRECONDITION, a refusal the service may drop: a few tries, not the bound
], ids=["failed", "refused"])
def test_a_few_failed_answers_at_exit_do_not_lose_a_file(devserver, repo, tmp_path, statuses):
    # The drain tries a file again while its time lasts: three failed answers are followed by one
    # that stores it. The service holds what the program sends until it is told to exit, so that
    # a busy machine cannot have it store the file before (with none of the answers failing).
    ours = devserver.control.of_repo(ORG, repo)
    devserver.control.close_gate("ApplyOps", ours)
    try:
        proc = start_ending(devserver, repo, "return", tmp_path)
        for status in statuses:
            devserver.control.fault("ApplyOps", status=status, times=1, match=ours)
        proc.stdin.write("go\n")
        proc.stdin.flush()
    finally:
        devserver.control.open_gate("ApplyOps")
    _, err = proc.communicate(timeout=BOUND_S + 30)
    assert proc.returncode == 0, err
    assert devserver.control.faults_taken() == 3
    assert devserver.control.read_file(ORG, repo, "a.txt") == b"new\n"
    assert "not stored" not in err, err
    assert kivo_dirs(tmp_path) == []


def test_a_script_write_is_stored_when_the_bash_object_goes_last(devserver, repo, tmp_path):
    # The filesystem object went first, with nothing buffered; the Bash object, which kept the engine,
    # goes with a rewrite buffered. It is stored all the same (before, the engine went with it).
    program = """
import asyncio, json, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    sh = fs.bash(cwd="/acme/" + args["repo"])
    del fs
    result = await sh.exec("echo rewritten > a.txt")
    assert result.exit_code == 0, result.stderr
    del sh
    await asyncio.sleep(0.1)

asyncio.run(main())
"""
    args = {"key": devserver.api_key, "rest": devserver.rest, "grpc": devserver.grpc_url, "repo": repo}
    done = subprocess.run([sys.executable, "-c", program.format(build=str(BUILD_DIR)), json.dumps(args)],
                          capture_output=True, text=True, timeout=BOUND_S + 30,
                          env={**os.environ, "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert devserver.control.read_file(ORG, repo, "a.txt") == b"rewritten\n"
    assert done.stderr == ""
    assert kivo_dirs(tmp_path) == []


def test_every_ending_that_runs_the_exit_hook_names_what_it_lost_and_leaves_no_local_files(tmp_path):
    # A file the service never stores, and programs ending every way that runs the exit hook; all at
    # once, since each waits out the drain's bound. Each must end with one line naming the file and why,
    # through a logging handler too, and leave no kivofs-* directory behind.
    refusing = DevServer.start()
    holding = DevServer.start()
    try:
        refusing.control.fault("ApplyOps", status=3, message="refused for good", times=-1)
        cases = [(ending, logging, refusing) for ending in ("return", "sys.exit", "raise", "SIGTERM",
                                                             "drop and sleep 1") for logging in (False, True)]
        # The object goes; its background store waits for the flush the service holds (a store under
        # way is never cut off: the service may still take it), and so does the drain at exit, which
        # names the file as still being stored once it can wait no longer.
        cases.append(("drop and sleep 1", False, holding))
        runs = []
        for i, (ending, logging, server) in enumerate(cases):
            repo = seeded_repo(server)
            tmpdir = tmp_path / f"case{i}"
            tmpdir.mkdir()
            proc = start_ending(server, repo, ending, tmpdir, logging)
            runs.append((ending, logging, server, repo, tmpdir, proc))
        holding.control.close_gate("ApplyOps")
        for *_, proc in runs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        failures = []
        for ending, logging, server, repo, tmpdir, proc in runs:
            _, err = proc.communicate(timeout=2 * BOUND_S + 60)
            case = f"{ending}, logging={logging}"
            lines = [line for line in err.splitlines() if line.startswith("kivo: warning:")]
            named = f"{ORG}/{repo}/a.txt ("
            why = "refused for good" if server is refusing else "still being stored at exit"
            if len(lines) != 1 or named not in lines[0] or why not in lines[0]:
                failures.append(f"{case}: exit line {lines!r}\n{err}")
            if kivo_dirs(tmpdir):
                failures.append(f"{case}: left {kivo_dirs(tmpdir)}")
            if server.control.read_file(ORG, repo, "a.txt") != b"old\n":
                failures.append(f"{case}: stored")
        assert not failures, "\n".join(failures)
    finally:
        holding.control.open_gate("ApplyOps")
        refusing.stop()
        holding.stop()
