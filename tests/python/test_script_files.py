"""Files a bash script makes through redirections reach the service whole or not at all, as files made by
`write` do, however the process ends: the service never holds one empty that the script wrote content
to. The script still sees each file from the moment bash would (`ls > out.txt` lists out.txt), and a
redirection the filesystem would refuse fails at its open, as in bash."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import uuid

import pytest

from _native import KivoConfig, _NativeKivoFileSystem as FS
from conftest import BUILD_DIR
from kivo_devserver import PATIENCE_S

ORG = "acme"


@pytest.fixture
def repo(devserver):
    name = "script-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {"seed.txt": "seed\n", ".gitignore": "*.log\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


# Connects, opens the repository, says "ready", then runs the script. With `wait` it ends by `then`
# once a line arrives on its standard input (the test's word, while the script runs); without, it
# prints the run's exit code and standard error once exec returned, then runs `then`.
PROGRAM = """
import asyncio, os, sys, json
sys.path.insert(0, {build!r})
from _native import KivoConfig, _NativeKivoFileSystem as FS
args = json.loads(sys.argv[1])

async def main():
    fs = await FS.connect(KivoConfig("acme", args["key"], [], api_base_url=args["rest"], vcs_url=args["grpc"]))
    sh = fs.bash(cwd="/acme/" + args["repo"], timeout_ms=600000)
    await sh.exec(":")
    print("ready", flush=True)
    run = asyncio.ensure_future(sh.exec(args["script"]))
    if args["wait"]:
        await asyncio.to_thread(sys.stdin.readline)
    else:
        result = await run
        print(json.dumps([result.exit_code, result.stderr.decode()]), flush=True)
    {then}

asyncio.run(main())
"""


def start(server, repo, script, then="", wait=False):
    args = {"key": server.api_key, "rest": server.rest, "grpc": server.grpc_url, "repo": repo, "script": script,
            "wait": wait}
    program = PROGRAM.replace("{build!r}", repr(str(BUILD_DIR))).replace("{then}", then or "pass")
    proc = subprocess.Popen([sys.executable, "-c", program, json.dumps(args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1"})
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    return proc


def stored(server, repo):
    return {path: server.control.read_file(ORG, repo, path)
            for path, (kind, _, _) in server.control.files(ORG, repo).items() if kind == "file"}


SCRIPT = """
echo hello > echo.txt
printf 'a\\nb\\n' > printf.txt
cat seed.txt > copy.txt
echo appended >> appended.txt
{ echo one; echo two; } > group.txt
ls > listing.txt
: > empty.txt
exec 3> held.txt
echo through three >&3
exec 3>&-
"""


def test_files_a_script_made_are_stored_whole_when_the_process_ends_right_after(devserver, repo):
    # os._exit as soon as exec returned: nothing buffered is stored, no exit hook runs.
    proc = start(devserver, repo, SCRIPT, then="os._exit(0)")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    exit_code, script_err = json.loads(out.splitlines()[-1])
    assert (exit_code, script_err) == (0, "")
    files = stored(devserver, repo)
    listing = files.pop("listing.txt", b"").decode().split()
    assert files == {
        ".gitignore": b"*.log\n", "seed.txt": b"seed\n", "echo.txt": b"hello\n", "printf.txt": b"a\nb\n",
        "copy.txt": b"seed\n", "appended.txt": b"appended\n", "group.txt": b"one\ntwo\n", "empty.txt": b"",
        "held.txt": b"through three\n",
    }
    # ls saw the file its output goes to, as in bash, and the ones made before it.
    assert "listing.txt" in listing and "group.txt" in listing and "empty.txt" not in listing, listing


LOOP = "for i in $(seq 1 3000); do echo \"content of $i\" > f$i.txt; done"


def files_created(control, repo):
    """The f*.txt files the service created for the script so far."""
    return [op["create_file"]["path"] for call in control.calls_about(ORG, repo, "ApplyOps") if call["status"] == 0
            for op in call["fields"].get("ops", []) if op.get("create_file", {}).get("path", "").startswith("f")]


# The process ends once the script made a few files, while the service holds the next one's creation.
@pytest.mark.parametrize("ending", ["SIGKILL", "SIGTERM", "os._exit"])
def test_a_process_ending_while_a_script_makes_files_leaves_none_empty(devserver, repo, ending):
    control = devserver.control
    proc = start(devserver, repo, LOOP, then="os._exit(0)" if ending == "os._exit" else "", wait=True)
    control.wait_until(lambda: len(files_created(control, repo)) >= 5, "the script made no files")
    control.close_gate("ApplyOps", control.of_repo(ORG, repo))
    try:
        assert control.wait_held("ApplyOps", 1), "the script stopped making files"
        if ending == "os._exit":
            proc.stdin.write("end\n")
            proc.stdin.flush()
        else:
            proc.send_signal(getattr(signal, ending))
        proc.communicate(timeout=PATIENCE_S)
    finally:
        control.open_gate("ApplyOps")
    files = stored(devserver, repo)
    made = {p: c for p, c in files.items() if p.startswith("f")}
    assert made, "the script made files before the process ended"
    wrong = {p: c for p, c in made.items() if c != f"content of {p[1:-4]}\n".encode()}
    assert not wrong, f"{len(wrong)} of {len(made)} files not whole, e.g. {sorted(wrong.items())[:3]}"


def test_a_redirection_the_filesystem_refuses_fails_at_its_open(devserver, repo):
    async def go():
        fs = await FS.connect(KivoConfig(ORG, devserver.api_key, [], api_base_url=devserver.rest,
                                         vcs_url=devserver.grpc_url, mode="ro"))
        sh = fs.bash(cwd=f"/{ORG}/{repo}")
        refused = await sh.exec("echo hi > new.txt; echo status $?")
        # A path the ignore rules keep local can be made on a read-only mount.
        local = await sh.exec("echo local > scratch.log && cat scratch.log")
        long_name = await sh.exec("echo x > " + "/".join(["d" * 200] * 25) + "; echo status $?")
        return refused, local, long_name, await fs.exists(f"/{ORG}/{repo}/new.txt")

    refused, local, long_name, made = asyncio.run(go())
    assert refused.stdout == b"status 1\n", refused
    assert b"new.txt: " in refused.stderr, refused.stderr
    assert not made
    assert (local.stdout, local.exit_code) == (b"local\n", 0)
    assert long_name.stdout == b"status 1\n" and long_name.stderr, long_name
