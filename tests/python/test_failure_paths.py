"""Calls that fail or are cancelled part way: the connection and the service end agreeing, and
nothing acknowledged is lost. The service's gates and injected faults place each failure; its
content is read through its control port, never through our client."""
import asyncio

import pytest

# The repositories, connections and service reads of the namespace-order tests serve here too.
from test_namespace_order import ORG, connect, make_repo, stored  # noqa: F401 (make_repo: a fixture)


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


async def shown(fs, root, paths):
    return {p: await fs.exists(f"{root}/{p}") for p in paths}


async def removed_with_one_snapshot_refused(server, repo, fs, path, skip, paths):
    """Removes `path` recursively with the service refusing one snapshot (after `skip` of them), makes
    the next call, and returns what the connection shows of `paths` and what the service holds of
    them, each path -> present."""
    control = server.control
    root = f"/{ORG}/{repo}"
    control.fault("SnapshotChange", status=9, times=1, skip=skip, message="injected refusal",
                  match=control.of_repo(ORG, repo))
    try:
        await fs.rm(path, recursive=True)
    except OSError as e:
        assert "injected refusal" in str(e)
    control.clear_faults()
    await fs.readdir(root)  # the next call
    held = control.files(ORG, repo)
    return await shown(fs, root, paths), {p: any(h == p or h.startswith(p + "/") for h in held) for p in paths}


