"""Calls whose work needs nothing from the service (a warm path: everything already listed and
cached) against the local service: they still give an awaitable that behaves like any other
(await, gather, wait_for, cancellation before awaiting), failures are raised by awaiting while
argument errors are raised by the call, and ignore rules written while entries are known decide
the next lookups once they are in force."""
import asyncio
import gc
import uuid

import pytest

from _native import FsStat, KivoConfig, _NativeKivoFileSystem as FS

ORG = "acme"


@pytest.fixture(autouse=True)
def engines_go_with_their_test():
    yield
    gc.collect()


@pytest.fixture
def repo(devserver):
    name = "warm-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {
            "a/b/c.txt": "deep\n", "a/x.log": "tracked\n", "a/keep.txt": "kept\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


async def connect(server):
    return await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url))


@pytest.mark.parametrize("how", ["await", "gather", "wait_for"])
def test_a_warm_call_is_an_awaitable_like_any_other(devserver, repo, how):
    async def main():
        fs = await connect(devserver)
        deep = f"/{ORG}/{repo}/a/b/c.txt"
        assert await fs.read(deep) == b"deep\n"  # warms the path and the blob
        calls = [fs.exists(deep), fs.read(deep), fs.stat(deep), fs.readdir(f"/{ORG}/{repo}/a/b")]
        for fut in calls:
            assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
        if how == "await":
            results = [await fut for fut in calls]
        elif how == "gather":
            results = await asyncio.gather(*calls)
        else:
            results = [await asyncio.wait_for(fut, 20) for fut in calls]
        exists, content, stat, names = results
        assert (exists, content, names) == (True, b"deep\n", ["c.txt"])
        assert isinstance(stat, FsStat) and stat.is_file and stat.size == 5

    asyncio.run(main())


def test_cancelling_a_warm_call_before_awaiting_it_wins(devserver, repo):
    async def main():
        fs = await connect(devserver)
        deep = f"/{ORG}/{repo}/a/b/c.txt"
        assert await fs.exists(deep)
        for fut in (fs.exists(deep), fs.read(deep), fs.stat(deep)):
            assert fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
        await asyncio.sleep(0.05)  # nothing completes a cancelled Future later
        # A write cancelled before it is awaited may already be done (the work ran in the call),
        # as a cancelled write may have been before; reading tells what the file holds.
        fut = fs.write(deep, b"written\n")
        fut.cancel()
        assert await fs.read(deep) in (b"deep\n", b"written\n")

    asyncio.run(main())


def test_failures_are_raised_by_awaiting_and_argument_errors_by_the_call(devserver, repo):
    async def main():
        fs = await connect(devserver)
        root = f"/{ORG}/{repo}"
        assert await fs.exists(f"{root}/a/b/c.txt")
        failing = {
            fs.read(f"{root}/a/b/missing.txt"): (FileNotFoundError, f"path not found: {root}/a/b/missing.txt"),
            fs.read(f"{root}/a/b"): (IsADirectoryError, f"path is a directory: {root}/a/b"),
            fs.stat("a/b"): (ValueError, "invalid argument: path must be absolute, got 'a/b'"),
            fs.readdir(f"{root}/a/b/c.txt"): (NotADirectoryError, f"path is not a directory: {root}/a/b/c.txt"),
        }
        for fut, (cls, message) in failing.items():
            assert isinstance(fut, asyncio.Future)  # the call itself raised nothing
            with pytest.raises(cls) as info:
                await fut
            assert str(info.value) == message
        assert await fs.exists(f"{root}/a/b/missing.txt") is False
        with pytest.raises(TypeError, match="^argument 'path': 'int' object is not an instance of 'str'$"):
            fs.read(1)
        with pytest.raises(TypeError, match="^argument 'recursive': 'int' object is not an instance of 'bool'$"):
            fs.rm(f"{root}/a", recursive=1)

    asyncio.run(main())


def test_a_rule_file_written_while_entries_are_known_decides_once_in_force(devserver, repo):
    """Rules written through the filesystem come into force at the repository's next revision
    switch (ignore files are loaded once per directory until then); the lookups after it decide by
    them, even for entries looked up, and their decisions kept, before."""
    async def main():
        fs = await connect(devserver)
        log = f"/{ORG}/{repo}/a/x.log"
        assert await fs.read(log) == b"tracked\n"  # looked up and decided: not ignored
        await fs.write(f"/{ORG}/{repo}/a/.gitignore", b"*.log\n")
        await fs.write(log, b"stored\n")  # the rules in force still send it to the service
        change = (await fs.current_change(repo)).change_id
        await fs.edit_change(repo, change_id=change)  # stores both writes, then loads the rules anew
        await fs.write(log, b"kept local\n")  # ignored now: stays local
        assert await fs.read(log) == b"kept local\n"
        await fs.edit_change(repo, change_id=change)  # would store anything tracked and buffered
        return change

    change = asyncio.run(main())
    assert devserver.control.read_file(ORG, repo, "a/.gitignore", change=change) == b"*.log\n"
    assert devserver.control.read_file(ORG, repo, "a/x.log", change=change) == b"stored\n"
