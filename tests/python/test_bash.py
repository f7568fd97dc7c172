"""Bash objects over a connected filesystem: what `bash` accepts and refuses, what scripts yield or raise, the
serialisation of runs on one object, the state kept between runs, cancellation, lifetime, and a script that
changes a repository as the filesystem methods and the service then see it."""
import asyncio
import gc
import hashlib
import os
import time
import uuid

import pytest

from _native import KivoConfig, RepoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import PATIENCE_S

@pytest.fixture
def repo(devserver):
    name = "sh-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo("acme", {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "one", "files": {
            ".gitignore": "*.log\n",
            "README.md": "hello\n",
            "binary.dat": {"base64": "/w=="},
            "src/main.py": "print('hi')\n",
            "src/util.py": "def hi():\n    return 'hi'\n",
        }}],
        "bookmarks": {"main": "c1"},
    })
    return name


@pytest.fixture
def fs(devserver, repo):
    cfg = KivoConfig("acme", devserver.api_key, [RepoConfig(repo)], api_base_url=devserver.rest,
                     vcs_url=devserver.grpc_url)
    return connect(cfg)


def connect(cfg):
    async def go():
        return await FS.connect(cfg)
    return asyncio.run(go())


def execute(bash, script):
    async def go():
        return await bash.exec(script)
    return asyncio.run(go())


def run(coro):
    return asyncio.run(coro)


def outcome(bash, script):
    r = execute(bash, script)
    return (r.stdout, r.stderr, r.exit_code)


# ---- bash(): what it accepts and refuses ----

def test_bash_without_settings_uses_the_interpreters_defaults(fs):
    for bash in (fs.bash(), fs.bash(env=None, cwd=None, timeout_ms=None)):
        assert type(bash).__name__ == "Bash"
        out, err, status = outcome(bash, 'pwd; echo "$HOME $USER $SHELL"')
        assert (out, err, status) == (b"/home/user\n/home/user user /bin/bash\n", b"", 0)


REFUSED_SETTINGS = [
    ({"env": [("A", "1")]}, TypeError, "argument 'env': 'list' object is not an instance of 'dict'"),
    ({"env": {"A": 1}}, TypeError, "argument 'env': "),
    ({"env": {1: "A"}}, TypeError, "argument 'env': "),
    ({"env": os.environ}, TypeError, "argument 'env': '_Environ' object is not an instance of 'dict'"),
    ({"cwd": b"/acme"}, TypeError, "argument 'cwd': "),
    ({"timeout_ms": -1}, OverflowError, ""),
    ({"timeout_ms": 2 ** 64}, OverflowError, ""),
    ({"timeout_ms": "10"}, TypeError, "argument 'timeout_ms': "),
    ({"timeout_ms": 1.5}, TypeError, "argument 'timeout_ms': "),
]


@pytest.mark.parametrize("settings, cls, prefix", REFUSED_SETTINGS)
def test_bash_refuses_bad_settings_in_the_call(fs, settings, cls, prefix):
    with pytest.raises(cls) as info:
        fs.bash(**settings)
    assert type(info.value) is cls
    assert str(info.value).startswith(prefix)


def test_the_largest_timeout_lets_runs_finish(fs):
    assert outcome(fs.bash(timeout_ms=2 ** 64 - 1), "echo ok") == (b"ok\n", b"", 0)


def test_bash_takes_its_settings_by_keyword_only(fs):
    with pytest.raises(TypeError):
        fs.bash({})


def test_exec_wants_text(fs):
    with pytest.raises(TypeError, match="argument 'commands': "):
        fs.bash().exec(b"echo")


def test_a_dict_copy_of_the_environment_is_accepted(fs):
    env = dict(os.environ)
    env["KIVO_PROBE"] = "seen"
    assert outcome(fs.bash(env=env), "echo $KIVO_PROBE")[0] == b"seen\n"


# ---- scripts and what they yield ----

