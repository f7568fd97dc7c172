"""What a script writes is at the service before the command that wrote it has a status, and a store
the service refuses fails that command: `cmd > existing && rm source` stops at the refusal as
`cmd > new && rm source` does, for `>`, `>>`, `cp` and `sed -i` alike, and a command that wrote
several files stores them in one request. A cancelled `Bash.exec` is over when its caller's await
ends: whatever the script had begun has landed by then, and nothing of it lands later.

The service is read through its control port, never through our client."""
import asyncio
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import PATIENCE_S, DevServer, blob_fields, gate_closed, start_held

ORG = "acme"
LIMIT = 65536  # the service's request limit in the tests of refusals
BIG = "x" * (LIMIT + 4096) + "\n"  # one request carrying this is over the limit


def new_repo(server, files):
    name = "writes-" + uuid.uuid4().hex[:8]
    server.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": files}],
        "bookmarks": {"main": "c1"},
    })
    return name


async def connect(server, repo):
    config = KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url,
                        mounted_repos=[repo])
    return await FS.connect(config)


def applied(server, repo, since):
    """The ApplyOps calls about `repo` answered after log position `since`."""
    return [e for e in server.control.calls_about(ORG, repo, "ApplyOps") if e["seq"] > since and e["status"] != -1]


def last_seq(server):
    log = server.control.log()
    return log[-1]["seq"] if log else 0


@pytest.fixture(scope="module")
def limited():
    with DevServer.start(extra_args=["--max-request-bytes", str(LIMIT)]) as s:
        yield s


# Each script's first command writes content over the service's request limit; the second runs only
# when the first succeeded. An existing file fails as a new one does, and the source stays.
REFUSED = [
    ("cat big.txt > a.txt && rm big.txt", "bash: line 1: a.txt: File too large\n", {"a.txt": BIG}),
    ("cat big.txt >> a.txt && rm big.txt", "bash: line 1: a.txt: File too large\n", {"a.txt": "a\n" + BIG}),
    ("cat big.txt > new.txt && rm big.txt", "bash: line 1: new.txt: File too large\n", {}),
    ("cp big.txt a.txt && rm big.txt", "cp: a.txt: File too large\n", {"a.txt": BIG}),
    ("sed -i s/^/y/ big.txt && rm a.txt", "sed: big.txt: File too large\n", {"big.txt": "y" + BIG}),
]


@pytest.mark.parametrize("script, err, buffered", REFUSED, ids=[r[0].split(" &&")[0] for r in REFUSED])
def test_a_write_the_service_refuses_fails_its_command_for_existing_files_as_for_new_ones(limited, script, err,
                                                                                           buffered):
    repo = new_repo(limited, {"a.txt": "a\n", "big.txt": BIG})
    root = f"/{ORG}/{repo}"

    async def go():
        fs = await connect(limited, repo)
        bash = fs.bash(cwd=root)
        result = await bash.exec(script)
        kept = {name: await fs.read(f"{root}/{name}") for name in buffered}
        names = sorted(await fs.readdir(root))
        at_service = limited.control.read_file(ORG, repo, "a.txt")
        # Removing the files drops what stays buffered: nothing is left to refuse once the test ends.
        await bash.exec("rm -f a.txt big.txt")
        return result, names, kept, at_service

    result, names, kept, at_service = asyncio.run(go())
    assert (result.exit_code, result.stdout, result.stderr.decode()) == (1, b"", err)
    assert names == ["a.txt", "big.txt"], "the command after the refused one ran"
    assert kept == {name: content.encode() for name, content in buffered.items()}, "the written content stays here"
    # `>` empties a.txt as it opens it, as bash does, and the command writes only once cat has read
    # big.txt: a sweep that finds the emptied file idle by then (a slow read) stores it empty, as
    # a disk would keep it. The refused content never reaches the service.
    assert at_service in ({b"a\n", b""} if " > a.txt" in script else {b"a\n"})


# `sed -i` over several files is one command: its files go in one request, stored when it ends; the
# loop's commands store one file each. The service holds every file as soon as the script ends.
def test_the_files_a_command_wrote_are_at_the_service_when_it_ends_in_one_request(devserver):
    files = {f"f{i}.txt": f"old {i}\n" for i in range(4)}
    repo = new_repo(devserver, files)
    root = f"/{ORG}/{repo}"

    async def go():
        fs = await connect(devserver, repo)
        bash = fs.bash(cwd=root)
        since = last_seq(devserver)
        one = await bash.exec("sed -i s/old/new/ f0.txt f1.txt f2.txt")
        together = applied(devserver, repo, since)
        stored_together = {name: devserver.control.read_file(ORG, repo, name) for name in ("f0.txt", "f1.txt", "f2.txt")}
        since = last_seq(devserver)
        loop = await bash.exec("for f in f2.txt f3.txt; do echo loop > $f; done")
        return one, together, stored_together, loop, applied(devserver, repo, since)

    one, together, stored_together, loop, per_command = asyncio.run(go())
    assert (one.exit_code, one.stderr, loop.exit_code, loop.stderr) == (0, b"", 0, b"")
    assert stored_together == {f"f{i}.txt": f"new {i}\n".encode() for i in range(3)}
    assert len(together) == 1 and len(together[0]["fields"]["ops"]) == 3, together
    assert [len(call["fields"]["ops"]) for call in per_command] == [1, 1], per_command
    assert devserver.control.read_file(ORG, repo, "f2.txt") == b"loop\n"
    assert devserver.control.read_file(ORG, repo, "f3.txt") == b"loop\n"


# ---- a cancelled exec

