"""Moves and removals against the local service where what this filesystem knows may be older than
what the service holds: a directory moved while the ids of a file just written into it were still
owed, removals of directories whose stored entries are all hidden here (ignored files removed
locally) while something else reaches them, and a forced removal that the service refuses for
another reason. The service's content is read through its control port, never through our client."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import gate_closed, start_held

ORG = "acme"


@pytest.fixture
def make_repo(devserver):
    def make(files):
        name = "mr-" + uuid.uuid4().hex[:8]
        devserver.control.add_repo(ORG, {
            "name": name, "default_bookmark": "main",
            "commits": [{"id": "c1", "message": "seed", "files": {".gitignore": "*.log\n", **files}}],
            "bookmarks": {"main": "c1"},
        })
        return name

    return make


def connect(server, repo):
    config = KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                        mounted_repos=[repo])

    async def go():
        return await FS.connect(config)

    return asyncio.run(go())


def stored(server, repo):
    """The service's files of the working change, path -> content (directories left out)."""
    return {path: server.control.read_file(ORG, repo, path)
            for path, (kind, _, _) in server.control.files(ORG, repo).items() if kind == "file"}


def deletes(server):
    """Every delete_path operation the service received, as (path, recursive)."""
    out = []
    for call in server.control.log("ApplyOps"):
        for op in call["fields"].get("ops", []):
            if "delete_path" in op:
                out.append((op["delete_path"]["path"], op["delete_path"].get("recursive", False)))
    return out


