"""The change and bookmark methods against the local service: what each yields, compared with what the
service holds (read with its own control client), the refusals of a read-only mount, and switches whose
reset fails."""
import asyncio
import gc
import re
import time
import uuid

import pytest

from _native import ChangeInfo, KivoConfig, RepoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import PATIENCE_S, gate_closed, start_held

HISTORY = 52  # changes on top of the base change, one commit each


@pytest.fixture(autouse=True)
def engines_go_with_their_test():
    """A raised error's traceback keeps the test's frame, and with it its filesystem, in a cycle: collect
    it, so that no engine holds a connection to the session's server after its test."""
    yield
    gc.collect()


@pytest.fixture
def repo(devserver):
    """A fresh repository of "acme": a base change (bookmarks "main" and "team/x"), a conflicted change
    on it ("feature"), and a line of HISTORY changes on it ("history")."""
    name = "c-" + uuid.uuid4().hex[:8]
    commits = [
        {"id": "base", "message": "base", "files": {"a.txt": "a\n", "c.txt": "plain\n"}},
        {"id": "feature", "parents": ["base"], "message": "conflicted",
         "conflicts": [{"path": "c.txt", "adds": ["one\n", "two\n"], "removes": ["plain\n"]}]},
    ]
    parent = "base"
    for i in range(HISTORY):
        commits.append({"id": f"h{i}", "parents": [parent], "message": f"h{i}", "files": {"h.txt": f"{i}\n"}})
        parent = f"h{i}"
    devserver.control.add_repo("acme", {
        "name": name, "default_bookmark": "main", "commits": commits,
        "bookmarks": {"main": "base", "feature": "feature", "history": parent, "team/x": "base"},
    })
    return name


def run(call):
    """Makes the awaitable with `call()` on a running loop and awaits it."""
    async def body():
        return await call()
    return asyncio.run(body())


def connect(server, repos, **kw):
    kw.setdefault("api_base_url", server.rest)
    kw.setdefault("vcs_url", server.grpc_url)
    return run(lambda: FS.connect(KivoConfig("acme", server.api_key, repos, **kw)))


def bookmark(server, repo, name):
    """(change id, commit id) of a bookmark, as the service holds it."""
    ref = server.control.repo("acme", repo)["refs"]["refs/heads/" + name]
    return ref["change_id"], ref["target"]


def service_changes(server, repo):
    """Every change of the repository as (change id, commit id), newest first."""
    return [(c["change_id"], c["commit"]) for c in server.control.repo("acme", repo)["changes"]]


def info(change):
    return change.change_id, change.commit_oid


@pytest.mark.parametrize("start", [None, "feature", "history-change"])
def test_current_change_is_the_starting_revision_right_after_connect(devserver, repo, start):
    if start is None:
        repos, expected = [RepoConfig(repo)], bookmark(devserver, repo, "main")
    elif start == "feature":
        repos, expected = [RepoConfig(repo, bookmark="feature")], bookmark(devserver, repo, "feature")
    else:
        expected = bookmark(devserver, repo, "history")
        repos = [RepoConfig(repo, change_id=expected[0])]
    fs = connect(devserver, repos)
    current = run(lambda: fs.current_change(repo))
    assert type(current) is ChangeInfo
    assert info(current) == expected
    assert re.fullmatch("[k-z]{32}", current.change_id) and re.fullmatch("[0-9a-f]{40}", current.commit_oid)


def test_methods_work_on_a_repository_outside_the_mount_set(devserver, repo):
    fs = connect(devserver, [], mounted_repos=["elsewhere"])
    assert info(run(lambda: fs.current_change(repo))) == bookmark(devserver, repo, "main")


@pytest.mark.parametrize("limit, count", [(0, HISTORY + 1), (5, 5), (None, 50), (HISTORY + 10, HISTORY + 1)])
def test_list_changes_lists_from_the_current_commit_newest_first(devserver, repo, limit, count):
    fs = connect(devserver, [RepoConfig(repo, bookmark="history")])
    listed = run(lambda: fs.list_changes(repo) if limit is None else fs.list_changes(repo, limit=limit))
    assert type(listed) is list and all(type(c) is ChangeInfo for c in listed)
    # Every change but the conflicted one is an ancestor of the history bookmark's commit.
    expected = [c for c in service_changes(devserver, repo) if c != bookmark(devserver, repo, "feature")]
    assert [info(c) for c in listed] == expected[:count]
    assert info(listed[0]) == bookmark(devserver, repo, "history")