# (script, settings) -> (stdout, stderr, exit status); "{repo}" stands for the test's repository
RESULTS = [
    ("echo out; echo err >&2; exit 3", {}, (b"out\n", b"err\n", 3)),
    ("for i in 1 2 3; do echo o$i; echo e$i >&2; done", {}, (b"o1\no2\no3\n", b"e1\ne2\ne3\n", 0)),
    ('echo "$A-$B"', {"env": {"A": "1", "B": "two words"}}, (b"1-two words\n", b"", 0)),
    ("pwd", {"cwd": "/no/such/dir"}, (b"/no/such/dir\n", b"", 0)),
    ("pwd; cat README.md", {"cwd": "/acme/{repo}"}, (b"/acme/{repo}\nhello\n", b"", 0)),
    ("cat /acme/{repo}/src/../README.md | wc -c", {}, (b"6\n", b"", 0)),
    ("ls /acme/{repo}/src; echo *.md", {"cwd": "/acme/{repo}"}, (b"main.py\nutil.py\nREADME.md\n", b"", 0)),
    ("grep -rn hi src", {"cwd": "/acme/{repo}"},
     (b"src/main.py:1:print('hi')\nsrc/util.py:1:def hi():\nsrc/util.py:2:    return 'hi'\n", b"", 0)),
    ("find . -type f | sort | wc -l", {"cwd": "/acme/{repo}"}, (b"5\n", b"", 0)),
    ("printf '\\xff\\xfe' | wc -c", {}, (b"2\n", b"", 0)),
    # filesystem failures are reported by the commands, never raised
    ("cat nope.txt", {"cwd": "/acme/{repo}"}, (b"", b"cat: nope.txt: No such file or directory\n", 1)),
    ("cd README.md", {"cwd": "/acme/{repo}"}, (b"", b"bash: line 1: cd: README.md: Not a directory\n", 1)),
    ("cat /acme/nope-repo/x", {}, (b"", b"cat: /acme/nope-repo/x: repo 'acme/nope-repo' not found\n", 1)),
    ("rm src", {"cwd": "/acme/{repo}"}, (b"", b"rm: cannot remove 'src': Is a directory\n", 1)),
    # what the filesystem refuses is told in bash's words, never by inode numbers
    ("mkdir -p d/src/x; mv src d", {"cwd": "/acme/{repo}"},
     (b"", b"mv: cannot move 'src' to 'd/src': Directory not empty\n", 1)),
    ("mkdir README.md", {"cwd": "/acme/{repo}"},
     (b"", "mkdir: cannot create directory ‘README.md’: File exists\n".encode(), 1)),
    # a long pattern with a back-reference is matched as bash matches it, never the end of the run
    ("w='(a)" + "b" * 2001 + "\\1'; s=xa" + "b" * 2001 + "a; [[ $s =~ $w ]]; echo $? $BASH_REMATCH; [[ x =~ $w ]]; echo $?",
     {}, (b"0 a" + b"b" * 2001 + b"a\n1\n", b"", 0)),
]


@pytest.mark.parametrize("script, settings, expected", RESULTS)
def test_a_script_yields_its_whole_output_and_status(fs, repo, script, settings, expected):
    settings = {k: ({n: v.format(repo=repo) for n, v in v.items()} if isinstance(v, dict) else v.format(repo=repo))
                for k, v in settings.items()}
    want = tuple(x.replace(b"{repo}", repo.encode()) if isinstance(x, bytes) else x for x in expected)
    r = execute(fs.bash(**settings), script.format(repo=repo))
    assert (r.stdout, r.stderr, r.exit_code) == want


def test_binary_content_is_refused_to_scripts(fs, repo):
    out, err, status = outcome(fs.bash(cwd=f"/acme/{repo}"), "cat binary.dat")
    assert out == b"" and status == 1
    assert b"binary.dat" in err


# (script, settings) -> (exception class, message); the output written before the error is not returned
ERRORS = [
    ("echo 'open", {}, ValueError,
     "parse error at line 1, column 6: syntax error: unexpected end of file while looking for matching `''"),
    ("echo ok\nif true; then", {}, ValueError, "parse error at line 2, column 14: syntax error: unexpected end of file"),
    ("sleep 5", {"timeout_ms": 1500}, RuntimeError, "bash resource limit exceeded: execution timeout exceeded (1500ms)"),
    ("while :; do :; done", {}, RuntimeError, "bash resource limit exceeded: maximum command count exceeded (10000)"),
    ("for i in $(seq 1 20000); do :; done", {}, RuntimeError,
     "bash resource limit exceeded: maximum command count exceeded (10000)"),
    ("echo before; printf '%*s' 2000000000 x", {}, RuntimeError,
     "bash resource limit exceeded: maximum memory exceeded (1073741824 bytes)"),
    ("echo before; curl http://example.com", {}, RuntimeError, "network error: curl: network access is not available"),
]


