"""Calls whose work needs nothing from the service (a warm path: everything already listed and
cached) against the local service. Their work ends in the call, so the Future comes back done;
it still behaves as an awaitable like any other (await, gather, wait_for; cancel() refuses, as it
does for any done Future, and awaiting gives the result), failures are raised by awaiting while
argument errors and a missing loop are raised by the call, and ignore rules written while
entries are known decide the next lookups once they are in force."""
import asyncio
import contextvars
import gc
import logging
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


def test_a_warm_call_comes_back_done_and_cancelling_it_before_awaiting_changes_nothing(devserver, repo):
    async def main():
        fs = await connect(devserver)
        deep = f"/{ORG}/{repo}/a/b/c.txt"
        cold = fs.exists(deep)  # a fresh filesystem opens the repository first: it waits
        assert not cold.done() and cold.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cold
        assert await fs.read(deep) == b"deep\n"
        for fut, result in ((fs.exists(deep), True), (fs.read(deep), b"deep\n"), (fs.readdir(f"/{ORG}/{repo}/a/b"), ["c.txt"])):
            assert fut.done()
            assert not fut.cancel()  # refused, as for any done Future
            assert not fut.cancelled()
            assert await fut == result
        fut = fs.read(f"/{ORG}/{repo}/a/b/missing.txt")
        assert not fut.cancel()
        with pytest.raises(FileNotFoundError):
            await fut
        fut = fs.write(deep, b"written\n")
        if fut.cancel():  # it had to wait: the cancellation may have stopped it there
            assert await fs.read(deep) in (b"deep\n", b"written\n")
        else:  # it ended in the call
            assert fut.result() == ()
            assert await fs.read(deep) == b"written\n"

    asyncio.run(main())


def test_awaiting_a_warm_call_stays_in_the_awaiting_task_and_its_context(devserver, repo):
    where = contextvars.ContextVar("where")

    async def main():
        fs = await connect(devserver)
        deep = f"/{ORG}/{repo}/a/b/c.txt"
        assert await fs.exists(deep)

        async def one(name):
            where.set(name)
            task = asyncio.current_task()
            for _ in range(20):
                assert await fs.exists(deep)
                assert (where.get(), asyncio.current_task()) == (name, task)
                await asyncio.sleep(0)
            return name

        assert await asyncio.gather(one("a"), one("b")) == ["a", "b"]
        assert where.get(None) is None

    asyncio.run(main())


def test_without_a_running_loop_a_warm_call_raises_and_does_nothing(devserver, repo):
    loop = asyncio.new_event_loop()
    deep = f"/{ORG}/{repo}/a/b/c.txt"
    try:
        fs = loop.run_until_complete(connect(devserver))

        async def read():
            return await fs.read(deep)

        assert loop.run_until_complete(read()) == b"deep\n"
        with pytest.raises(RuntimeError, match="no running event loop"):
            fs.write(deep, b"never\n")
        with pytest.raises(TypeError, match="^argument 'path': "):  # the argument is checked first
            fs.write(1, b"never\n")

        loop.run_until_complete(asyncio.sleep(0.7))  # past the write buffer's idle delay
        assert loop.run_until_complete(read()) == b"deep\n"
    finally:
        loop.close()
    assert devserver.control.read_file(ORG, repo, "a/b/c.txt") == b"deep\n"


def test_a_warm_call_made_before_its_loop_closes_keeps_its_result(devserver, repo, capfd):
    loop = asyncio.new_event_loop()
    deep = f"/{ORG}/{repo}/a/b/c.txt"
    try:
        fs = loop.run_until_complete(connect(devserver))

        async def start():
            assert await fs.read(deep) == b"deep\n"
            asyncio.get_running_loop().stop()  # no iteration of the loop after this one
            return fs.exists(deep), fs.read(f"/{ORG}/{repo}/nope")

        found, missing = loop.run_until_complete(start())
    finally:
        loop.close()
    # Nothing was left for the closed loop to do: both are complete and say so.
    assert found.result() is True
    assert isinstance(missing.exception(), FileNotFoundError)
    assert "Event loop is closed" not in capfd.readouterr().err


def test_a_failed_warm_call_reports_an_unretrieved_exception_only_when_nobody_looked(devserver, repo, caplog):
    async def main():
        fs = await connect(devserver)
        missing = f"/{ORG}/{repo}/a/missing.txt"
        assert await fs.exists(f"/{ORG}/{repo}/a/b/c.txt")
        with pytest.raises(FileNotFoundError):
            await fs.read(missing)
        assert isinstance((await asyncio.gather(fs.read(missing), return_exceptions=True))[0], FileNotFoundError)
        with pytest.raises(FileNotFoundError):
            await asyncio.wait_for(fs.stat(missing), 20)
        gc.collect()
        assert "exception was never retrieved" not in caplog.text
        fs.read(missing)  # dropped unawaited: asyncio reports it, as for any Future
        gc.collect()
        assert caplog.text.count("exception was never retrieved") == 1

    with caplog.at_level(logging.ERROR, logger="asyncio"):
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


