"""Buffered content the service keeps refusing (a file over its request limit): the write succeeds and reads back here, the content stays buffered, it is
sent again at a growing delay rather than at every sweeper tick, the failure reaches Python's
`logging` once, naming the file and the reason, and a switch refuses, naming both."""
import asyncio
import gc
import json
import logging
import os
import subprocess
import sys
import time
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from conftest import BUILD_DIR
from kivo_devserver import PATIENCE_S, DevServer

ORG = "acme"
LIMIT = 65536  # the service's request limit in these tests
BIG = b"x" * (LIMIT + 4096)  # one modify request carrying this is over the limit
# After the write: the first attempt ~0.5 s later (the buffer's idle delay), then 1 s and 2 s
# after each refusal, so the third comes at least 3.5 s after the write; attempts at every 100 ms
# tick would be three in 0.7 s.
THIRD_ATTEMPT_S = 3.5


@pytest.fixture(scope="module")
def server():
    with DevServer.start(extra_args=["--max-request-bytes", str(LIMIT)]) as s:
        yield s


@pytest.fixture(autouse=True)
def engines_go_with_their_test():
    """An engine kept alive by a traceback's frame would go on retrying into the next test."""
    yield
    gc.collect()


def new_repo(server):
    name = "refused-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "old\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


def config(server):
    return KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url)


def last_seq(server):
    log = server.control.log()
    return log[-1]["seq"] if log else 0


async def over_the_limit(fs, server, repo):
    """The file grows past what one request may carry."""
    return BIG, 8, "Received message larger than max"


# (A file another writer deleted at the service is no refusal: its content is made again at its path,
# test_roads_after_moves.py::test_a_write_from_another_connection_to_a_file_moved_or_removed_lands_at_its_path.)


@pytest.mark.parametrize("setup", [over_the_limit])
def test_content_the_service_keeps_refusing_stays_buffered_is_retried_slowly_and_is_told(server, caplog, setup):
    repo = new_repo(server)
    repo_id = server.control.repo(ORG, repo)["id"]
    path = f"/{ORG}/{repo}/a.txt"

    async def go():
        fs = await FS.connect(config(server))
        content, status, reason = await setup(fs, server, repo)
        since = last_seq(server)
        began = time.monotonic()
        await fs.write(path, content)
        read_back = await fs.read(path)

        def attempts():
            # This repository's: an engine of an earlier test may still be storing its own file.
            return [e for e in server.control.log("ApplyOps")
                    if e["seq"] > since and e["fields"].get("repo_id") == repo_id and e["status"] != -1]

        await asyncio.to_thread(server.control.wait_until, lambda: len(attempts()) >= 3, "fewer than three attempts")
        took = time.monotonic() - began
        tried = attempts()
        try:
            await fs.new_change(repo, bookmark="main")
        except Exception as e:  # noqa: BLE001 - the class is the error table's; the text is checked
            switch = str(e)
        else:
            switch = None
        return content, status, reason, read_back, tried, took, switch, await fs.read(path)

    with caplog.at_level(logging.WARNING):
        content, status, reason, read_back, attempts, took, switch, after = asyncio.run(go())

    assert read_back == content and after == content, "buffered, never dropped"
    assert attempts and all(e["status"] == status for e in attempts), attempts
    assert len(attempts) == 3 and took >= THIRD_ATTEMPT_S, f"{len(attempts)} attempts in {took:.1f} s"
    assert switch is not None and "a.txt" in switch and reason in switch, switch
    told = [r for r in caplog.records if r.name == "kivo_core.write_wal"]
    assert len(told) == 1, [r.getMessage() for r in told]
    assert told[0].levelno == logging.WARNING
    assert f"{ORG}/{repo}/a.txt" in told[0].getMessage() and reason in told[0].getMessage(), told[0].getMessage()


# Writes the file past the limit and exits without any logging set-up once told to (a line on its
# standard input), which the test does when the sweeper's warning is out.
PROGRAM = """
import asyncio, json, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    await fs.write(args["path"], b"x" * args["size"])
    await asyncio.to_thread(sys.stdin.readline)

asyncio.run(main())
"""


def test_without_logging_set_up_the_warning_goes_to_standard_error(server):
    repo = new_repo(server)
    args = {"key": server.api_key, "rest": server.rest, "grpc": server.grpc_url,
            "path": f"/{ORG}/{repo}/a.txt", "size": len(BIG)}
    began = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", PROGRAM.format(build=str(BUILD_DIR)), json.dumps(args)],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1"})
    told = []
    for line in proc.stderr:  # until the sweeper has tried and said so
        told.append(line)
        if line.startswith("write_wal sweeper: flush failed"):
            break
    proc.stdin.write("exit\n")
    proc.stdin.flush()
    rest = proc.communicate(timeout=PATIENCE_S)[1]
    elapsed = time.monotonic() - began
    stderr = "".join(told) + rest
    assert proc.returncode == 0, stderr
    warnings = [line for line in stderr.splitlines() if line.startswith("write_wal sweeper: flush failed")]
    assert len(warnings) == 1, stderr
    assert f"path={ORG}/{repo}/a.txt" in warnings[0] and "larger than max" in warnings[0], warnings[0]
    # The store at exit tries once more and names the file it could not store.
    assert f"{ORG}/{repo}/a.txt" in stderr.split(warnings[0], 1)[1] and "not stored before exit" in stderr
    print(f"run with a refused file, exit included: {elapsed:.1f} s")
