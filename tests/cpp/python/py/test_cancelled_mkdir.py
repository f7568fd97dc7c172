"""A deep recursive mkdir cancelled while it waits for its repository's turn makes nothing. The
engine serves a repository's turn in arrival order, and says how many calls wait for one: a call
queued behind the cancelled mkdir ends only after the mkdir's turn came and went, so what the
mkdir made (nothing) is there to look at then, however slow the machine."""
import asyncio
import json
import pathlib
import sys
import types
import uuid

import pytest
import kivo_test_hooks as hooks

from _native import KivoConfig, _NativeKivoFileSystem as FS

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "python"))
from kivo_devserver import PATIENCE_S, TEST_API_KEY, Control, gate_closed, start_held  # noqa: E402

ORG = "acme"


@pytest.fixture(scope="module")
def service():
    a = json.loads(hooks.service_addresses())
    return types.SimpleNamespace(rest=a["rest"], grpc_url=a["grpc_url"],
                                 control=Control(a["control"], a["control_token"]))


@pytest.fixture
def repo(service):
    name = "mk-" + uuid.uuid4().hex[:8]
    service.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"a.txt": "alpha\n", "b.txt": "beta\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


async def turn_waiters_reach(fs, count):
    """Waits until `count` calls of the engine wait for a turn (a bound that only a hang meets)."""
    async def reached():
        while hooks.turn_waiters(fs) != count:
            await asyncio.sleep(0.005)
    await asyncio.wait_for(reached(), PATIENCE_S)


def test_a_deep_mkdir_cancelled_while_waiting_for_its_turn_makes_nothing(service, repo):
    control = service.control
    root = f"/{ORG}/{repo}"
    deep = root + "/" + "/".join("d" * 2048)  # the deepest path the service takes

    async def go():
        fs = await FS.connect(KivoConfig(ORG, TEST_API_KEY, [], api_base_url=service.rest, vcs_url=service.grpc_url,
                                         mounted_repos=[repo]))
        assert await fs.exists(f"{root}/a.txt")  # the root listed: the mkdir needs the service no more
        with gate_closed(control, "ApplyOps", control.of_repo(ORG, repo)):
            # A removal holds the repository's turn while the service holds its operation.
            removing = await start_held(control, "ApplyOps", fs.rm(f"{root}/a.txt"))
            making = fs.mkdir(deep, recursive=True)
            await turn_waiters_reach(fs, 1)
            making.cancel()
            with pytest.raises(asyncio.CancelledError):
                await making
            after = asyncio.ensure_future(fs.mkdir(f"{root}/after"))
            await turn_waiters_reach(fs, 2)  # behind the cancelled mkdir
        await asyncio.wait_for(asyncio.gather(removing, after), PATIENCE_S)
        return sorted(await fs.readdir(root))

    assert asyncio.run(go()) == ["after", "b.txt"], "the cancelled mkdir made its levels"