def test_each_call_takes_the_loop_running_now_and_its_create_future(devserver, repo):
    """The Future comes from the running loop's own create_future, whichever loop runs the call:
    one loop after another on one thread, a loop on another thread, and a loop class with a
    create_future of its own."""
    import threading

    class OwnFuture(asyncio.Future):
        pass

    class OwnLoop(asyncio.SelectorEventLoop):
        def create_future(self):
            return OwnFuture(loop=self)

    deep = f"/{ORG}/{repo}/a/b/c.txt"

    async def calls(fs):
        loop = asyncio.get_running_loop()
        futs = [fs.exists(deep), fs.stat(deep), fs.read(deep)]
        assert all(f.get_loop() is loop for f in futs)
        return [type(f) for f in futs], (await asyncio.gather(*futs))[0]

    async def main(fs=None):
        fs = fs or await connect(devserver)
        await fs.exists(deep)  # warm
        return fs, await calls(fs)

    fs, (types, found) = asyncio.run(main())
    assert found and all(t is asyncio.Future for t in types)
    _, (types, found) = asyncio.run(main(fs))  # a second loop on the same thread
    assert found
    with pytest.raises(RuntimeError, match="no running event loop"):
        fs.exists(deep)  # between loops: none runs

    own = OwnLoop()
    try:
        _, (types, found) = own.run_until_complete(main(fs))
    finally:
        own.close()
    assert found and all(t is OwnFuture for t in types)

    seen = []
    thread = threading.Thread(target=lambda: seen.append(asyncio.run(main(fs))[1]))
    thread.start()
    thread.join()
    assert seen and seen[0][1] is True


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork")
def test_a_forked_child_has_no_running_loop_for_a_call(devserver, repo):
    """A child forked while its parent's loop runs has no running loop (as asyncio says there): a
    call made there raises at once instead of handing its Future to the parent's loop."""
    import os

    async def main():
        fs = await connect(devserver)
        deep = f"/{ORG}/{repo}/a/b/c.txt"
        assert await fs.exists(deep)
        assert await fs.exists(deep)  # answered in the call
        pid = os.fork()
        if pid == 0:
            status = 3
            try:
                fs.exists(deep)
                status = 1
            except RuntimeError as e:
                status = 0 if "no running event loop" in str(e) else 2
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert await fs.exists(deep)  # the parent's calls go on
        return os.waitstatus_to_exitcode(status)

    assert asyncio.run(main()) == 0


EXISTS_CASES = [
    ("a/b/c.txt", True),       # a stored file
    ("a/b", True),             # a stored directory
    ("a/b/", True),
    ("a/b/./c.txt", True),
    ("a/b/../x.log", True),
    ("a/link", True),          # a link to a file: followed
    ("a/dirlink/c.txt", True),
    ("a/dangling", False),     # a link to nothing
    ("a/missing", False),
    ("a/b/c.txt/d", False),    # below a file
    ("a/new.txt", True),       # written here, never stored
    ("a/keep.txt", False),     # removed here
    ("", True),                # the repository's root
]


def test_exists_of_a_warm_path_answers_as_a_cold_one(devserver):
    """exists answered in the call (directories listed, rule files loaded, names without records)
    agrees with what the full walk answers, for each kind of name, before and after it is warm,
    and follows writes and removals made meanwhile."""
    name = "exists-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {
            "a/b/c.txt": "deep\n", "a/x.log": "tracked\n", "a/keep.txt": "kept\n",
            "a/link": {"symlink": "b/c.txt"}, "a/dirlink": {"symlink": "b"},
            "a/dangling": {"symlink": "nope"}}}],
        "bookmarks": {"main": "c1"},
    })

    async def main():
        fs = await connect(devserver)
        root = f"/{ORG}/{name}"
        await fs.write(f"{root}/a/new.txt", b"new\n")
        await fs.rm(f"{root}/a/keep.txt")
        cold = {p: await fs.exists(f"{root}/{p}") for p, _ in EXISTS_CASES}
        for d in ("a", "a/b"):
            await fs.readdir(f"{root}/{d}")  # indexed, rule files loaded
        warm = [{p: await fs.exists(f"{root}/{p}") for p, _ in EXISTS_CASES} for _ in range(2)]
        done = [fs.exists(f"{root}/{p}").done() for p in ("a/b/c.txt", "a/missing", "a/x.log")]
        await fs.rm(f"{root}/a/x.log")
        await fs.write(f"{root}/a/b/later.txt", b"later\n")
        after = (await fs.exists(f"{root}/a/x.log"), await fs.exists(f"{root}/a/b/later.txt"))
        return cold, warm, done, after

    cold, warm, done, after = asyncio.run(main())
    expected = dict(EXISTS_CASES)
    assert cold == expected
    assert warm == [expected, expected]
    assert done == [True, True, True]
    assert after == (False, True)