@pytest.mark.parametrize("limit, error, message", [
    (None, TypeError, "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
    (-1, OverflowError, "can't convert negative int to unsigned"),
])
def test_list_changes_refuses_a_bad_limit_at_the_call(devserver, repo, limit, error, message):
    fs = connect(devserver, [])
    with pytest.raises(error) as raised:
        fs.list_changes(repo, limit=limit)  # no running loop: a Future would have raised RuntimeError
    assert str(raised.value) == message


def test_list_bookmarks_names_the_services_bookmarks_without_their_prefix(devserver, repo):
    fs = connect(devserver, [])
    names = run(lambda: fs.list_bookmarks(repo))
    refs = devserver.control.repo("acme", repo)["refs"]
    assert names == [r[len("refs/heads/"):] for r in sorted(refs)]
    assert names == ["feature", "history", "main", "team/x"]


def test_create_bookmark_points_at_the_current_commit_and_switches_nothing(devserver, repo):
    fs = connect(devserver, [RepoConfig(repo, bookmark="history")])
    before = info(run(lambda: fs.current_change(repo)))
    assert run(lambda: fs.create_bookmark(repo, "snap")) == ()
    assert devserver.control.repo("acme", repo)["refs"]["refs/heads/snap"]["target"] == before[1]
    assert "snap" in run(lambda: fs.list_bookmarks(repo))
    assert info(run(lambda: fs.current_change(repo))) == before
    assert devserver.control.calls_about("acme", repo, "CreateChange") == []


def test_create_bookmark_refusals_are_os_errors_naming_the_call(devserver, repo):
    fs = connect(devserver, [])
    with pytest.raises(OSError) as raised:
        run(lambda: fs.create_bookmark(repo, "main"))
    assert str(raised.value).startswith("create_bookmark on main: ")


@pytest.mark.parametrize("name, cls, message", [
    ("nul\0name", ValueError, "invalid argument: bookmark name contains a NUL byte"),
    ("b" * 10_000, OSError, "name too long: 10000 > 255"),
    ("b" * 256, OSError, "name too long: 256 > 255"),
], ids=["nul", "10000-bytes", "256-bytes"])
def test_a_bookmark_name_the_service_could_never_take_is_refused_before_any_call(devserver, repo, name, cls,
                                                                                  message):
    fs = connect(devserver, [])
    seen = max((e["seq"] for e in devserver.control.log()), default=-1)
    with pytest.raises(cls) as raised:
        run(lambda: fs.create_bookmark(repo, name))
    assert type(raised.value) is cls and str(raised.value) == message
    assert [e["method"] for e in devserver.control.calls_about("acme", repo) if e["seq"] > seen] == []
    assert "refs/heads/" + name not in devserver.control.repo("acme", repo)["refs"]


def test_read_only_mount_refuses_new_changes_and_bookmarks_and_answers_queries(devserver, repo):
    fs = connect(devserver, [], mode="ro")
    for call in (lambda: fs.new_change(repo, bookmark="feature"), lambda: fs.create_bookmark(repo, "b")):
        with pytest.raises(OSError) as raised:
            run(call)
        assert type(raised.value) is OSError
        assert str(raised.value) == "mount is read-only"
    assert devserver.control.calls_about("acme", repo, "CreateChange") == []
    assert devserver.control.calls_about("acme", repo, "CreateBookmark") == []
    assert info(run(lambda: fs.current_change(repo))) == bookmark(devserver, repo, "main")
    assert len(run(lambda: fs.list_changes(repo, limit=0))) == 1
    assert "main" in run(lambda: fs.list_bookmarks(repo))


@pytest.mark.parametrize("method", ["current_change", "list_changes", "list_bookmarks", "new_change",
                                    "edit_change", "create_bookmark"])
def test_a_repository_the_organisation_lacks_is_not_found(devserver, method):
    fs = connect(devserver, [])
    args = {"new_change": ({"bookmark": "main"},), "edit_change": ({"bookmark": "main"},),
            "create_bookmark": ("b",)}.get(method, ())
    positional = [a for a in args if not isinstance(a, dict)]
    keywords = next((a for a in args if isinstance(a, dict)), {})
    with pytest.raises(OSError) as raised:
        run(lambda: getattr(fs, method)("no/such", *positional, **keywords))
    assert str(raised.value) == "repo 'acme/no/such' not found"


def test_new_change_from_a_bookmark_asks_for_its_reference_and_becomes_current(devserver, repo):
    fs = connect(devserver, [])
    made = run(lambda: fs.new_change(repo, bookmark="feature"))
    assert re.fullmatch("[k-z]{32}", made)
    assert "refs/heads/feature" in [e["fields"].get("ref_name") for e in devserver.control.log("ResolveRef")]
    current = run(lambda: fs.current_change(repo))
    assert current.change_id == made
    assert (made, current.commit_oid) in service_changes(devserver, repo)


@pytest.mark.parametrize("mode", ["rw", "ro"])
def test_edit_change_switches_to_a_bookmark_or_a_change_id(devserver, repo, mode):
    fs = connect(devserver, [], mode=mode)
    feature = bookmark(devserver, repo, "feature")
    assert run(lambda: fs.edit_change(repo, bookmark="feature")) == feature[0]
    assert info(run(lambda: fs.current_change(repo))) == feature
    history = bookmark(devserver, repo, "history")
    assert run(lambda: fs.edit_change(repo, change_id=history[0])) == history[0]
    assert info(run(lambda: fs.current_change(repo))) == history
    assert devserver.control.calls_about("acme", repo, "CreateChange") == []


def test_a_failed_reset_is_raised_while_the_switch_stands(devserver, repo):
    fs = connect(devserver, [])
    run(lambda: fs.current_change(repo))  # opens the repository
    devserver.control.fault("GetCommit", status=5, times=-1, message="no commit")
    with pytest.raises(OSError) as raised:
        run(lambda: fs.new_change(repo, bookmark="feature"))
    devserver.control.clear_faults()
    assert str(raised.value).startswith("get_commit on ")
    newest = service_changes(devserver, repo)[0]
    assert newest not in [bookmark(devserver, repo, b) for b in ("main", "feature", "history")]
    assert info(run(lambda: fs.current_change(repo))) == newest


VALID_CHANGE_ID = "k" * 31 + "z"


@pytest.mark.parametrize("method", ["new_change", "edit_change"])
@pytest.mark.parametrize("kw, message", [
    ({}, "specify either bookmark or change_id"),
    ({"bookmark": None, "change_id": None}, "specify either bookmark or change_id"),
    ({"bookmark": "main", "change_id": VALID_CHANGE_ID}, "bookmark and change_id are mutually exclusive"),
    ({"bookmark": "main", "change_id": "not an id"}, "bookmark and change_id are mutually exclusive"),
    ({"change_id": VALID_CHANGE_ID[:31]}, f"invalid reverse-hex change ID '{VALID_CHANGE_ID[:31]}': expected 16 bytes, got 15"),
    ({"change_id": VALID_CHANGE_ID + "k"}, f"invalid reverse-hex change ID '{VALID_CHANGE_ID}k': expected 16 bytes, got 16"),
    ({"change_id": "a" + VALID_CHANGE_ID[1:]},
     f"invalid reverse-hex change ID 'a{VALID_CHANGE_ID[1:]}': invalid character: a"),
    ({"change_id": "0" + VALID_CHANGE_ID[1:]},
     f"invalid reverse-hex change ID '0{VALID_CHANGE_ID[1:]}': invalid character: 0"),
])
def test_switches_refuse_a_bad_revision_at_the_call(devserver, method, kw, message):
    fs = connect(devserver, [])
    with pytest.raises(ValueError) as raised:
        getattr(fs, method)("web", **kw)  # no running loop: a Future would have raised RuntimeError
    assert str(raised.value) == message
    assert devserver.control.calls_about("acme", "web") == []


def test_a_change_id_with_bookmark_none_is_accepted(devserver, repo):
    fs = connect(devserver, [])
    history = bookmark(devserver, repo, "history")
    assert run(lambda: fs.edit_change(repo, bookmark=None, change_id=history[0])) == history[0]


# ---- with the path methods: writes and reads around the switches

SETTLE_MS = PATIENCE_S * 1000  # the write buffer stores a file about half a second after its last write


def snapshots(server, repo):
    return len(server.control.calls_about("acme", repo, "SnapshotChange"))


def wait_snapshots(server, repo, count, timeout_ms):
    """Whether `repo` has had `count` snapshots within the time (other repositories' are not counted:
    an earlier test's engine may still be storing)."""
    deadline = time.monotonic() + timeout_ms / 1000
    while snapshots(server, repo) < count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_after_new_change_the_next_write_goes_into_it_without_a_fork(devserver, repo):
    fs = connect(devserver, [])
    made = run(lambda: fs.new_change(repo, bookmark="main"))
    assert len(devserver.control.calls_about("acme", repo, "CreateChange")) == 1
    stored = snapshots(devserver, repo)
    run(lambda: fs.write(f"/acme/{repo}/a.txt", b"into the new change\n"))
    assert wait_snapshots(devserver, repo, stored + 1, SETTLE_MS)
    assert devserver.control.read_file("acme", repo, "a.txt", change=made) == b"into the new change\n"
    assert len(devserver.control.calls_about("acme", repo, "CreateChange")) == 1
    assert run(lambda: fs.current_change(repo)).change_id == made


def test_a_write_then_new_change_stores_the_write_in_the_old_change_only(devserver, repo):
    fs = connect(devserver, [])
    before = {c for c, _ in service_changes(devserver, repo)}
    run(lambda: fs.write(f"/acme/{repo}/a.txt", b"written before\n"))
    made = run(lambda: fs.new_change(repo, bookmark="main"))
    # The write forked a working change off "main" and went there; the new change starts clean.
    forks = [c for c, _ in service_changes(devserver, repo) if c not in before and c != made]
    assert len(forks) == 1
    assert devserver.control.read_file("acme", repo, "a.txt", change=forks[0]) == b"written before\n"
    assert devserver.control.read_file("acme", repo, "a.txt", change=made) == b"a\n"
    assert run(lambda: fs.read(f"/acme/{repo}/a.txt")) == b"a\n"
    # Nothing of it is sent later.
    stored = snapshots(devserver, repo)
    assert not wait_snapshots(devserver, repo, stored + 1, 2000)
    assert devserver.control.read_file("acme", repo, "a.txt", change=made) == b"a\n"


def test_create_bookmark_after_an_unflushed_write_includes_it(devserver, repo):
    fs = connect(devserver, [])
    run(lambda: fs.write(f"/acme/{repo}/a.txt", b"before the bookmark\n"))
    assert run(lambda: fs.create_bookmark(repo, "snap")) == ()
    assert devserver.control.read_file("acme", repo, "a.txt", bookmark="snap") == b"before the bookmark\n"


@pytest.mark.parametrize("switch", ["new_change", "edit_change"])
def test_a_conflicted_revision_reached_by_a_switch_reads_as_conflict_text(devserver, repo, switch):
    fs = connect(devserver, [])
    path = f"/acme/{repo}/c.txt"
    assert run(lambda: fs.read(path)) == b"plain\n"
    run(lambda: getattr(fs, switch)(repo, bookmark="feature"))
    text = run(lambda: fs.read(path))
    assert b"<<<<<<<" in text and b"one\n" in text and b"two\n" in text
    run(lambda: fs.edit_change(repo, bookmark="main"))
    assert run(lambda: fs.read(path)) == b"plain\n"


# ---- a switch whose caller goes: whole once the service switched, nothing before

@pytest.fixture
def two_lines(devserver):
    """A repository whose bookmark "main" has f.txt "MAIN\\n" and whose bookmark "one", a change on it,
    has f.txt "ONE\\n"."""
    name = "cs-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo("acme", {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "base", "message": "base", "files": {"f.txt": "MAIN\n"}},
                    {"id": "one", "parents": ["base"], "message": "one", "files": {"f.txt": "ONE\n"}}],
        "bookmarks": {"main": "base", "one": "one"},
    })
    return name


