"""What writing costs at the service, read from the local service's call log: a repository is
opened once however many first uses arrive at once, and writing many new files into one
directory does not list that directory again and again."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS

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
        for _ in range(200):
            files = devserver.control.files(ORG, repo)
            if all(p in files for p in written) and all(
                    devserver.control.read_file(ORG, repo, p) == c for p, c in written.items()):
                break
            await asyncio.sleep(0.1)
        listed = calls(devserver, "ListTree") - before
        back = {p: await fs.read(f"/{ORG}/{repo}/{p}") for p in written}
        names = sorted(await fs.readdir(f"/{ORG}/{repo}/d"))
        return listed, back, names

    listed, back, names = asyncio.run(go())
    assert listed <= 3 * len(written), listed
    assert back == written
    assert names == sorted([p.split("/")[1] for p in existing] + [p.split("/")[1] for p in written])
