"""When the local room the engine keeps buffered and local-only content in runs short: a temporary directory
that is missing, a file-size limit (`ulimit -f`), a full disk. Connect says which directory and why it
cannot use it, a limit under the heaps' usual sizes does not stop it, and a write that raises for want of
room has made nothing: the service never holds the file it refused."""
import contextlib
import json
import os
import resource
import subprocess
import sys
import uuid

import pytest

from conftest import BUILD_DIR

ORG = "acme"
MiB = 1 << 20

# Connects (printing how that went), then writes a new file of `size` bytes and a small one, printing
# what each write raised and whether the path exists afterwards.
PROGRAM = """
import asyncio, json, sys
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])

def failure(e):
    return None if e is None else [type(e).__name__, str(e)]

async def main():
    try:
        fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    except Exception as e:
        print(json.dumps({{"connect": failure(e)}}), flush=True)
        return
    out = {{"connect": None}}
    root = "/acme/" + args["repo"]
    for name, size in (("big.bin", args["size"]), ("small.txt", 5)):
        raised = None
        try:
            await fs.write(root + "/" + name, b"x" * size)
        except Exception as e:
            raised = e
        out[name] = [failure(raised), await fs.exists(root + "/" + name)]
    if args["size"] < 64 * 1024 * 1024:
        out["read"] = len(await fs.read(root + "/big.bin")) if out["big.bin"][1] else None
    print(json.dumps(out), flush=True)

asyncio.run(main())
"""


@pytest.fixture
def repo(devserver):
    name = "room-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "alpha\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


def run(server, repo, size, tmpdir=None, file_limit=None):
    args = {"key": server.api_key, "rest": server.rest, "grpc": server.grpc_url, "repo": repo, "size": size}
    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)

    def limit():
        if file_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    done = subprocess.run([sys.executable, "-c", PROGRAM.format(build=str(BUILD_DIR)), json.dumps(args)],
                          capture_output=True, text=True, timeout=120, env=env, preexec_fn=limit)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


@contextlib.contextmanager
def small_tmpfs(path, size):
    """An empty filesystem of `size` bytes at `path` (a tmpfs: needs the right to mount)."""
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


@pytest.mark.parametrize("short_of_room", ["full disk", "file-size limit"])
def test_a_new_file_refused_for_want_of_local_room_is_not_stored(devserver, repo, tmp_path, short_of_room):
    # The write buffer keeps a new file's content once the service has it: 12 MiB that 8 MiB of room
    # cannot hold. The call raises, and then the file must not exist, here or at the service.
    with contextlib.ExitStack() as stack:
        if short_of_room == "full disk":
            out, err = run(devserver, repo, 12 * MiB, tmpdir=stack.enter_context(small_tmpfs(tmp_path / "tmp", 8 * MiB)))
        else:
            out, err = run(devserver, repo, 12 * MiB, tmpdir=tmp_path, file_limit=8 * MiB)
    assert out["connect"] is None, out
    (raised, exists) = out["big.bin"]
    assert raised is not None and raised[0] == "OSError", out
    assert not exists and out["read"] is None, out
    assert "big.bin" not in devserver.control.files(ORG, repo)
    # The engine goes on: a file that fits is written and stored.
    assert out["small.txt"] == [None, True], out
    assert devserver.control.read_file(ORG, repo, "small.txt") == b"xxxxx"


def test_a_file_size_limit_under_the_heaps_usual_chunks_does_not_stop_connect(devserver, repo, tmp_path):
    # The local-only heap used to start with one 2 GiB (sparse) chunk: connect failed under `ulimit -f`
    # of 1 GiB. Content larger than the limit is refused, naming it.
    out, _ = run(devserver, repo, 2 * MiB, tmpdir=tmp_path, file_limit=1 << 30)
    assert out == {"connect": None, "big.bin": [None, True], "small.txt": [None, True], "read": 2 * MiB}, out
    out, _ = run(devserver, repo, 2 * MiB, tmpdir=tmp_path, file_limit=1 * MiB)
    assert out["connect"] is None and out["small.txt"] == [None, True], out
    raised, exists = out["big.bin"]
    assert raised[0] == "OSError" and "file size limit" in raised[1] and not exists, out


@pytest.mark.parametrize("where", ["missing", "a file"])
def test_connect_names_a_temporary_directory_it_cannot_use_and_why(devserver, repo, tmp_path, where):
    tmpdir = tmp_path / "nowhere"
    if where == "a file":
        tmpdir.write_text("")
    out, _ = run(devserver, repo, 1, tmpdir=tmpdir)
    kind, message = out["connect"]
    assert kind == "OSError", out
    reason = "No such file or directory" if where == "missing" else "Not a directory"
    assert str(tmpdir) in message and "TMPDIR" in message and reason in message, message
