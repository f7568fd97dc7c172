"""Recursive directory creation at depth: it makes every level, a cancelled one holds up no other
call, a bash `mkdir -p` ends at its run's deadline, and a path longer than
the service takes is refused before anything is made."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import PATIENCE_S

ORG = "acme"


@pytest.fixture
def repo(devserver):
    name = "deep-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "alpha\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


async def connect(server, repo):
    return await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                                       mounted_repos=[repo]))


def deep(root, depth):
    return root + "/" + "/".join("d" * depth)


def test_a_deep_recursive_mkdir_makes_every_level(devserver, repo):
    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.mkdir(deep(root, 400), recursive=True)
        # again through the levels made, and one more
        await fs.mkdir(deep(root, 401), recursive=True)
        return [await fs.stat(deep(root, n)) for n in (1, 200, 401)], await fs.readdir(deep(root, 400))

    levels, listing = asyncio.run(go())
    assert all(st.is_directory and st.mode & 0o777 == 0o755 for st in levels)
    assert listing == ["d"]


# That a cancelled mkdir makes nothing is seen from the engine, where the calls of a repository
# queue for its turn: tests/cpp/python/py/test_cancelled_mkdir.py.
def test_a_cancelled_deep_mkdir_holds_up_no_other_call(devserver, repo):
    depth = 2048  # the deepest path the service takes: 4,095 bytes

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.current_change(repo)  # the repository opened, its root not listed yet
        # The mkdir's first step lists the root: held there, it is cancelled before it makes a level
        # (all of them take milliseconds, so a cancellation that came later could find them made).
        devserver.control.close_gate("ListTree", devserver.control.of_repo(ORG, repo))
        try:
            making = fs.mkdir(deep(root, depth), recursive=True)
            assert not making.done(), "a deep mkdir goes on on a worker, not in the call"
            assert await asyncio.to_thread(devserver.control.wait_held, "ListTree", 1)
            making.cancel()
            await asyncio.sleep(0)  # the cancellation is on its way to the worker
        finally:
            await asyncio.to_thread(devserver.control.open_gate, "ListTree")
        with pytest.raises(asyncio.CancelledError):
            await making
        # An unrelated call whose answer needs no work, then one that reads the repository:
        # neither waits for the cancelled mkdir (a generous bound catches a hang, not a speed).
        with pytest.raises(ValueError, match="path must be absolute"):
            await asyncio.wait_for(fs.read("relative"), PATIENCE_S)
        assert await asyncio.wait_for(fs.read(f"{root}/a.txt"), PATIENCE_S) == b"alpha\n"

    asyncio.run(go())


def test_a_bash_mkdir_p_ends_with_the_deadline_error_and_the_next_run_goes_on(devserver, repo):
    async def go():
        fs = await connect(devserver, repo)
        # The repository is opened first, so that the run below spends its time making levels:
        # 26 trees of the deepest path the service takes (2,048 levels each), about 53,000 levels
        # at microseconds each (2 to 7 here), which outlast 50 ms many times over; a mkdir that did
        # not look at the deadline would make them all before the run ended.
        assert (await asyncio.wait_for(fs.bash(cwd=f"/{ORG}/{repo}").exec("ls"), PATIENCE_S)).exit_code == 0
        bash = fs.bash(cwd=f"/{ORG}/{repo}", timeout_ms=50)
        trees = [f"./{letter}" + "/d" * 2047 for letter in "abcdefghijklmnopqrstuvwxyz"]
        with pytest.raises(RuntimeError) as raised:
            await asyncio.wait_for(bash.exec("mkdir -p " + " ".join(trees)), PATIENCE_S)
        after = await asyncio.wait_for(bash.exec("echo next"), PATIENCE_S)
        made_all = await fs.exists(f"/{ORG}/{repo}/" + trees[-1][2:])
        return str(raised.value), after, made_all

    error, after, made_all = asyncio.run(go())
    assert error == "bash resource limit exceeded: execution timeout exceeded (50ms)"
    assert not made_all, "the mkdir stopped at the deadline"
    assert (after.stdout, after.exit_code) == (b"next\n", 0)


def test_a_path_longer_than_the_service_takes_is_refused_before_anything_is_made(devserver, repo):
    # Below the repository a path holds at most 4,096 bytes (as the service takes them): 2,048 levels of
    # one-letter names. Longer ones are refused by every call, with the error a long name gets, and
    # nothing is made; the error texts stay short whatever the caller passed.
    root = f"/{ORG}/{repo}"

    def branch(letter, depth):
        return root + "/" + "/".join(letter * depth)

    async def go():
        fs = await connect(devserver, repo)
        await fs.mkdir(deep(root, 2048), recursive=True)  # 4,095 bytes
        await fs.write(deep(root, 2047) + "/f", b"deepest\n")  # 4,095 bytes
        refused = []
        for call in (lambda: fs.mkdir(branch("x", 4200), recursive=True),
                     lambda: fs.mkdir(deep(root, 2048) + "/dd"),
                     lambda: fs.write(deep(root, 2048) + "/f", b"x"),
                     lambda: fs.write(root + "/new/" + "/".join(["n" * 200] * 21), b"x"),
                     lambda: fs.symlink("a.txt", deep(root, 2048) + "/l"),
                     lambda: fs.stat(deep(root, 100000))):
            try:
                await call()
                refused.append(None)
            except OSError as e:
                refused.append(str(e))
        try:
            await fs.read("r" * 200000)
        except ValueError as e:
            relative = str(e)
        listing = await fs.readdir(deep(root, 2047))
        deep_mkdir = await fs.bash(cwd=root).exec("mkdir -p " + "/".join("e" * 4200) + "; echo $?")
        made = [await fs.exists(f"{root}/{name}") for name in ("x", "e", "new")]
        await fs.rm(root + "/d", recursive=True)
        return refused, relative, listing, deep_mkdir, made, await fs.exists(root + "/d")

    refused, relative, listing, deep_mkdir, made, still_there = asyncio.run(go())
    assert refused == ["name too long: 8399 > 4096", "name too long: 4098 > 4096", "name too long: 4097 > 4096",
                       "name too long: 4224 > 4096", "name too long: 4097 > 4096",
                       "name too long: 199999 > 4096"], refused
    assert len(relative) < 5000 and relative.endswith("(200000 bytes)'"), relative[-100:]
    assert sorted(listing) == ["d", "f"]
    assert deep_mkdir.stdout == b"1\n" and deep_mkdir.stderr, deep_mkdir
    assert made == [False, False, False]
    assert not still_there, "the deepest tree the service takes is removed whole"