@pytest.mark.parametrize("script, settings, cls, message", ERRORS)
def test_a_run_that_ends_with_an_interpreter_error_raises(fs, script, settings, cls, message):
    with pytest.raises(Exception) as info:
        execute(fs.bash(**settings), script)
    assert type(info.value) is cls
    assert info.value.args == (message,)


def test_output_far_past_the_interpreters_own_cap_comes_back_whole(fs):
    r = execute(fs.bash(), "seq 1 3000000; echo done >&2")
    expected = "".join(f"{i}\n" for i in range(1, 3000001)).encode()
    assert len(r.stdout) == len(expected) and r.stdout == expected
    assert r.stderr == b"done\n"


# ---- one object: serialised runs, kept state, cancellation, lifetime ----

def test_two_runs_started_together_run_one_after_the_other(fs):
    bash = fs.bash()

    async def both():
        script = 'trail="$trail {0}-start"; sleep 0.2; trail="$trail {0}-end"; echo $trail'
        return await asyncio.gather(bash.exec(script.format("A")), bash.exec(script.format("B")))

    a, b = run(both())
    first, second = sorted([a.stdout, b.stdout], key=len)
    assert first in (b"A-start A-end\n", b"B-start B-end\n")
    assert second == first.rstrip(b"\n") + (b" B-start B-end\n" if first.startswith(b"A") else b" A-start A-end\n")
    assert a.stderr == b.stderr == b""


def test_runs_started_without_awaiting_run_in_the_order_of_the_calls(fs, repo):
    bash = fs.bash()

    async def counted():
        futures = [bash.exec("echo $((++n))") for _ in range(40)]
        return [(await f).stdout for f in futures]

    assert run(counted()) == [f"{i}\n".encode() for i in range(1, 41)]

    async def cd_then_pwd(k):
        where = f"/acme/{repo}/src" if k % 2 == 0 else f"/acme/{repo}"
        return await asyncio.gather(bash.exec(f"cd {where}"), bash.exec("pwd"))

    for k in range(6):
        _, pwd = run(cd_then_pwd(k))
        assert pwd.stdout == (f"/acme/{repo}/src\n" if k % 2 == 0 else f"/acme/{repo}\n").encode()


def test_variables_functions_and_directory_persist_between_runs(fs, repo):
    bash = fs.bash()
    assert outcome(bash, f"x=41; f() {{ echo $((x + $1)); }}; cd /acme/{repo}/src") == (b"", b"", 0)
    assert outcome(bash, "f 1; pwd; ls") == (f"42\n/acme/{repo}/src\nmain.py\nutil.py\n".encode(), b"", 0)


def test_a_cancelled_run_leaves_the_object_usable(devserver, fs, repo):
    bash = fs.bash(cwd=f"/acme/{repo}", timeout_ms=600_000)

    def running_now():
        # The run's first command made this file: the service has it.
        return "started.txt" in devserver.control.files("acme", repo)

    async def scenario():
        await bash.exec("x=kept")
        running = asyncio.ensure_future(bash.exec("echo > started.txt; sleep 100; echo late"))
        await asyncio.to_thread(devserver.control.wait_until, running_now, "the run never started")
        queued = asyncio.ensure_future(bash.exec("echo queued"))
        for task in (queued, running):
            task.cancel()
        for task in (queued, running):
            with pytest.raises(asyncio.CancelledError):
                await task
        after = await bash.exec("echo $x; echo ok")
        return after

    started = time.monotonic()
    after = run(scenario())
    assert (after.stdout, after.stderr, after.exit_code) == (b"kept\nok\n", b"", 0)
    # Waiting for the cancelled run would take its 100 s sleep; not waiting takes a moment, however busy
    # the machine.
    assert time.monotonic() - started < 60, "the cancelled run was waited for"


def test_a_bash_object_keeps_working_after_its_filesystem_object_is_gone(devserver, repo):
    cfg = KivoConfig("acme", devserver.api_key, [RepoConfig(repo)], api_base_url=devserver.rest,
                     vcs_url=devserver.grpc_url)
    fs = connect(cfg)
    bash = fs.bash(cwd=f"/acme/{repo}")
    del fs
    gc.collect()
    assert outcome(bash, "cat README.md; ls src") == (b"hello\nmain.py\nutil.py\n", b"", 0)


# ---- a script that changes the repository ----

