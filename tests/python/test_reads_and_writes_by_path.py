"""Writes by path cancelled while they run (asyncio.wait_for): the call is cancelled, the write is whole
or not at all, its size with it, and once the new content shows it stays. The cancellation lands
wherever the write is when its time is up (no service call inside the write to hold it at), so the
test cancels at several points and checks every observation after; a correct filesystem passes
wherever it lands."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS

ORG = "acme"


@pytest.fixture
def make_repo(devserver):
    def make(files):
        name = "rw-" + uuid.uuid4().hex[:8]
        devserver.control.add_repo(ORG, {"name": name, "default_bookmark": "main",
                                         "commits": [{"id": "c1", "message": "seed", "files": files}],
                                         "bookmarks": {"main": "c1"}})
        return name

    return make


async def connect(server, repo):
    return await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                                       mounted_repos=[repo]))


# A 32 MiB overwrite of a 7-byte stored file, cancelled after a few milliseconds (each on a connection
# of its own, its content not read before): a stat and a read right after, and later, show the old
# file or the new one, whole; never the new content cut to the old size.
@pytest.mark.parametrize("delay", [0.005, 0.01, 0.015, 0.02, 0.03, 0.04, 0.06, 0.08])
def test_a_cancelled_overwrite_is_whole_or_not_at_all(devserver, make_repo, delay):
    old = b"stored\n"
    repo = make_repo({"f.txt": old.decode()})
    path = f"/{ORG}/{repo}/f.txt"
    new = bytes(range(256)) * (128 << 10)

    async def go():
        fs = await connect(devserver, repo)
        try:
            await asyncio.wait_for(fs.write(path, new), delay)
        except asyncio.TimeoutError:
            pass
        seen = []
        for _ in range(3):
            size = (await fs.stat(path)).size
            got = await fs.read(path)
            seen.append((size, len(got), got[:7]))
            assert got in (old, new), seen
        if seen[-1][1] == len(new):
            assert await fs.read(path) == new, "the new content showed, then went"
        # Nothing left for the exit to store once the service has moved on to the next test.
        await fs.rm(path)

    asyncio.run(go())