# The connection shows "one" and switches to "main"; the service holds the call named, and the caller
# is cancelled there. Held after the service answered the switch (the new change's conflicts, the new
# root tree), the switch ends whole: the connection shows main's tree, and an append goes into the
# change it is on, holding main's content. Held before (the change made, the revision resolved),
# nothing changes: the connection stays on "one" and its append forks from there.
@pytest.mark.parametrize("switch, held, switched", [
    ("new_change", "GetChange", True),
    ("new_change", "GetCommit", True),
    ("edit_change", "GetCommit", True),
    ("new_change", "CreateChange", False),
    ("edit_change", "GetChange", False),
])
def test_a_switch_cancelled_while_the_service_holds_a_call(devserver, two_lines, switch, held, switched):
    repo, control = two_lines, devserver.control
    fs = connect(devserver, [RepoConfig(repo, bookmark="one")])
    path = f"/acme/{repo}/f.txt"

    async def go():
        assert await fs.read(path) == b"ONE\n"
        before = (await fs.current_change(repo)).change_id
        with gate_closed(control, held, control.of_repo("acme", repo)):
            switching = await start_held(control, held, getattr(fs, switch)(repo, bookmark="main"))
            switching.cancel()
            with pytest.raises(asyncio.CancelledError):
                await switching
            # The call learns of its cancellation at the loop's next turn (its future's callbacks).
            await asyncio.sleep(0)
            if not switched:
                # Readers of the revision wait for the switch until the call let go of it: here, its
                # cancellation ended it, since the service answers nothing while the gate is closed.
                now = (await fs.current_change(repo)).change_id
        if switched:
            # Readers of the revision wait for the rest of the switch, under way without its caller.
            now = (await fs.current_change(repo)).change_id
        shown = await fs.read(path)
        stored = snapshots(devserver, repo)
        await fs.append(path, b"more\n")
        assert await asyncio.to_thread(wait_snapshots, devserver, repo, stored + 1, SETTLE_MS)
        return before, now, shown, (await fs.current_change(repo)).change_id

    before, now, shown, into = asyncio.run(go())
    if switched:
        main = bookmark(devserver, repo, "main")[0]
        assert now != before and (now == main if switch == "edit_change" else now not in (before, main))
        assert (shown, into) == (b"MAIN\n", now)
        assert control.read_file("acme", repo, "f.txt", change=now) == b"MAIN\nmore\n"
    else:
        assert (now, shown) == (before, b"ONE\n")
        assert control.read_file("acme", repo, "f.txt", change=into) == b"ONE\nmore\n"
