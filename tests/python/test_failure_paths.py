"""Calls that fail or are cancelled part way: the connection and the service end agreeing, and
nothing acknowledged is lost. The service's gates and injected faults place each failure; its
content is read through its control port, never through our client."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS

ORG = "acme"


@pytest.fixture
def make_repo(devserver):
    def make(files, ignore="*.log\n"):
        name = "fp-" + uuid.uuid4().hex[:8]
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
    """The service's working tree: files and links, path -> content."""
    return {path: server.control.read_file(ORG, repo, path)
            for path, (kind, _, _) in server.control.files(ORG, repo).items() if kind != "dir"}


# The service applies a call's operation and then refuses to record it (its snapshot refused, or
# the commit it made not read back): the call raises its error; the next call on what it touched
# answers as the service is (a retried removal or move finds the file gone), and a file written
# again after a failed removal is stored.
@pytest.mark.parametrize("refused", ["SnapshotChange", "GetCommit"])
@pytest.mark.parametrize("call", ["rm", "mv"])
def test_a_call_the_service_applied_but_did_not_record(devserver, make_repo, refused, call):
    repo = make_repo({"f.txt": "one\n", "d/g.txt": "g\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        assert await fs.read(f"{root}/f.txt") == b"one\n"
        assert await fs.read(f"{root}/d/g.txt") == b"g\n"
        control.fault(refused, status=9, times=1, message="injected refusal", match=control.of_repo(ORG, repo))
        with pytest.raises(OSError) as raised:
            await (fs.rm(f"{root}/f.txt") if call == "rm" else fs.mv(f"{root}/f.txt", f"{root}/d/f.txt"))
        assert "injected refusal" in str(raised.value)
        assert "f.txt" not in control.files(ORG, repo), "the service holds the operation"
        again = fs.rm(f"{root}/f.txt") if call == "rm" else fs.mv(f"{root}/f.txt", f"{root}/d/f.txt")
        with pytest.raises(FileNotFoundError):
            await again
        assert not await fs.exists(f"{root}/f.txt")
        if call == "mv":
            assert await fs.read(f"{root}/d/f.txt") == b"one\n"
        await fs.write(f"{root}/f.txt", b"two\n")
        assert await fs.read(f"{root}/f.txt") == b"two\n"
        await asyncio.to_thread(control.wait_until, lambda: stored(devserver, repo).get("f.txt") == b"two\n",
                                "the file written again stored")
        return stored(devserver, repo)

    held = asyncio.run(go())
    assert held["f.txt"] == b"two\n"
    assert ("d/f.txt" in held) == (call == "mv")
