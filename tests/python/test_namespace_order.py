"""Namespace calls of one repository that meet: each resolves its paths, decides and applies in its
turn, so a call never acts on what it looked at before another call changed it; a call cancelled
once its operation reached the service still brings this connection's tables up to date, and one
cancelled before changes nothing. The service holds calls at its gates to place them; its content
is read through its control port, never through our client."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import gate_closed, start_held

ORG = "acme"


@pytest.fixture
def make_repo(devserver):
    def make(files, ignore="*.log\n"):
        name = "no-" + uuid.uuid4().hex[:8]
        devserver.control.add_repo(ORG, {
            "name": name, "default_bookmark": "main",
            "commits": [{"id": "c1", "message": "seed", "files": {".gitignore": ignore, **files}}],
            "bookmarks": {"main": "c1"},
        })
        return name

    return make


async def connect(server, repo):
    config = KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                        mounted_repos=[repo])
    return await FS.connect(config)


def stored(server, repo):
    """The service's files and links of the working change, path -> content."""
    return {path: server.control.read_file(ORG, repo, path)
            for path, (kind, _, _) in server.control.files(ORG, repo).items() if kind != "dir"}


async def queued(call):
    """Starts `call`, which is to wait behind a call the service holds; gives it time to get there.
    (Where it waits decides nothing below: a call that waits its turn gives the same result
    whenever it got there.)"""
    task = asyncio.ensure_future(call)
    await asyncio.sleep(0.3)
    return task