def git_blob_id(content: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


def wait_for(predicate, timeout=PATIENCE_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def test_a_script_changes_the_repository_as_the_methods_and_the_service_see_it(devserver, fs, repo):
    bash = fs.bash(cwd=f"/acme/{repo}")
    script = "\n".join([
        "mkdir -p notes",
        "echo alpha > notes/a.txt",
        "echo beta >> notes/a.txt",
        "printf 'gamma\\n' > notes/b.txt",
        "echo scratch > notes/c.txt",
        "echo noise > notes/debug.log",
        "ls notes",
        "grep -rn beta notes",
        "mv notes/b.txt notes/moved.txt",
        "rm notes/c.txt",
        "ls notes",
    ])
    r = execute(bash, script)
    assert (r.stdout, r.stderr, r.exit_code) == (
        b"a.txt\nb.txt\nc.txt\ndebug.log\nnotes/a.txt:2:beta\na.txt\ndebug.log\nmoved.txt\n", b"", 0)

    async def seen():
        root = f"/acme/{repo}/notes"
        return (sorted(await fs.readdir(root)), await fs.read(f"{root}/a.txt"), await fs.read(f"{root}/moved.txt"),
                await fs.exists(f"{root}/c.txt"), await fs.read(f"{root}/debug.log"))

    assert run(seen()) == (["a.txt", "debug.log", "moved.txt"], b"alpha\nbeta\n", b"gamma\n", False, b"noise\n")

    # Creation stores an empty file at once; the content follows with the flush.
    expected = {p: git_blob_id(c) for p, c in {"notes/a.txt": b"alpha\nbeta\n", "notes/moved.txt": b"gamma\n"}.items()}

    def stored():
        files = devserver.control.files("acme", repo)
        return {p: oid for p, (kind, mode, oid) in files.items() if p.startswith("notes/") and kind == "file"}

    wait_for(lambda: stored() == expected)
    assert stored() == expected
    assert "notes/debug.log" not in devserver.control.files("acme", repo)


# ---- a name ending in "/" names a directory only ----

TRAILING_SLASH = [
    ("cp README.md backup/; cp src/main.py backup/",
     b"cp: cannot create regular file 'backup/': Not a directory\n" * 2, 1),
    ("mv README.md nodir/", b"mv: cannot move 'README.md' to 'nodir/': Not a directory\n", 1),
    ("echo hi > nodir/", b"bash: line 1: nodir/: Is a directory\n", 1),
    ("echo hi >> README.md/", b"bash: line 1: README.md/: Is a directory\n", 1),
    ("cat README.md/", b"cat: README.md/: Not a directory\n", 1),
    ("rm README.md/", b"rm: cannot remove 'README.md/': Not a directory\n", 1),
    ("touch README.md/", b"touch: setting times of 'README.md/': Not a directory\n", 1),
    ("ls src/main.py/", b"ls: cannot access 'src/main.py/': Not a directory\n", 2),
    ("cd README.md/", b"bash: line 1: cd: README.md/: Not a directory\n", 1),
    ("test -e README.md/ || test -f src/main.py/", b"", 1),
]


@pytest.mark.parametrize("script,err,status", TRAILING_SLASH, ids=[c[0] for c in TRAILING_SLASH])
def test_a_name_ending_in_a_slash_is_refused_for_a_file_and_nothing_changes(devserver, fs, repo, script, err, status):
    bash = fs.bash(cwd=f"/acme/{repo}")
    listing = "find . | sort; cat README.md src/main.py"
    before = execute(bash, listing).stdout
    r = execute(bash, script)
    assert (r.stderr, r.exit_code) == (err, status)
    assert execute(bash, listing).stdout == before
    assert devserver.control.calls_about("acme", repo, "ApplyOps") == []


def test_a_name_ending_in_a_slash_reaches_a_directory(fs, repo):
    bash = fs.bash(cwd=f"/acme/{repo}")
    script = "mkdir -p backup/; cp README.md backup/; mv src/ lib/; ls backup/ lib/; cd lib/ && pwd"
    assert outcome(bash, script) == (
        f"backup/:\nREADME.md\n\nlib/:\nmain.py\nutil.py\n/acme/{repo}/lib\n".encode(), b"", 0)

# ---- a redirection whose file cannot be written fails its command ----

@pytest.mark.parametrize("status,reason", [(7, b"Permission denied"), (9, b"Input/output error")],
                         ids=["PERMISSION_DENIED", "FAILED_PRECONDITION"])
def test_a_create_the_service_refuses_fails_its_command_and_keeps_the_users_file(devserver, fs, repo, status, reason):
    bash = fs.bash(cwd=f"/acme/{repo}")
    devserver.control.fault("ApplyOps", status=status, times=1)  # the create; `rm` would be let through
    out, err, code = outcome(bash, "cat README.md > new.md && rm README.md; echo st=$?; ls")
    assert (out, err, code) == (b"st=1\nREADME.md\nbinary.dat\nsrc\n", b"bash: line 1: new.md: " + reason + b"\n", 0)
    assert devserver.control.read_file("acme", repo, "README.md", bookmark="main") == b"hello\n"
    assert "README.md" in execute(bash, "ls").stdout.decode()


READ_ONLY_WRITES = [
    ("cat README.md > new.md && rm README.md; echo st=$?", b"st=1\n", b"new.md"),
    ("echo x >> README.md || echo failed $?", b"failed 1\n", b"README.md"),
    ("exec 3>>README.md; echo x >&3; echo st=$?", b"st=1\n", b"README.md"),
    ("set -e; echo x >> README.md; echo after", b"", b"README.md"),
]


@pytest.mark.parametrize("script,out,name", READ_ONLY_WRITES, ids=[c[0] for c in READ_ONLY_WRITES])
def test_a_write_on_a_read_only_mount_fails_its_command_with_the_systems_words(devserver, repo, script, out, name):
    cfg = KivoConfig("acme", devserver.api_key, [RepoConfig(repo)], api_base_url=devserver.rest,
                     vcs_url=devserver.grpc_url, mode="ro")
    bash = connect(cfg).bash(cwd=f"/acme/{repo}")
    r = execute(bash, script)
    assert (r.stdout, r.stderr) == (out, b"bash: line 1: " + name + b": Read-only file system\n")
    assert r.exit_code == (1 if script.startswith("set -e") else 0)
    assert execute(bash, "cat README.md; ls").stdout == b"hello\nREADME.md\nbinary.dat\nsrc\n"


# ---- an empty path operand is a missing file, never the working directory ----

EMPTY_OPERAND = [
    ('d=""; rm -rf "$d"', b"", 0),
    ("rm -r ''", b"rm: cannot remove '': No such file or directory\n", 1),
    ("rmdir ''", b"rmdir: failed to remove '': No such file or directory\n", 1),
    ("find '' -delete", "find: \u2018\u2019: No such file or directory\n".encode(), 1),
    ("ls ''", b"ls: cannot access '': No such file or directory\n", 2),
    ("cat ''", b"cat: '': No such file or directory\n", 1),
    ("cp -r '' x", b"cp: cannot stat '': No such file or directory\n", 1),
    ("mv '' x", b"mv: cannot stat '': No such file or directory\n", 1),
    ("mv README.md ''", b"mv: cannot move 'README.md' to '': No such file or directory\n", 1),
    ("touch ''", b"touch: cannot touch '': No such file or directory\n", 1),
    ("mkdir -p ''", "mkdir: cannot create directory \u2018\u2019: No such file or directory\n".encode(), 1),
    ("grep -r hi ''", b"grep: : No such file or directory\n", 2),
    ("sed -i s/h/j/ ''", b"sed: can't read : No such file or directory\n", 2),
    ("chmod 600 ''", b"chmod: cannot access '': No such file or directory\n", 1),
    ("echo x > ''", b"bash: line 1: : No such file or directory\n", 1),
    ("source ''", b"bash: line 1: : No such file or directory\n", 1),
    ("tmp=$(mktemp -d 2>/dev/null); rm -rf \"$tmp\"", b"", 0),
]


@pytest.mark.parametrize("script,err,status", EMPTY_OPERAND, ids=[c[0] for c in EMPTY_OPERAND])
def test_an_empty_operand_is_a_missing_file_and_the_repository_keeps_its_files(fs, repo, script, err, status):
    bash = fs.bash(cwd=f"/acme/{repo}")
    listing = "find . | sort; cat README.md src/main.py"
    before = execute(bash, listing).stdout
    r = execute(bash, script)
    assert (r.stderr, r.exit_code) == (err, status)
    assert execute(bash, listing).stdout == before

    async def readme():
        return await fs.read(f"/acme/{repo}/README.md")

    assert run(readme()) == b"hello\n"


MOUNT_POINTS = [
    ("rm -rf /acme/{repo}", b"rm: cannot remove '/acme/{repo}': Device or resource busy\n", 1),
    ("rm -r /acme", b"rm: cannot remove '/acme': Device or resource busy\n", 1),
    ("rm -rf /acme/{repo}/ src/nope", b"rm: cannot remove '/acme/{repo}/': Device or resource busy\n", 1),
]


@pytest.mark.parametrize("script,err,status", MOUNT_POINTS, ids=[c[0] for c in MOUNT_POINTS])
def test_rm_of_a_mount_point_fails_like_rm_and_removes_nothing(devserver, fs, repo, script, err, status):
    bash = fs.bash(cwd=f"/acme/{repo}")
    listing = "find . | sort; cat README.md src/main.py"
    before = execute(bash, listing).stdout
    r = execute(bash, script.format(repo=repo))
    assert (r.stderr, r.exit_code) == (err.replace(b"{repo}", repo.encode()), status)
    assert execute(bash, listing).stdout == before
    assert devserver.control.calls_about("acme", repo, "ApplyOps") == []


# ---- child shells: the commands agents run through bash -c, sh -c, find -exec and xargs ----

CHILD_SHELLS = [
    ("bash -c 'echo $0 $1 $#' a b c", b"a b 2\n"),
    ("export X=1; Y=2; sh -c 'echo \"[$X] [$Y]\"'", b"[1] []\n"),
    ("f() { echo \"fn $1\"; }; export -f f; bash -c 'f hi'", b"fn hi\n"),
    ("find src -name '*.py' -exec sh -c 'echo \"$(basename \"$1\")\"' _ {} \\; | sort", b"main.py\nutil.py\n"),
    ("ls src | xargs -I{} sh -c 'wc -l < src/{}'", b"1\n2\n"),
    ("printf 'echo $0 $1\\n' > run.sh.log; bash run.sh.log arg; rm run.sh.log", b"run.sh.log arg\n"),
]


@pytest.mark.parametrize("script,out", CHILD_SHELLS, ids=[c[0] for c in CHILD_SHELLS])
def test_bash_and_sh_run_child_scripts_over_the_same_repository(fs, repo, script, out):
    bash = fs.bash(cwd=f"/acme/{repo}")
    assert outcome(bash, script) == (out, b"", 0)


def test_a_sourced_file_from_the_repository_knows_its_name_and_traps_know_the_line(fs, repo):
    bash = fs.bash(cwd=f"/acme/{repo}")
    # the library lives under an ignored directory (*.log), so nothing is left to upload
    script = "\n".join([
        "mkdir -p tools.log",
        "printf 'where() { echo \"${BASH_SOURCE[0]} ${FUNCNAME[0]} $(dirname \"${BASH_SOURCE[0]}\")\"; }\\n' > tools.log/lib.sh",
        ". ./tools.log/lib.sh",
        "where",
        "set -E; trap 'echo \"ERR line=$LINENO\"' ERR",
        "f() {",
        "  false",
        "}",
        "f",
    ])
    assert outcome(bash, script) == (b"./tools.log/lib.sh where ./tools.log\nERR line=7\nERR line=9\n", b"", 1)


def test_a_child_shell_stays_inside_the_runs_limits(fs):
    bash = fs.bash(timeout_ms=500)
    with pytest.raises(RuntimeError, match="^bash resource limit exceeded: execution timeout exceeded"):
        execute(bash, "bash -c 'while :; do sleep 0.05; done'")
    with pytest.raises(RuntimeError, match="^bash resource limit exceeded: maximum command count exceeded"):
        execute(fs.bash(), "sh -c 'for i in $(seq 20000); do :; done'")


def test_scratch_space_under_an_ignored_directory_never_reaches_the_service(devserver, fs, repo):
    # The repository ignores *.log: a directory of that name lives in the local-only tree, and
    # mktemp makes its names there once TMPDIR points at it.
    root = f"/acme/{repo}"
    bash = fs.bash(cwd=root, env={"TMPDIR": f"{root}/scratch.log"})
    script = "\n".join([
        "mkdir -p \"$TMPDIR\"",
        "tmp=$(mktemp -d) || exit 1",
        "trap 'rm -rf \"$tmp\"' EXIT",
        "echo data > \"$tmp/out.txt\"",
        "f=$(mktemp)",
        "echo more > \"$f\"",
        "cat \"$tmp/out.txt\" \"$f\"",
        "echo tracked > kept.txt",
    ])
    assert outcome(bash, script) == (b"data\nmore\n", b"", 0)
    tracked = git_blob_id(b"tracked\n")
    wait_for(lambda: devserver.control.files("acme", repo).get("kept.txt", (None, None, None))[2] == tracked)
    files = devserver.control.files("acme", repo)
    assert files["kept.txt"][2] == tracked
    assert not [p for p in files if p.startswith("scratch.log")]
    # the directory made by mktemp -d is gone with its trap; the file made by mktemp stays, locally
    out, _, status = outcome(bash, "ls scratch.log | wc -l")
    assert (out, status) == (b"1\n", 0)


def test_a_failing_mktemp_prints_nothing_so_the_cleanup_trap_removes_nothing(fs, repo):
    bash = fs.bash(cwd=f"/acme/{repo}")
    out, err, status = outcome(bash, "tmp=$(mktemp -d); echo \"[$tmp] $?\"; trap 'rm -rf \"$tmp\"' EXIT")
    assert (out, status) == (b"[] 1\n", 0)
    assert err.startswith("mktemp: failed to create directory via template \u2018/tmp/tmp.XXXXXXXXXX\u2019".encode())
    assert outcome(bash, "ls src")[0] == b"main.py\nutil.py\n"


def test_a_file_of_many_read_pieces_reaches_a_script_whole(devserver):
    # 10 MiB is read in several pieces; a script sees them as one file, and a byte that is not
    # UTF-8 in a later piece still refuses the whole file.
    name = "big-" + uuid.uuid4().hex[:8]
    lines = "".join(f"{i} line of a big file\n" for i in range(360_000))
    bad = lines[:(4 << 20) + 1000] + "\udcff"
    devserver.control.add_repo("acme", {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "big", "files": {
            "big.txt": lines,
            "bad.txt": {"base64": __import__("base64").b64encode(
                bad.encode("utf-8", "surrogateescape")).decode()},
        }}],
        "bookmarks": {"main": "c1"},
    })
    cfg = KivoConfig("acme", devserver.api_key, [RepoConfig(name)], api_base_url=devserver.rest,
                     vcs_url=devserver.grpc_url)
    # The session's service sends blobs in 4-byte chunks: on a busy machine the reads alone can take
    # longer than a run's default 30 s, which is no limit this test is about.
    bash = connect(cfg).bash(cwd=f"/acme/{name}", timeout_ms=PATIENCE_S * 1000)
    assert len(lines) > 2 * (4 << 20)
    out, err, status = outcome(bash, "wc -l < big.txt; md5sum < big.txt; cat big.txt | md5sum; sort -k1,1n big.txt | tail -1")
    digest = hashlib.md5(lines.encode()).hexdigest()
    assert (out.decode(), err, status) == (f"360000\n{digest}  -\n{digest}  -\n359999 line of a big file\n", b"", 0)
    out, err, status = outcome(bash, "wc -c bad.txt")
    assert out == b"" and status == 1 and b"not valid UTF-8" in err


