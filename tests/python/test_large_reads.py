"""A large file read whole, its download started in the call (the path walked already): the content
is downloaded into the very bytes object the read returns, which the cache then shares with later
reads (no copy between the download and Python), and a download the service breaks off is made
again into the same object. Every way gives the file's bytes exactly."""
import asyncio
import base64
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import DevServer, blob_fields

ORG = "acme"
SIZE = (3 << 20) + 12345  # past the size from which downloads go straight to Python


@pytest.fixture(scope="module")
def server():
    # Chunks of a real size: the session's service streams 4 bytes a message.
    with DevServer.start(chunk_size=64 << 10) as s:
        yield s


@pytest.fixture
def repo(server):
    name = "big-" + uuid.uuid4().hex[:8]
    content = bytes((i * 7 + 3) % 251 for i in range(SIZE))
    server.control.add_repo(ORG, {"name": name, "default_bookmark": "main",
                                  "commits": [{"id": "c1", "message": "seed", "files": {
                                      "big.bin": {"base64": base64.b64encode(content).decode()}}}],
                                  "bookmarks": {"main": "c1"}})
    oid = next(e["oid"] for e in server.control.tree(ORG, name)["entries"] if e["path"] == "big.bin")
    return name, content, oid


async def walked(server, name):
    """A connection that has walked to big.bin: its next read of it starts the download in the call.
    (`exists` looks the names up without listing the directory for a reader, so the prefetcher,
    which a listing sets off, does not download the file first.)"""
    fs = await FS.connect(KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                                     mounted_repos=[name]))
    assert await fs.exists(f"/{ORG}/{name}/big.bin")
    return fs


def test_a_large_file_reaches_python_as_the_bytes_object_it_was_downloaded_into(server, repo):
    name, content, oid = repo
    path = f"/{ORG}/{name}/big.bin"

    async def go():
        fs = await walked(server, name)
        first = await fs.read(path)
        return first, await fs.read(path)

    first, again = asyncio.run(go())
    assert first == content
    assert again is first, "the cached blob was copied again"


def test_a_large_download_broken_off_is_made_again_whole_into_the_same_object(server, repo):
    name, content, oid = repo
    path = f"/{ORG}/{name}/big.bin"

    async def go():
        fs = await walked(server, name)
        taken = server.control.faults_taken()
        server.control.fault("GetBlob", break_after_chunks=20, status=14, times=1, match=blob_fields(oid))
        try:
            first = await fs.read(path)
        finally:
            server.control.clear_faults()
        return first, await fs.read(path), server.control.faults_taken() - taken

    first, again, broken = asyncio.run(go())
    assert broken == 1
    assert first == content
    assert again is first