# readdir(listed); write(written); mv(src, dst): the file written shows at its new path, and what
# follows (cp -r, rm -f of the file, rm -r of the moved directory) acts on what the service holds.
@pytest.mark.parametrize("listed, written, src, dst, moved", [
    ("d", "d/new.txt", "d", "e", "e/new.txt"),
    ("d/sub", "d/sub/new.txt", "d", "e", "e/sub/new.txt"),
    ("d", "d/new.txt", "d", "other/e", "other/e/new.txt"),
    ("d/sub", "d/sub/new.txt", "d/sub", "other/sub2", "other/sub2/new.txt"),
], ids=["flat", "nested", "other-parent", "nested-other-parent"])
def test_a_moved_directory_keeps_a_file_whose_ids_were_owed(devserver, make_repo, listed, written, src, dst, moved):
    repo = make_repo({"d/old.txt": "old\n", "d/sub/s.txt": "s\n", "other/o.txt": "o\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    top = moved.split("/")[0]

    async def go():
        await fs.readdir(f"{root}/{listed}")
        await fs.write(f"{root}/{written}", b"new\n")
        await fs.mv(f"{root}/{src}", f"{root}/{dst}")
        parent = moved.rsplit("/", 1)[0]
        seen = sorted(await fs.readdir(f"{root}/{parent}"))
        content = await fs.read(f"{root}/{moved}")
        await fs.cp(f"{root}/{top}", f"{root}/copy", recursive=True)
        copied = await fs.read(f"{root}/copy/{moved.split('/', 1)[1]}")
        await fs.rm(f"{root}/{moved}", force=True)
        after_rm = stored(devserver, repo)
        await fs.rm(f"{root}/{top}", recursive=True)
        return seen, content, copied, after_rm, await fs.exists(f"{root}/{top}")

    seen, content, copied, after_rm, still_there = asyncio.run(go())
    assert "new.txt" in seen
    assert (content, copied) == (b"new\n", b"new\n")
    assert moved not in after_rm, "rm -f reported success while the service kept the file"
    assert not still_there
    left = stored(devserver, repo)
    assert not [p for p in left if p.startswith(top + "/")]
    assert left[f"copy/{moved.split('/', 1)[1]}"] == b"new\n"


# A move into `logs` holds the write handle (its request held at the service), and `rm -r logs`,
# whose stored entries are all hidden here, comes meanwhile. What it lists before its turn is up
# to the machine: logs all hidden (then, in its turn, it finds x.txt moved there: the service
# refuses to delete logs, as not empty, and nothing goes), or, came late enough, x.txt there,
# which it removes first, as rm -r does (tests/cpp/fs/fs_races_test.cpp has the first order for
# certain). Either way nothing is deleted recursively, and what this connection shows is what
# the service holds: the moved file is never hidden here while the service keeps it.
def test_a_file_moved_into_a_directory_being_removed_is_not_deleted(devserver, make_repo):
    repo = make_repo({"x.txt": "x\n", "logs/app.log": "stored log\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    control = devserver.control

    async def go():
        await fs.rm(f"{root}/logs/app.log")
        await fs.readdir(f"{root}/logs")
        wrote = await fs.write(f"{root}/w.txt", b"w\n")
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo, ops=[{"move_path": {"from_path": "x.txt"}}])):
            moving = await start_held(control, "ApplyOps", fs.mv(f"{root}/x.txt", f"{root}/logs/x.txt"))
            removing = asyncio.ensure_future(fs.rm(f"{root}/logs", recursive=True))
        done = await asyncio.gather(moving, removing, return_exceptions=True)
        return (wrote, *done, await fs.exists(f"{root}/logs/x.txt"))

    wrote, moved, removed, shown = asyncio.run(go())
    left = stored(devserver, repo)
    removed_first = [path for path, _ in deletes(devserver) if path == "logs/x.txt"]
    assert "x.txt" not in left
    assert left.get("logs/app.log") == b"stored log\n"
    assert all(not recursive for _, recursive in deletes(devserver))
    assert (wrote, moved) == ((), ())
    if removed_first:
        assert removed == () and "logs/x.txt" not in left, (removed, sorted(left))
    else:
        assert isinstance(removed, OSError) and "not empty" in str(removed), removed
        assert left.get("logs/x.txt") == b"x\n", sorted(left)
    assert shown == ("logs/x.txt" in left), (shown, sorted(left))


# Two connections on one change: A hides logs/app.log (an ignored stored file removed here), B
# stores logs/b.txt, then A removes logs recursively with its older tree. B's file stays.
def test_another_connections_file_in_a_directory_removed_here_is_not_deleted(devserver, make_repo):
    repo = make_repo({"logs/app.log": "stored log\n", "keep.txt": "k\n"})
    a, b = connect(devserver, repo), connect(devserver, repo)
    root = f"/{ORG}/{repo}"

    async def go():
        change = await a.new_change(repo, bookmark="main")
        await b.edit_change(repo, change_id=change)
        await a.rm(f"{root}/logs/app.log")
        await b.write(f"{root}/logs/b.txt", b"from b\n")
        try:
            await a.rm(f"{root}/logs", recursive=True)
        except OSError as e:
            return e
        return None

    refused = asyncio.run(go())
    left = stored(devserver, repo)
    assert left.get("logs/b.txt") == b"from b\n", sorted(left)
    assert left.get("logs/app.log") == b"stored log\n"
    assert all(not recursive for _, recursive in deletes(devserver))
    assert isinstance(refused, OSError) and "not empty" in str(refused), refused


# Ignored entries never reach the service: a recursive removal of a directory that holds only
# ignored stored files, some in a directory of their own, removes it here, as rm of each file
# alone does, and sends nothing (test_fs_methods.py has the directory of files alone).
def test_nested_directories_of_ignored_stored_files_are_removed_here_only(devserver, make_repo):
    repo = make_repo({"keep.txt": "k\n", "logs/a.log": "a\n", "logs/old/b.log": "b\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    before = stored(devserver, repo)

    async def go():
        await fs.rm(f"{root}/logs", recursive=True)
        return await fs.exists(f"{root}/logs"), sorted(await fs.readdir(root))

    assert asyncio.run(go()) == (False, [".gitignore", "keep.txt"])
    assert devserver.control.calls_about(ORG, repo, "ApplyOps") == []
    assert stored(devserver, repo) == before


# An ignored stored file removed here, then its directory's parent and the directory itself are
# moved at once: the file stays removed wherever the two moves put it.
def test_a_removed_ignored_file_stays_removed_after_two_racing_moves(devserver, make_repo):
    repo = make_repo({"p/sub/app.log": "log\n", "p/sub/keep.txt": "keep\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    control = devserver.control

    async def go():
        await fs.rm(f"{root}/p/sub/app.log")
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            outer = await start_held(control, "ApplyOps", fs.mv(f"{root}/p", f"{root}/q"))
            inner = asyncio.ensure_future(fs.mv(f"{root}/p/sub", f"{root}/p/sub2"))
        done = await asyncio.gather(outer, inner, return_exceptions=True)
        return done, sorted(await fs.readdir(f"{root}/q/sub"))

    (outer, inner), listing = asyncio.run(go())
    # The inner move comes after the outer one in the repository's order: p/sub is gone by then.
    assert outer == () and isinstance(inner, FileNotFoundError), inner
    assert listing == ["keep.txt"]
    assert sorted(stored(devserver, repo)) == [".gitignore", "q/sub/app.log", "q/sub/keep.txt"]


# A removal of a file queued behind a move of its directory acts on the path as it is when its turn
# comes: the file moved away with the directory, so the removal finds nothing and deletes nothing.
def test_a_file_removed_while_its_directory_moves_is_removed_by_path_after_the_move(devserver, make_repo):
    repo = make_repo({"p/x.txt": "x\n", "p/y.txt": "y\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    control = devserver.control

    async def go():
        await fs.readdir(f"{root}/p")
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            moving = await start_held(control, "ApplyOps", fs.mv(f"{root}/p", f"{root}/q"))
            removing = asyncio.ensure_future(fs.rm(f"{root}/p/x.txt"))
        done = await asyncio.gather(moving, removing, return_exceptions=True)
        return done, sorted(await fs.readdir(f"{root}/q"))

    (moved, removed), listing = asyncio.run(go())
    assert moved == () and isinstance(removed, FileNotFoundError), removed
    assert listing == ["x.txt", "y.txt"]
    assert sorted(stored(devserver, repo)) == [".gitignore", "q/x.txt", "q/y.txt"]


# A move of an ignored stored file that waits for the listing of its destination's directory keeps
# its repository's turn: a move or removal of the same file comes after it and finds the file gone,
# so the file is never moved twice or shown after its removal.
@pytest.mark.parametrize("second", ["mv", "rm"])
def test_a_move_waiting_for_a_listing_keeps_its_turn(devserver, make_repo, second):
    repo = make_repo({"logs/app.log": "app\n", "other/keep.txt": "keep\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    control = devserver.control

    async def go():
        await fs.readdir(f"{root}/logs")
        with gate_closed(control, "ListTree", control.of_repo(ORG, repo)):
            first = await start_held(control, "ListTree",
                                     fs.mv(f"{root}/logs/app.log", f"{root}/other/moved.log"))
            other = asyncio.ensure_future(fs.mv(f"{root}/logs/app.log", f"{root}/logs/first.log") if second == "mv"
                                          else fs.rm(f"{root}/logs/app.log"))
            await asyncio.sleep(0.3)
        done = await asyncio.gather(first, other, return_exceptions=True)
        return done, sorted(await fs.readdir(f"{root}/logs")), sorted(await fs.readdir(f"{root}/other"))

    (first, other), logs, moved = asyncio.run(go())
    assert first == () and isinstance(other, FileNotFoundError), other
    assert logs == []
    assert moved == ["keep.txt", "moved.log"]
    assert sorted(stored(devserver, repo)) == [".gitignore", "logs/app.log", "other/keep.txt"]


# A file written, then (its content still buffered) moved with its directory into an ignored
# directory: what was written before the move is stored at the new path, and what is written after it
# stays here, as for any ignored file: the move stores the earlier content before it returns
# (test_roads_after_moves.py has the forms that end the process, where the store at exit has run).
def test_a_write_after_a_move_into_an_ignored_directory_stays_local(devserver, make_repo):
    repo = make_repo({".gitignore": "*.log\ntmp/\n", "a/g/f.txt": "orig\n", "b/tmp/t.txt": "t\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"

    async def go():
        await fs.write(f"{root}/a/g/f.txt", b"before the move\n")
        await fs.mv(f"{root}/a", f"{root}/b/tmp/moved")
        await fs.write(f"{root}/b/tmp/moved/g/f.txt", b"after the move\n")
        shown = await fs.read(f"{root}/b/tmp/moved/g/f.txt")
        change = (await fs.current_change(repo)).change_id
        return shown, devserver.control.read_file(ORG, repo, "b/tmp/moved/g/f.txt", change=change)

    shown, at_service = asyncio.run(go())
    assert shown == b"after the move\n"
    assert at_service == b"before the move\n"


# `force` covers a path the service no longer has, not a refusal about something else.
def test_rm_with_force_reports_a_not_found_about_something_else(devserver, make_repo):
    repo = make_repo({"a.txt": "a\n"})
    fs = connect(devserver, repo)
    root = f"/{ORG}/{repo}"
    devserver.control.fault("ApplyOps", status=5, message="change not found: the working change is gone")

    async def go():
        await fs.readdir(root)
        with pytest.raises(OSError) as raised:
            await fs.rm(f"{root}/a.txt", force=True)
        return str(raised.value)

    message = asyncio.run(go())
    assert "change not found" in message
    assert stored(devserver, repo).get("a.txt") == b"a\n"
