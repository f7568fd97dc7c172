"""Which road a file's content takes after a move changed whether the ignore rules keep it local.

A file moved (alone or with its directory) into an ignored place keeps here what is written to it
afterwards, and what was written before the move is stored at its new path; a local copy made of it
holds its latest content, buffered or stored. A directory moved out of an ignored place makes what
it holds tracked: its local changes and local-only files are stored at their new paths, as writes
there would be. Each scenario runs in a process of its own that ends normally, so the store at exit
has taken whatever was still buffered; the service's content is then read through its control port."""
import json
import os
import subprocess
import sys
import uuid

import pytest

from conftest import BUILD_DIR
from kivo_devserver import PATIENCE_S

ORG = "acme"

# Runs the steps one after the other, prints what each read gave (JSON), and ends normally. A step
# starting with "B" runs on a second connection working in the first one's change.
PROGRAM = """
import asyncio, json, sys
args = json.loads(sys.argv[1])
sys.path.insert(0, args["build"])
from _native import KivoConfig, _NativeKivoFileSystem as FS

async def main():
    config = KivoConfig("acme", args["key"], [], mounted_repos=[args["repo"]], api_base_url=args["rest"],
                        vcs_url=args["grpc"])
    fs = {"A": await FS.connect(config)}
    if any(step[0] == "B" for step in args["steps"]):
        fs["B"] = await FS.connect(config)
        change = await fs["A"].new_change(args["repo"], bookmark="main")
        await fs["B"].edit_change(args["repo"], change_id=change)
    root = "/acme/" + args["repo"] + "/"
    reads = []
    for step in args["steps"]:
        on = fs["B"] if step[0] == "B" else fs["A"]
        step = step[1:] if step[0] == "B" else step
        if step[0] == "write":
            await on.write(root + step[1], step[2].encode())
        elif step[0] == "append":
            await on.append(root + step[1], step[2].encode())
        elif step[0] == "mv":
            await on.mv(root + step[1], root + step[2])
        elif step[0] == "rm":
            await on.rm(root + step[1], recursive=True)
        elif step[0] == "read":
            reads.append((await on.read(root + step[1])).decode())
    print(json.dumps(reads), flush=True)

asyncio.run(main())
"""


