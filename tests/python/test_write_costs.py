"""What writing costs at the service, read from the local service's call log: a repository is
opened once however many first uses arrive at once, and writing many new files into one
directory does not list that directory again and again."""
import asyncio
import contextlib
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import DevServer

ORG = "acme"


def config(server):
    return KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url)


def new_repo(server, files):
    name = "costs-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": files}],
        "bookmarks": {"main": "c1"},
    })
    return name


def calls(server, method):
    return server.control.counters().get(method, 0)


def test_concurrent_first_lookups_open_the_repository_once(devserver):
    repo = new_repo(devserver, {"a.txt": "alpha\n"})

    async def go():
        fs = await FS.connect(config(devserver))
        before = devserver.control.counters()
        found = await asyncio.gather(*(fs.exists(f"/{ORG}/{repo}/a.txt") for _ in range(100)))
        return fs, before, found

    _, before, found = asyncio.run(go())
    assert all(found)
    after = devserver.control.counters()
    for method in ("get_repo", "ResolveRef", "GetChange", "GetCommit"):
        assert after.get(method, 0) - before.get(method, 0) == 1, (method, before, after)
    # One listing of the organisation's repositories (its pages), not one per caller.
    assert after.get("list_repos", 0) - before.get("list_repos", 0) < 5, (before, after)


def test_a_failed_opening_fails_every_waiter_and_the_next_use_opens_again(devserver):
    repo = new_repo(devserver, {"a.txt": "alpha\n"})
    devserver.control.http_fault("get_repo", status=404, times=1, delay_ms=300,
                                 body='{"error": {"code": "not_found", "message": "gone"}}')

    async def go():
        fs = await FS.connect(config(devserver))
        first = await asyncio.gather(*(fs.read(f"/{ORG}/{repo}/a.txt") for _ in range(10)),
                                     return_exceptions=True)
        after_failure = calls(devserver, "get_repo")
        again = await fs.read(f"/{ORG}/{repo}/a.txt")
        return first, after_failure, again

    first, after_failure, again = asyncio.run(go())
    assert all(isinstance(r, Exception) for r in first), first
    assert len({(type(r), str(r)) for r in first}) == 1, first
    assert after_failure == 1
    assert again == b"alpha\n"
    assert calls(devserver, "get_repo") == 2


def test_writing_new_files_into_a_directory_lists_it_once_not_per_file(devserver):
    # The session's service pages listings by 2: one listing of `d` takes 16 calls.
    existing = {f"d/old{i:02}.txt": f"old {i}\n" for i in range(30)}
    repo = new_repo(devserver, existing)
    written = {f"d/new{i:02}.txt": f"new {i}\n".encode() for i in range(30)}

    async def go():
        fs = await FS.connect(config(devserver))
        await fs.exists(f"/{ORG}/{repo}/d/old00.txt")
        before = calls(devserver, "ListTree")
        for path, content in written.items():
            await fs.write(f"/{ORG}/{repo}/{path}", content)
        # Stored: each file is at the service with its content.
        def stored():
            files = devserver.control.files(ORG, repo)
            return all(p in files for p in written) and all(
                devserver.control.read_file(ORG, repo, p) == c for p, c in written.items())

        await asyncio.to_thread(devserver.control.wait_until, stored, "the files were never stored")
        listed = calls(devserver, "ListTree") - before
        back = {p: await fs.read(f"/{ORG}/{repo}/{p}") for p in written}
        names = sorted(await fs.readdir(f"/{ORG}/{repo}/d"))
        return listed, back, names

    listed, back, names = asyncio.run(go())
    assert listed <= 3 * len(written), listed
    assert back == written
    assert names == sorted([p.split("/")[1] for p in existing] + [p.split("/")[1] for p in written])


@contextlib.contextmanager
def held(control, method, match):
    """The service holds the calls of `method` whose fields hold `match` until the block ends."""
    control.close_gate(method, match)
    try:
        yield
    finally:
        control.open_gate(method)


def snapshots(server, repo):
    return [e["fields"].get("message", "") for e in server.control.calls_about(ORG, repo, "SnapshotChange")]


def test_a_new_file_is_stored_in_one_commit_with_its_content_and_later_writes_are_buffered(devserver):
    repo = new_repo(devserver, {"a.txt": "alpha\n"})

    async def go():
        fs = await FS.connect(config(devserver))
        await fs.write(f"/{ORG}/{repo}/d/new.txt", b"first\n")
        # Stored before the write returned, in one operation carrying the content.
        first = (snapshots(devserver, repo), devserver.control.read_file(ORG, repo, "d/new.txt"))
        ops = [op for e in devserver.control.calls_about(ORG, repo, "ApplyOps") for op in e["fields"]["ops"]]
        await fs.append(f"/{ORG}/{repo}/d/more.txt", b"appended\n")
        appended = devserver.control.read_file(ORG, repo, "d/more.txt")
        # A later write waits in the buffer, read back meanwhile, and is stored by the sweeper (held
        # at the service while the test looks, so that a busy machine cannot make it look stored).
        with held(devserver.control, "ApplyOps",
                  devserver.control.of_repo(ORG, repo, ops=[{"modify_file": {"path": "d/new.txt"}}])):
            await fs.write(f"/{ORG}/{repo}/d/new.txt", b"second\n")
            buffered = (len(snapshots(devserver, repo)), await fs.read(f"/{ORG}/{repo}/d/new.txt"))
        await asyncio.to_thread(devserver.control.wait_until,
                                lambda: devserver.control.read_file(ORG, repo, "d/new.txt") == b"second\n",
                                "the later write was never stored")
        return first, ops, appended, buffered

    first, ops, appended, buffered = asyncio.run(go())
    assert first == ([f"create d/new.txt"], b"first\n")
    assert len(ops) == 1 and "create_file" in ops[0], ops
    assert appended == b"appended\n"
    assert buffered == (2, b"second\n")
    assert snapshots(devserver, repo) == ["create d/new.txt", "create d/more.txt", "write d/new.txt"]


def test_a_content_the_service_refuses_fails_the_write_of_a_new_file():
    # A service that takes no request over 4 KiB: the new file's content travels in its create.
    with DevServer.start(extra_args=["--max-request-bytes", "4096"]) as server:
        repo = new_repo(server, {"a.txt": "alpha\n"})

        async def go():
            fs = await FS.connect(config(server))
            try:
                await fs.write(f"/{ORG}/{repo}/big.txt", b"x" * 8192)
            except Exception as e:  # noqa: BLE001 - the class is the error table's; the text is checked
                refused = e
            else:
                refused = None
            await fs.write(f"/{ORG}/{repo}/small.txt", b"fits\n")
            return refused, await fs.exists(f"/{ORG}/{repo}/big.txt")

        refused, exists = asyncio.run(go())
        assert refused is not None and "create_file" in str(refused), refused
        assert not exists
        files = server.control.files(ORG, repo)
        assert "big.txt" not in files
        assert server.control.read_file(ORG, repo, "small.txt") == b"fits\n"
