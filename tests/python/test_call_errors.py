"""What a call raises is told once, by the call: it is not also logged above DEBUG, so without logging set up
nothing reaches standard error, and with a handler nothing reaches it. (Failures of background work, which
nothing raises, do reach `logging`: tests/python/test_refused_writes.py.)"""
import json
import os
import subprocess
import sys
import uuid

import pytest

from conftest import BUILD_DIR

ORG = "acme"

# Makes calls that fail, each caught; with `logging`, a handler that prints every record at DEBUG and up.
PROGRAM = """
import asyncio, json, logging, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])
if args["logging"]:
    logging.basicConfig(level=logging.DEBUG, format="LOGGED %(levelname)s %(name)s: %(message)s")

async def main():
    ro = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"], mode="ro"))
    rw = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    root = "/acme/" + args["repo"]
    calls = [
        ro.write(root + "/new.txt", b"x"),              # a new file on a read-only mount
        ro.symlink("a.txt", root + "/link"),
        ro.write(root + "/a.txt", b"x"),                # an existing one
        ro.rm(root + "/a.txt"),
        rw.write("/acme/new.txt", b"x"),                # not inside a repository
        rw.rm(root + "/missing.txt"),
        rw.mkdir(root + "/a.txt/sub"),
    ]
    raised = []
    for call in calls:
        try:
            await call
            raised.append(None)
        except Exception as e:
            raised.append(type(e).__name__)
    sh = ro.bash(cwd=root)
    result = await sh.exec("echo x > new.txt; rm a.txt")
    print(json.dumps([raised, result.exit_code]), flush=True)

asyncio.run(main())
"""


@pytest.fixture
def repo(devserver):
    name = "calls-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "alpha\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


@pytest.mark.parametrize("logging_set_up", [False, True])
def test_errors_that_calls_raise_are_not_logged(devserver, repo, logging_set_up):
    args = {"key": devserver.api_key, "rest": devserver.rest, "grpc": devserver.grpc_url, "repo": repo,
            "logging": logging_set_up}
    done = subprocess.run([sys.executable, "-c", PROGRAM.format(build=str(BUILD_DIR)), json.dumps(args)],
                          capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    assert done.returncode == 0, done.stderr
    raised, exit_code = json.loads(done.stdout.splitlines()[-1])
    assert None not in raised, raised
    assert exit_code != 0
    logged = [line for line in done.stderr.splitlines()
              if line.startswith(("LOGGED WARNING", "LOGGED ERROR", "LOGGED CRITICAL")) or not line.startswith("LOGGED")]
    assert logged == [], done.stderr