# An ignored stored file moved within its directory waits for its stored content (the first local
# copy); its directory is moved meanwhile. The file ends at the new name in the moved directory,
# once, and the stored entry it came from stays on the service, hidden here. (The file is empty:
# the prefetcher reads no empty file, so the move's read is the one the service holds.)
def test_a_move_of_an_ignored_file_and_of_its_directory_leave_it_once_at_its_new_path(devserver, make_repo):
    repo = make_repo({"d/x.log": "", "d/keep.txt": "k\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        assert sorted(await fs.readdir(f"{root}/d")) == ["keep.txt", "x.log"]
        with gate_closed(control, "GetBlob", control.of_repo(ORG, repo)):
            renaming = await start_held(control, "GetBlob", fs.mv(f"{root}/d/x.log", f"{root}/d/y.log"))
            moving = await queued(fs.mv(f"{root}/d", f"{root}/d2"))
        done = await asyncio.gather(renaming, moving, return_exceptions=True)
        return (done, await fs.exists(f"{root}/d"), sorted(await fs.readdir(f"{root}/d2")),
                await fs.read(f"{root}/d2/y.log"))

    done, old_dir, listing, content = asyncio.run(go())
    assert done == [(), ()]
    assert not old_dir, "the moved directory came back"
    assert (listing, content) == (["keep.txt", "y.log"], b"")
    assert stored(devserver, repo) == {".gitignore": b"*.log\n", "d2/keep.txt": b"k\n", "d2/x.log": b""}


# A directory made by mkdir gets a file (the create held at the service) while it is moved: the
# move waits for the create, and moves what the service then holds.
def test_a_directory_made_here_moved_while_a_file_is_created_in_it_moves_at_the_service(devserver, make_repo):
    repo = make_repo({"keep.txt": "k\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.mkdir(f"{root}/d")
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            writing = await start_held(control, "ApplyOps", fs.write(f"{root}/d/f.txt", b"f\n"))
            moving = await queued(fs.mv(f"{root}/d", f"{root}/e"))
        done = await asyncio.gather(writing, moving, return_exceptions=True)
        return done, await fs.exists(f"{root}/d"), await fs.read(f"{root}/e/f.txt")

    done, old_dir, content = asyncio.run(go())
    assert done == [(), ()]
    assert (old_dir, content) == (False, b"f\n")
    assert stored(devserver, repo) == {".gitignore": b"*.log\n", "keep.txt": b"k\n", "e/f.txt": b"f\n"}


# A move onto an empty directory and a write into that directory meet. The write first (held at
# the service): the move waits for it and is refused ("not empty"). The move first (a stored
# directory, held at the service): the write waits, and makes its file in the moved directory
# now at that path. Nothing written is lost either way.
@pytest.mark.parametrize("first", ["write", "move"])
def test_a_move_onto_an_empty_directory_and_a_write_into_it_take_turns(devserver, make_repo, first):
    repo = make_repo({"keep.txt": "k\n", "src/s.txt": "s\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        if first == "write":
            await fs.rm(f"{root}/src", recursive=True)
            await fs.mkdir(f"{root}/src")
        await fs.mkdir(f"{root}/dst")
        write = lambda: fs.write(f"{root}/dst/new.txt", b"new\n")
        move = lambda: fs.mv(f"{root}/src", f"{root}/dst")
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            one = await start_held(control, "ApplyOps", (write if first == "write" else move)())
            two = await queued((move if first == "write" else write)())
        done = await asyncio.gather(one, two, return_exceptions=True)
        return done, sorted(await fs.readdir(f"{root}/dst")), await fs.exists(f"{root}/src")

    (one, two), listing, source_left = asyncio.run(go())
    assert one == ()
    if first == "write":
        assert isinstance(two, OSError) and "not empty" in str(two), two
        assert (listing, source_left) == (["new.txt"], True)
    else:
        assert two == ()
        assert (listing, source_left) == (["new.txt", "s.txt"], False)
    left = stored(devserver, repo)
    assert left["dst/new.txt"] == b"new\n"


# Two calls make one new name, the first held at the service: the second sees the first's entry
# and fails as it would after it (a write follows the link the first made, to nothing); the
# service keeps the first.
@pytest.mark.parametrize("first, second, error, kept", [
    ("write", "symlink", FileExistsError, {"n": b"first\n"}),
    ("symlink", "symlink", FileExistsError, {"n": b"t1"}),
    ("write", "mkdir", FileExistsError, {"n": b"first\n"}),
    ("symlink", "write", FileNotFoundError, {"n": b"t1", "t1": None}),
], ids=["write-symlink", "symlink-symlink", "write-mkdir", "symlink-write"])
def test_two_calls_making_one_name_do_not_both_replace_it(devserver, make_repo, first, second, error, kept):
    repo = make_repo({"keep.txt": "k\n"})
    control = devserver.control

    def call(fs, root, what, n):
        if what == "write":
            return fs.write(f"{root}/n", b"first\n" if n == 1 else b"second\n")
        if what == "symlink":
            return fs.symlink(f"t{n}", f"{root}/n")
        return fs.mkdir(f"{root}/n")

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.readdir(root)
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            one = await start_held(control, "ApplyOps", call(fs, root, first, 1))
            two = await queued(call(fs, root, second, 2))
        return await asyncio.gather(one, two, return_exceptions=True)

    done = asyncio.run(go())
    assert done[0] == ()
    if error is None:
        assert done[1] == ()
    else:
        assert isinstance(done[1], error), done[1]
    left = stored(devserver, repo)
    assert {k: left.get(k) for k in kept} == kept


async def cancel_held(control, call):
    """Starts `call`, waits until the service holds its operation, cancels it there, and lets the
    service apply it."""
    task = await start_held(control, "ApplyOps", call)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    control.open_gate("ApplyOps")


# A call cancelled while the service held its operation: the service applies it, and this
# connection shows what the service holds afterwards (the next call of the repository waits for
# the cancelled one's bookkeeping); a name the call took away is made again by a write, and a
# directory it filled is removed whole.
@pytest.mark.parametrize("op, listing", [
    ("create", ["a.txt", "new.txt"]),
    ("symlink", ["a.txt", "ln"]),
    ("rm", []),
    ("mv", ["b.txt"]),
    ("bash rm", []),
    ("bash mv", ["b.txt"]),
])
def test_a_call_cancelled_at_the_service_leaves_the_connection_as_the_service(devserver, make_repo, op, listing):
    repo = make_repo({"d/a.txt": "a\n", "keep.txt": "k\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.readdir(f"{root}/d")
        calls = {
            "create": lambda: fs.write(f"{root}/d/new.txt", b"new\n"),
            "symlink": lambda: fs.symlink("a.txt", f"{root}/d/ln"),
            "rm": lambda: fs.rm(f"{root}/d/a.txt"),
            "mv": lambda: fs.mv(f"{root}/d/a.txt", f"{root}/d/b.txt"),
        }
        control.close_gate("ApplyOps", control.of_repo(ORG, repo))
        try:
            if op.startswith("bash"):
                # The run's deadline passes while the service holds its operation (3 s for the run to
                # get there: the deadline is the run's own, not a bound of the test's).
                bash = fs.bash(cwd=root, timeout_ms=3000)
                command = "rm d/a.txt" if op == "bash rm" else "mv d/a.txt d/b.txt"
                running = await start_held(control, "ApplyOps", bash.exec(command))
                with pytest.raises(RuntimeError, match="execution timeout exceeded"):
                    await running
            else:
                await cancel_held(control, calls[op]())
        finally:
            control.open_gate("ApplyOps")
        await fs.mkdir(f"{root}/after")  # waits for the cancelled call's turn to end
        seen = sorted(await fs.readdir(f"{root}/d"))
        written = None
        if "a.txt" not in seen:
            await fs.write(f"{root}/d/a.txt", b"again\n")
            written = stored(devserver, repo).get("d/a.txt")
        await fs.rm(f"{root}/d", recursive=True)
        return seen, written, await fs.exists(f"{root}/d")

    seen, written, d_left = asyncio.run(go())
    assert seen == listing
    assert written in (None, b"again\n")
    assert written is not None or "a.txt" in listing
    assert not d_left
    assert not [p for p in stored(devserver, repo) if p.startswith("d/")]


# A call cancelled while it waits behind another call of the repository changes nothing: also one
# cancelled at once, before it has even looked for its repository's turn.
@pytest.mark.parametrize("when", ["once queued", "at once"])
def test_a_call_cancelled_before_its_turn_changes_nothing(devserver, make_repo, when):
    repo = make_repo({"a.txt": "a\n", "keep.txt": "k\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.readdir(root)
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            writing = await start_held(control, "ApplyOps", fs.write(f"{root}/w.txt", b"w\n"))
            if when == "at once":
                removing = asyncio.ensure_future(fs.rm(f"{root}/a.txt"))
            else:
                removing = await queued(fs.rm(f"{root}/a.txt"))
            removing.cancel()
            with pytest.raises(asyncio.CancelledError):
                await removing
            # The call learns of its cancellation through its future's callbacks, which run at the
            # loop's next turn: only then is it cancelled for the filesystem (the gate opening
            # first would let it go on).
            await asyncio.sleep(0)
        await writing
        await fs.mkdir(f"{root}/after")
        return await fs.exists(f"{root}/a.txt")

    assert asyncio.run(go())
    assert stored(devserver, repo)["a.txt"] == b"a\n"


# The service prunes the directories an operation leaves empty: removing or moving away the last
# file two or more levels deep succeeds, also by removing a directory above it whole, and the
# emptied directories are gone here too.
@pytest.mark.parametrize("op", ["rm", "mv", "rm -r a/b", "rm -rf a/b", "rm -r a", "bash rm -r a/b"])
def test_the_last_file_deep_down_goes_when_the_service_prunes_its_directories(devserver, make_repo, op):
    repo = make_repo({"keep.txt": "k\n", "a/b/c/f.txt": "f\n"})
    devserver.control.set_prune_empty_dirs(True)

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.readdir(f"{root}/a/b/c")
        if op == "rm":
            await fs.rm(f"{root}/a/b/c/f.txt")
        elif op == "mv":
            await fs.mv(f"{root}/a/b/c/f.txt", f"{root}/f.txt")
        elif op.startswith("bash"):
            ran = await fs.bash(cwd=root).exec(op.removeprefix("bash "))
            assert ran.exit_code == 0, ran.stderr.decode()
        else:
            await fs.rm(f"{root}/{op.split()[-1]}", recursive=True, force="f" in op.split()[1])
        return await fs.exists(f"{root}/a"), sorted(await fs.readdir(root))

    try:
        gone_dir, listing = asyncio.run(go())
    finally:
        devserver.control.set_prune_empty_dirs(False)
    assert not gone_dir
    assert listing == sorted([".gitignore", "keep.txt"] + (["f.txt"] if op == "mv" else []))


# A move whose destination would make a path below the moved directory longer than the service
# takes (4,096 bytes) is refused before anything is sent; one that leaves room moves.
def test_a_move_that_would_make_a_path_below_too_long_is_refused(devserver, make_repo):
    deep = "/".join(["d" * 9] * 300)  # 2,999 bytes
    repo = make_repo({f"top/{deep}/f.txt": "f\n", "keep.txt": "k\n"})  # top/...: 3,009 bytes
    long_dir = "/".join(c * 250 for c in "uvwxyz")  # 1,505 bytes

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.mkdir(f"{root}/{long_dir}", recursive=True)
        with pytest.raises(OSError, match="too long"):
            await fs.mv(f"{root}/top", f"{root}/{long_dir}/top")
        sent = devserver.control.calls_about(ORG, repo, "ApplyOps")
        await fs.mv(f"{root}/top", f"{root}/{'u' * 250}/top")
        return sent, await fs.read(f"{root}/{'u' * 250}/top/{deep}/f.txt")

    sent, content = asyncio.run(go())
    assert (sent, content) == ([], b"f\n")
    left = stored(devserver, repo)
    assert left[f"{'u' * 250}/top/{deep}/f.txt"] == b"f\n"
    assert max(len(p) for p in left) <= 4096


# A directory moved out of an ignored place makes its local changes tracked: a changed copy of a
# stored file and a file made only here are stored at their new paths in the move's turn, also when
# the trees the move reads back after the service applied it cannot be read (the service refuses
# the first listing). Whether the move then reports that refusal or not, nothing it made tracked
# stays behind here only.
def test_a_move_out_of_an_ignored_place_whose_trees_cannot_be_read_back_keeps_the_local_change(devserver, make_repo):
    repo = make_repo({"a/tmp/n/x.txt": "stored\n", "a/keep.txt": "k\n"}, ignore="*.log\ntmp/\n")
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.write(f"{root}/a/tmp/n/x.txt", b"changed here\n")
        await fs.write(f"{root}/a/tmp/n/new.txt", b"made here\n")
        for d in ["", "/a", "/a/tmp", "/a/tmp/n"]:
            await fs.readdir(root + d)
        # Twice: the reader ahead may list the new root tree beside the move.
        control.fault("ListTree", status=9, times=2, message="injected refusal", match=control.of_repo(ORG, repo))
        try:
            moved = await asyncio.gather(fs.mv(f"{root}/a/tmp/n", f"{root}/a/kept"), return_exceptions=True)
        finally:
            taken = control.faults_taken()
            control.clear_faults()
        return (moved[0], taken, sorted(await fs.readdir(f"{root}/a/kept")),
                await fs.read(f"{root}/a/kept/x.txt"), await fs.read(f"{root}/a/kept/new.txt"))

    moved, taken, listing, changed, made = asyncio.run(go())
    assert taken >= 1
    assert moved == () or (isinstance(moved, OSError) and "injected refusal" in str(moved)), moved
    assert (listing, changed, made) == (["new.txt", "x.txt"], b"changed here\n", b"made here\n")
    left = stored(devserver, repo)
    assert (left.get("a/kept/x.txt"), left.get("a/kept/new.txt")) == (b"changed here\n", b"made here\n"), left
    assert not [p for p in left if p.startswith("a/tmp/")]


async def view_of(fs, root, at=""):
    """Every path below `at` as this connection lists it: path -> "dir" or "file"."""
    seen = {}
    for name in await fs.readdir(f"{root}/{at}" if at else root):
        path = f"{at}/{name}" if at else name
        try:
            await fs.readdir(f"{root}/{path}")
        except NotADirectoryError:
            seen[path] = "file"
            continue
        seen[path] = "dir"
        seen.update(await view_of(fs, root, path))
    return seen


# With the service pruning the directories an operation leaves empty, a stored directory goes here
# too once nothing is left in it: also when something local was once below it (an ignored file
# made and removed there, the local copy of a file with buffered content that a move took through
# an ignored place and out again), which left nothing behind. A directory made here with mkdir stays,
# with the directories above it.
@pytest.mark.parametrize("files, steps, local", [
    ({"b/e/a.txt": "a\n"}, [("write", "b/e/x.log"), ("rm", "b/e/x.log"), ("rm", "b/e/a.txt")], {}),
    ({"a/d/f.txt": "f\n", "b/e/a.txt": "a\n", "b/tmp/t.txt": "t\n"},
     [("write", "a/d/f.txt"), ("mv", "a", "b/tmp/a"), ("mv", "b/tmp", "g"), ("rm", "b/e/a.txt")], {}),
    ({"b/e/a.txt": "a\n"}, [("mkdir", "b/e/new"), ("rm", "b/e/a.txt")], {"b": "dir", "b/e": "dir", "b/e/new": "dir"}),
], ids=["ignored-file-removed", "buffered-through-an-ignored-place", "made-with-mkdir"])
def test_a_directory_the_service_pruned_goes_here_unless_made_here(devserver, make_repo, files, steps, local):
    repo = make_repo({"keep.txt": "k\n", **files}, ignore="*.log\ntmp/\n")
    devserver.control.set_prune_empty_dirs(True)

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        for op, path, *rest in steps:
            if op == "write":
                await fs.write(f"{root}/{path}", b"written here\n")
            elif op == "mv":
                await fs.mv(f"{root}/{path}", f"{root}/{rest[0]}")
            elif op == "mkdir":
                await fs.mkdir(f"{root}/{path}")
            else:
                await fs.rm(f"{root}/{path}")
        return await view_of(fs, root)

    try:
        view = asyncio.run(go())
    finally:
        devserver.control.set_prune_empty_dirs(False)
    at_service = {path: ("dir" if kind == "dir" else "file")
                  for path, (kind, _, _) in devserver.control.files(ORG, repo).items()}
    assert view == {**at_service, **local}