# A move whose recording the service refused still brings along what goes with the moved
# directory here: a stored file removed under an ignored name stays removed, a directory made
# here (not stored yet) moves with it, and the old path is gone.
@pytest.mark.parametrize("refused", ["SnapshotChange", "GetCommit"])
def test_a_move_the_service_applied_but_did_not_record_brings_along_what_is_here(devserver, make_repo, refused):
    repo = make_repo({"a/d/x.log": "stored log\n", "a/d/y.txt": "y\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.rm(f"{root}/a/d/x.log")
        await fs.mkdir(f"{root}/a/d/made")
        control.fault(refused, status=9, times=1, message="injected refusal", match=control.of_repo(ORG, repo))
        with pytest.raises(OSError, match="injected refusal"):
            await fs.mv(f"{root}/a/d", f"{root}/a/m")
        assert "a/m/y.txt" in control.files(ORG, repo), "the service holds the move"
        return await shown(fs, root, ["a/d", "a/m/y.txt", "a/m/x.log", "a/m/made"]), await fs.read(f"{root}/a/m/y.txt")

    views, content = asyncio.run(go())
    assert views == {"a/d": False, "a/m/y.txt": True, "a/m/x.log": False, "a/m/made": True}
    assert content == b"y\n"


# rm -r whose removals the service applied while one of them was not recorded: afterwards the
# connection shows exactly what the service still holds, whichever step met the refusal; also when
# the service pruned the directories above the removed one, and when nothing held the records of
# the directories the removal went through (only its own listing saw them), so that the settling
# finds them gone from the table.
@pytest.mark.parametrize("skip", [0, 1, 2])
@pytest.mark.parametrize("kept", [True, False], ids=["sibling kept", "parents pruned"])
@pytest.mark.parametrize("looked", [True, False], ids=["read first", "listed by the removal"])
def test_a_recursive_removal_with_one_removal_unrecorded_shows_what_the_service_holds(devserver, make_repo, skip, kept,
                                                                                      looked):
    repo = make_repo({"a/q/f.txt": "f\n", "a/q/er/g.txt": "g\n", **({"a/keep.txt": "k\n"} if kept else {"b.txt": "b\n"})})
    paths = ["a", "a/q", "a/q/f.txt", "a/q/er", "a/q/er/g.txt", "a/keep.txt"]

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        if looked:
            assert await fs.read(f"{root}/a/q/er/g.txt") == b"g\n"
        return await removed_with_one_snapshot_refused(devserver, repo, fs, f"{root}/a/q", skip, paths)

    views, at_service = asyncio.run(go())
    assert views == at_service


# The same for a directory made here (a local directory that stands in for it until the service
# has it) whose file was stored since: the removal of the directory itself, applied but not
# recorded, leaves nothing of it shown.
@pytest.mark.parametrize("skip", [0, 1, 2])
def test_a_recursive_removal_of_a_directory_made_here_with_one_removal_unrecorded(devserver, make_repo, skip):
    repo = make_repo({"a/keep.txt": "k\n"})
    control = devserver.control
    paths = ["a/g", "a/g/build", "a/g/build/n.txt", "a/keep.txt"]

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        await fs.mkdir(f"{root}/a/g")
        await fs.write(f"{root}/a/g/build/n.txt", b"n\n")
        await asyncio.to_thread(control.wait_until, lambda: stored(devserver, repo).get("a/g/build/n.txt") == b"n\n",
                                "the file stored")
        return await removed_with_one_snapshot_refused(devserver, repo, fs, f"{root}/a/g", skip, paths)

    views, at_service = asyncio.run(go())
    assert views == at_service


# A switch the service made whose new tree could not be read (the reset's read of the commit
# refused once): the call raises that error and the switch stands, and the connection shows none
# of the old change's tree meanwhile: the next calls read the new change's files, and a file
# appended to then holds the new change's content with the addition, here and at the service.
# (edit_change goes to a change another connection made, whose commit this one has not read.)
@pytest.mark.parametrize("method", ["new_change", "edit_change"])
def test_a_switch_whose_new_tree_could_not_be_read_shows_nothing_of_the_old_change(devserver, make_repo, method):
    repo = make_repo({"f.txt": "MAIN\n", "d/g.txt": "g\n"})
    control = devserver.control

    async def go():
        fs = await connect(devserver, repo)
        other = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        first = await fs.new_change(repo, bookmark="main")
        await fs.write(f"{root}/f.txt", b"ONE\n")
        await fs.write(f"{root}/d/h.txt", b"h\n")
        assert await fs.read(f"{root}/d/g.txt") == b"g\n"
        theirs = await other.new_change(repo, bookmark="main")
        await other.write(f"{root}/f.txt", b"TWO\n")
        def held(change):
            return {p: control.read_file(ORG, repo, p, change=change)
                    for p, (kind, _, _) in control.files(ORG, repo, change=change).items() if kind != "dir"}

        await asyncio.to_thread(control.wait_until,
                                lambda: held(theirs)["f.txt"] == b"TWO\n" and held(first).get("d/h.txt") == b"h\n"
                                and held(first)["f.txt"] == b"ONE\n",
                                "both connections' files stored (the switch then stores nothing first)")
        # The switch's one read of a commit, its new tree's, is refused.
        control.fault("GetCommit", status=9, times=1, message="injected refusal", match=control.of_repo(ORG, repo))
        with pytest.raises(OSError, match="injected refusal"):
            await (fs.new_change(repo, bookmark="main") if method == "new_change"
                   else fs.edit_change(repo, change_id=theirs))
        control.clear_faults()
        now = (await fs.current_change(repo)).change_id
        assert now != first, "the switch stands"
        base = b"MAIN\n" if method == "new_change" else b"TWO\n"
        views = {p: await fs.exists(f"{root}/{p}") for p in ["f.txt", "d/g.txt", "d/h.txt"]}
        assert await fs.read(f"{root}/f.txt") == base
        await fs.append(f"{root}/f.txt", b"more\n")
        shown = await fs.read(f"{root}/f.txt")
        await asyncio.to_thread(control.wait_until, lambda: held(now)["f.txt"] in (base + b"more\n", b"ONE\nmore\n"),
                                "the append stored in the new change")
        return views, shown, held(now)["f.txt"], base

    views, shown, held, base = asyncio.run(go())
    assert views == {"f.txt": True, "d/g.txt": True, "d/h.txt": False}
    assert shown == held == base + b"more\n"


# A directory's rule file that cannot be read (its read refused while the call decides) fails a
# call that makes an entry there with that error: decided without the rule, an ignored file would
# be sent to the service. Once the rule is read, the file is made here only, and never stored.
def test_a_file_made_where_the_ignore_rules_could_not_be_read_is_never_stored(devserver, make_repo):
    repo = make_repo({"b/d/.gitignore": "*.log\n", "b/d/keep.txt": "k\n"})
    control = devserver.control
    rules = control.files(ORG, repo)["b/d/.gitignore"][2]

    async def go():
        fs = await connect(devserver, repo)
        root = f"/{ORG}/{repo}"
        control.fault("GetBlob", status=9, times=1000, message="injected refusal",
                      match=control.of_repo(ORG, repo, blob_oid={"value": rules}))
        with pytest.raises(OSError, match="injected refusal"):
            await fs.write(f"{root}/b/d/x.log", b"one\n")
        control.clear_faults()
        await fs.write(f"{root}/b/d/x.log", b"two\n")
        await fs.write(f"{root}/b/d/y.txt", b"y\n")
        assert await fs.read(f"{root}/b/d/x.log") == b"two\n"
        await asyncio.to_thread(control.wait_until, lambda: stored(devserver, repo).get("b/d/y.txt") == b"y\n",
                                "the file beside it stored")
        return stored(devserver, repo)

    held = asyncio.run(go())
    assert "b/d/x.log" not in held
    assert held["b/d/y.txt"] == b"y\n"