# ---- the organisation directory under a mount list ----

def test_bash_lists_and_enters_the_organisation_directory_as_readdir_shows_it(devserver, repo):
    cfg = KivoConfig("acme", devserver.api_key, [], mounted_repos=[repo], api_base_url=devserver.rest,
                     vcs_url=devserver.grpc_url)
    fs = connect(cfg)

    async def names():
        return await fs.readdir("/acme")

    listed = sorted(run(names()))
    assert repo in listed and len(listed) > 1, "the organisation's other repositories are listed too"
    bash = fs.bash()
    out, err, status = outcome(bash, "ls /acme; cd /acme && pwd; find /acme -maxdepth 1 -mindepth 1 | sort; "
                                     f"cat {repo}/README.md")
    assert (err, status) == (b"", 0)
    shown = out.decode().split("\n")
    n = len(listed)
    assert shown[:n] == listed
    assert shown[n] == "/acme"
    assert shown[n + 1:2 * n + 1] == [f"/acme/{name}" for name in listed]
    assert shown[2 * n + 1:] == ["hello", ""]
    # a repository outside the list is listed but cannot be entered
    other = next(name for name in listed if name != repo)
    out, err, status = outcome(bash, f"ls '/acme/{other}'")
    assert (out, status) == (b"", 2)
    assert err == f"ls: cannot access '/acme/{other}': No such file or directory\n".encode()