async def exec_cancelled(bash, script, how, control, gate, then):
    """Runs `script` with the service's `gate` (method, match) closed, under `how` ("wait_for": the
    awaiting task is cancelled; "timeout": an asyncio.timeout that expires), placing the cancellation
    once the service holds the gated call. Then awaits that caller, and calls `then()` once its await
    has ended: at once, while the service still holds the call, if the await ended meanwhile; else
    once the gate is open. Returns whether the await ended while the call was held, the type of the
    exception the await raised, and what `then()` returned."""
    loop = asyncio.get_running_loop()
    timeouts = []

    async def timed():
        async with asyncio.timeout(None) as t:
            timeouts.append(t)
            return await bash.exec(script)

    async def caller_goes_on():
        try:
            await outer
        except BaseException as e:  # noqa: BLE001 - which exception is checked by the test
            raised.append(type(e))
        return await then()

    raised = []
    with gate_closed(control, *gate):
        if how == "wait_for":
            outer = await start_held(control, gate[0], asyncio.wait_for(bash.exec(script), PATIENCE_S))
            outer.cancel()
        else:
            outer = await start_held(control, gate[0], timed())
            timeouts[0].reschedule(loop.time())
        # However the awaiting caller was stopped, it must not go on while the script still runs. (A
        # Future cancelled at once ends its awaiting task within a few turns of the loop.)
        for _ in range(100):
            if outer.done():
                break
            await asyncio.sleep(0)
        ended_while_held = outer.done()
        if ended_while_held:
            result = await caller_goes_on()
    if not ended_while_held:
        result = await caller_goes_on()
    assert len(raised) == 1
    return ended_while_held, raised[0], result


# Connection A's script copies p.txt to a new q.txt, and its awaiting caller is stopped while the
# service holds the script's read of p.txt, or its create of q.txt. Once that await has ended,
# connection B (working in the same change) writes q.txt: at once, while the service still holds
# the call, if the await ended meanwhile. B's content is what q.txt holds, at the service and as B
# reads it: a create the script had sent landed before the await ended (which then waited for it).
@pytest.mark.parametrize("how", ["wait_for", "timeout"])
@pytest.mark.parametrize("at", ["read", "create"])
def test_a_cancelled_exec_writes_nothing_after_its_caller_goes_on(devserver, how, at):
    repo = new_repo(devserver, {"p.txt": "from p\n"})
    root = f"/{ORG}/{repo}"
    control = devserver.control
    if at == "read":
        gate = ("GetBlob", control.of_repo(ORG, repo, **blob_fields(control.files(ORG, repo)["p.txt"][2])))
    else:
        made = {"create_file": {"path": "q.txt", "content_bytes": b"from p\n".hex()}}
        gate = ("ApplyOps", control.of_repo(ORG, repo, ops=[made]))

    async def go():
        a, b = await connect(devserver, repo), await connect(devserver, repo)
        change = await a.new_change(repo, bookmark="main")
        await b.edit_change(repo, change_id=change)
        bash = a.bash(cwd=root)

        async def caller_goes_on():
            await b.write(f"{root}/q.txt", b"from the caller\n")

        ended_while_held, raised, _ = await exec_cancelled(bash, "cat p.txt > q.txt", how, control, gate,
                                                           caller_goes_on)
        after = await bash.exec("echo still usable")
        return ended_while_held, raised, await b.read(f"{root}/q.txt"), after.stdout

    ended_while_held, raised, read_back, after = asyncio.run(go())
    if at == "create":
        assert not ended_while_held, "the caller went on while the script's create was still at the service"
    assert raised is (asyncio.CancelledError if how == "wait_for" else TimeoutError)
    assert read_back == b"from the caller\n"
    assert control.read_file(ORG, repo, "q.txt") == b"from the caller\n"
    assert after == b"still usable\n"


# One `cp` overwrites d/a.txt (its content held here until the command ends) and then makes d/b.txt;
# the script's awaiting caller is stopped while the service holds that create. The run ends as a
# cancellation (no crash report), and once the await has ended the service has both files: the
# create the command had begun, and the overwrite it held, which the run stored before it answered.
@pytest.mark.parametrize("how", ["wait_for", "timeout"])
def test_a_cancelled_exec_stores_what_its_stopped_command_held_before_its_await_ends(devserver, how, capfd):
    repo = new_repo(devserver, {"a.txt": "new a\n", "b.txt": "new b\n", "d/a.txt": "old a\n"})
    root = f"/{ORG}/{repo}"
    control = devserver.control
    made = {"create_file": {"path": "d/b.txt", "content_bytes": b"new b\n".hex()}}
    gate = ("ApplyOps", control.of_repo(ORG, repo, ops=[made]))

    async def go():
        fs = await connect(devserver, repo)
        bash = fs.bash(cwd=root)

        async def at_service():
            return {name: control.read_file(ORG, repo, name) for name in ("d/a.txt", "d/b.txt")
                    if name in control.files(ORG, repo)}

        ended_while_held, raised, stored = await exec_cancelled(bash, "cp a.txt b.txt d/", how, control, gate,
                                                                at_service)
        after = await bash.exec("echo still usable")
        return ended_while_held, raised, stored, after.stdout

    ended_while_held, raised, at_service, after = asyncio.run(go())
    assert not ended_while_held, "the caller went on while the script's create was still at the service"
    assert raised is (asyncio.CancelledError if how == "wait_for" else TimeoutError)
    assert at_service == {"d/a.txt": b"new a\n", "d/b.txt": b"new b\n"}
    assert after == b"still usable\n"
    assert "panicked" not in capfd.readouterr().err