def run_steps(server, files, steps):
    """A fresh repository holding `files` (and a `.gitignore` keeping `*.log` and `tmp/` local), the
    steps run in a process that then ends: what its reads gave, and the service's files."""
    repo = "rd-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {
        "name": repo, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {".gitignore": "*.log\ntmp/\n", **files}}],
        "bookmarks": {"main": "c1"},
    })
    args = {"build": str(BUILD_DIR), "key": server.api_key, "rest": server.rest, "grpc": server.grpc_url,
            "repo": repo, "steps": steps}
    done = subprocess.run([sys.executable, "-c", PROGRAM, json.dumps(args)], capture_output=True, text=True,
                          timeout=PATIENCE_S * 4, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    assert done.returncode == 0, done.stderr
    assert "not stored" not in done.stderr and "lost" not in done.stderr, done.stderr
    stored = {path: server.control.read_file(ORG, repo, path)
              for path, (kind, _, _) in server.control.files(ORG, repo).items() if kind == "file"}
    return json.loads(done.stdout.strip().splitlines()[-1]), stored


@pytest.mark.parametrize("steps, reads, at_service, never", [
    # A file written, then moved with its directory into an ignored directory while its content is
    # still buffered: the earlier write is stored at the new path, the later one stays here.
    ([("write", "a/g/f.txt", "before the move\n"), ("mv", "a", "b/tmp/moved"),
      ("write", "b/tmp/moved/g/f.txt", "after the move\n"), ("read", "b/tmp/moved/g/f.txt")],
     ["after the move\n"], {"b/tmp/moved/g/f.txt": b"before the move\n"}, [b"after the move\n"]),
    # The same for an append: it starts from the buffered content, not the stored one.
    ([("write", "a/g/f.txt", "before\n"), ("mv", "a", "b/tmp/moved"),
      ("append", "b/tmp/moved/g/f.txt", "later\n"), ("read", "b/tmp/moved/g/f.txt")],
     ["before\nlater\n"], {"b/tmp/moved/g/f.txt": b"before\n"}, [b"before\nlater\n"]),
    # A buffered write moved through an ignored directory and out again by the file's own move: the
    # local copy holds the buffered content, whole.
    ([("write", "b/e/a.txt", "the new and longer content\n"), ("mv", "b/e", "b/tmp/n"),
      ("mv", "b/tmp/n/a.txt", "b/a.txt"), ("read", "b/a.txt")],
     ["the new and longer content\n"], {}, []),
], ids=["write-after-move-into-ignored", "append-after-move-into-ignored", "buffered-through-ignored"])
def test_a_file_moved_into_an_ignored_place_takes_the_local_road_with_its_latest_content(
        devserver, steps, reads, at_service, never):
    files = {"a/g/f.txt": "orig\n", "b/tmp/t.txt": "t\n", "b/e/a.txt": "old\n", "b/keep.txt": "k\n"}
    seen, stored = run_steps(devserver, files, steps)
    assert seen == reads
    for path, content in at_service.items():
        assert stored.get(path) == content, (path, stored)
    for content in never:
        assert content not in stored.values(), stored


# A directory moved out of an ignored place: a changed local copy of a stored file in it and a file
# made only here become tracked at their new paths, so they are stored there (read back as written,
# and still there after a normal exit).
def test_a_directory_moved_out_of_an_ignored_place_stores_what_it_makes_tracked(devserver):
    files = {"a/tmp/f.txt": "stored\n", "a/other.txt": "o\n"}
    steps = [("write", "a/tmp/f.txt", "changed here\n"), ("write", "a/tmp/new.txt", "made here\n"),
             ("mv", "a/tmp", "a/kept"), ("read", "a/kept/f.txt"), ("read", "a/kept/new.txt"),
             ("append", "a/kept/new.txt", "and more\n"), ("read", "a/kept/new.txt")]
    seen, stored = run_steps(devserver, files, steps)
    assert seen == ["changed here\n", "made here\n", "made here\nand more\n"]
    assert stored.get("a/kept/f.txt") == b"changed here\n", stored
    assert stored.get("a/kept/new.txt") == b"made here\nand more\n", stored
    assert "a/tmp/f.txt" not in stored


# A second connection, working in the same change, writes a file the first one moved or removed
# (it still shows the file as it last saw it): the write is acknowledged, so it lands at the path it
# names, made again there, and nothing else the first connection did is undone.
@pytest.mark.parametrize("first, stays", [
    (("mv", "d/f.txt", "d/g.txt"), {"d/g.txt": b"f\n"}),
    (("rm", "d/f.txt"), {}),
    (("rm", "d"), {}),
], ids=["moved", "removed", "directory-removed"])
def test_a_write_from_another_connection_to_a_file_moved_or_removed_lands_at_its_path(devserver, first, stays):
    files = {"d/f.txt": "f\n", "d/other.txt": "o\n"}
    steps = [("B", "read", "d/f.txt"), first, ("B", "write", "d/f.txt", "from B\n"), ("B", "read", "d/f.txt")]
    seen, stored = run_steps(devserver, files, steps)
    assert seen == ["f\n", "from B\n"]
    assert stored.get("d/f.txt") == b"from B\n", stored
    for path, content in stays.items():
        assert stored.get(path) == content, stored


# Into an ignored place with buffered content, changed there, and out again with a directory above
# it: what it holds last is stored and read, not the content buffered before the first move.
def test_a_file_moved_into_an_ignored_place_and_out_again_keeps_its_last_content(devserver):
    files = {"a/d/a.txt": "a d a", "a/tmp/t.txt": "t"}
    steps = [("append", "a/d/a.txt", "X"), ("mv", "a/d", "a/tmp/n"), ("write", "a/tmp/n/a.txt", "new"),
             ("mv", "a/tmp", "a/kept"), ("read", "a/kept/n/a.txt")]
    seen, stored = run_steps(devserver, files, steps)
    assert seen == ["new"]
    assert stored.get("a/kept/n/a.txt") == b"new", stored
