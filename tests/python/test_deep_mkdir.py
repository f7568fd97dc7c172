"""Recursive directory creation at depth: it makes every level, a cancelled one stops where it
is and holds up no other call, and a bash `mkdir -p` ends at its run's deadline."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS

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


def test_a_cancelled_deep_mkdir_stops_and_holds_up_no_other_call(devserver, repo):
    depth = 5000

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        assert await fs.exists(f"{root}/a.txt")  # the repository opened
        making = fs.mkdir(deep(root, depth), recursive=True)
        assert not making.done(), "a deep mkdir goes on on a worker, not in the call"
        await asyncio.sleep(0)
        making.cancel()
        # An unrelated call whose answer needs no work, then one that reads the repository:
        # neither waits for the cancelled mkdir (a generous bound catches a hang, not a speed).
        with pytest.raises(ValueError, match="path must be absolute"):
            await asyncio.wait_for(fs.read("relative"), 30)
        assert await asyncio.wait_for(fs.read(f"{root}/a.txt"), 30) == b"alpha\n"
        # It stopped: the deep levels never appear (uncancelled, it would make every level the
        # engine takes, 4,095 of them).
        await asyncio.sleep(0.5)
        return await fs.exists(deep(root, 4000)), await fs.exists(deep(root, 1))

    deepest, first = asyncio.run(go())
    assert first and not deepest


def test_a_bash_mkdir_p_ends_with_the_deadline_error_and_the_next_run_goes_on(devserver, repo):
    async def go():
        fs = await connect(devserver, repo)
        # A level costs microseconds (about 7 here), so 50,000 of them outlast 50 ms many times
        # over, also with the repository opened within the run; a mkdir that did not look at the
        # deadline would make them all before the run ended.
        bash = fs.bash(cwd=f"/{ORG}/{repo}", timeout_ms=50)
        with pytest.raises(RuntimeError) as raised:
            await asyncio.wait_for(bash.exec("mkdir -p " + deep(".", 50_000)), 60)
        after = await asyncio.wait_for(bash.exec("echo next"), 30)
        made_all = await fs.exists(deep(f"/{ORG}/{repo}", 50_000))
        return str(raised.value), after, made_all

    error, after, made_all = asyncio.run(go())
    assert error == "bash resource limit exceeded: execution timeout exceeded (50ms)"
    assert not made_all, "the mkdir stopped at the deadline"
    assert (after.stdout, after.exit_code) == (b"next\n", 0)
