"""The path methods of a connected filesystem against the local service: what each yields, the
exception each raises (class and whole message), and what a call leaves behind."""
import asyncio
import errno
import re
import uuid

import pytest

from _native import FsStat, KivoConfig, _NativeKivoFileSystem as FS
from kivo_devserver import blob_fields

ORG = "acme"

# A small repository: a plain and an executable file, nested directories, links to a file, to a
# directory, to nothing, a pair of links pointing at each other, and a file in conflict.
FILES = {
    "a.txt": "alpha\n",
    "bin/run": {"content": "#!/bin/sh\n", "mode": "100755"},
    "dir/b.txt": "beta",
    "dir/sub/c.txt": "gamma",
    "link": {"symlink": "a.txt"},
    "dlink": {"symlink": "dir"},
    "dangling": {"symlink": "missing"},
    "loop1": {"symlink": "loop2"},
    "loop2": {"symlink": "loop1"},
}
CONFLICT = {"path": "c.txt", "adds": ["side 1\n", "side 2\n"], "removes": ["base\n"]}


@pytest.fixture
def repo(devserver):
    name = "fs-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": FILES, "conflicts": [CONFLICT]}],
        "bookmarks": {"main": "c1"},
    })
    return name


def connect(server, mounted=None):
    kw = {} if mounted is None else {"mounted_repos": mounted}
    config = KivoConfig(ORG, server.api_key, [], api_base_url=server.rest, vcs_url=server.grpc_url, **kw)

    async def go():
        return await FS.connect(config)

    return asyncio.run(go())


class Raises:
    def __init__(self, cls, message):
        self.cls, self.message = cls, message

    def __repr__(self):
        return f"Raises({self.cls.__name__}, {self.message!r})"


def stat(kind, mode=None, size=None):
    """An FsStat as the attributes the table checks (mode and size only when given)."""
    want = {"is_file": kind == "file", "is_directory": kind == "dir", "is_symbolic_link": kind == "link"}
    if mode is not None:
        want["mode"] = mode
    if size is not None:
        want["size"] = size
    return want


def shown(value):
    if isinstance(value, FsStat):
        return {k: getattr(value, k) for k in ("is_file", "is_directory", "is_symbolic_link", "mode", "size",
                                               "mtime_ms")}
    return value


async def outcome(fs, method, args, kwargs):
    try:
        return shown(await getattr(fs, method)(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the table says which
        return Raises(type(e), str(e))


def matches(got, want):
    if isinstance(want, Raises):
        # "{ino}" in a message stands for an inode number, which the engine's own texts show.
        pattern = re.escape(want.message).replace(re.escape("{ino}"), r"\d+")
        return isinstance(got, Raises) and got.cls is want.cls and re.fullmatch(pattern, got.message) is not None
    if isinstance(want, dict):
        return isinstance(got, dict) and all(got.get(k) == v for k, v in want.items())
    return type(got) is type(want) and got == want


def call(method, *args, **kwargs):
    return (method, args, kwargs)


def fill(value, root):
    if isinstance(value, str):
        return value.replace("{r}", root)
    if isinstance(value, tuple):
        return tuple(fill(v, root) for v in value)
    if isinstance(value, dict):
        return {k: fill(v, root) for k, v in value.items()}
    if isinstance(value, Raises):
        return Raises(value.cls, fill(value.message, root))
    return value


UNMOUNTED = Raises(FileNotFoundError,
                   "repo 'acme/elsewhere' is not mounted; run `kivo repo open elsewhere --org acme` to mount")
NF = FileNotFoundError

# id, the call, what it yields, calls checked afterwards with what they yield. Paths use {r}, the
# repository's root ("/acme/<name>").
CASES = [
    # read
    ("read-file", call("read", "{r}/a.txt"), b"alpha\n", []),
    ("read-through-link", call("read", "{r}/link"), b"alpha\n", []),
    ("read-through-dir-link", call("read", "{r}/dlink/sub/c.txt"), b"gamma", []),
    ("read-missing", call("read", "{r}/nope"), Raises(NF, "path not found: {r}/nope"), []),
    ("read-dir", call("read", "{r}/dir"), Raises(IsADirectoryError, "path is a directory: {r}/dir"), []),
    ("read-relative", call("read", "a/b"), Raises(ValueError, "invalid argument: path must be absolute, got 'a/b'"),
     []),
    ("read-loop", call("read", "{r}/loop1"), Raises(OSError, "symlink loop resolving {r}/loop1"), []),
    ("read-unmounted", call("read", "/acme/elsewhere/x"), UNMOUNTED, []),
    # exists: never raises
    ("exists-root", call("exists", "/"), True, []),
    ("exists-file", call("exists", "{r}/dir/b.txt"), True, []),
    ("exists-missing", call("exists", "{r}/nope"), False, []),
    ("exists-dangling", call("exists", "{r}/dangling"), False, []),
    ("exists-relative", call("exists", "a/b"), False, []),
    ("exists-empty", call("exists", ""), False, []),
    ("exists-loop", call("exists", "{r}/loop1"), False, []),
    ("exists-unmounted", call("exists", "/acme/elsewhere/x"), False, []),
    # stat and lstat
    ("stat-file", call("stat", "{r}/a.txt"), stat("file", 0o644, 6), []),
    ("stat-exec", call("stat", "{r}/bin/run"), stat("file", 0o755, 10), []),
    ("stat-dir", call("stat", "{r}/dir"), stat("dir", 0o755), []),
    ("stat-follows-link", call("stat", "{r}/link"), stat("file", 0o644, 6), []),
    ("lstat-link", call("lstat", "{r}/link"), stat("link", None, 5), []),
    ("lstat-file", call("lstat", "{r}/a.txt"), stat("file", 0o644, 6), []),
    ("stat-dangling", call("stat", "{r}/dangling"), Raises(NF, "path not found: {r}/missing/"), []),
    ("lstat-dangling", call("lstat", "{r}/dangling"), stat("link", None, 7), []),
    ("stat-missing", call("stat", "{r}/nope"), Raises(NF, "path not found: {r}/nope"), []),
    # readdir
    ("readdir-dir", call("readdir", "{r}/dir"), ["b.txt", "sub"], []),
    ("readdir-through-link", call("readdir", "{r}/dlink"), ["b.txt", "sub"], []),
    ("readdir-file", call("readdir", "{r}/a.txt"), Raises(NotADirectoryError, "path is not a directory: {r}/a.txt"),
     []),
    ("readdir-missing", call("readdir", "{r}/nope"), Raises(NF, "path not found: {r}/nope"), []),
    # realpath and readlink
    ("realpath-link", call("realpath", "{r}/dlink/sub/../b.txt"), "{r}/dir/b.txt", []),
    ("realpath-dots", call("realpath", "{r}/dir/./sub/.."), "{r}/dir", []),
    ("readlink-link", call("readlink", "{r}/link"), "a.txt", []),
    ("readlink-dangling", call("readlink", "{r}/dangling"), "missing", []),
    ("readlink-file", call("readlink", "{r}/a.txt"), Raises(ValueError, "invalid argument: not a symlink"), []),
    # mkdir
    ("mkdir-one", call("mkdir", "{r}/new"), (), [(call("stat", "{r}/new"), stat("dir", 0o755))]),
    ("mkdir-missing-parent", call("mkdir", "{r}/x/y"), Raises(NF, "path not found: {r}/x"), []),
    ("mkdir-existing", call("mkdir", "{r}/dir"), Raises(FileExistsError, "path already exists: {r}/dir"), []),
    ("mkdir-recursive", call("mkdir", "{r}/x/y/z", recursive=True), (),
     [(call("readdir", "{r}/x/y"), ["z"])]),
    ("mkdir-recursive-existing", call("mkdir", "{r}/dir", recursive=True), (), []),
    ("mkdir-recursive-none-is-false", call("mkdir", "{r}/x/y", recursive=None),
     Raises(NF, "path not found: {r}/x"), []),
    # rm
    ("rm-dir-without-recursive", call("rm", "{r}/dir"), Raises(IsADirectoryError, "path is a directory: {r}/dir"),
     [(call("exists", "{r}/dir/b.txt"), True)]),
    ("rm-missing", call("rm", "{r}/nope"), Raises(NF, "path not found: {r}/nope"), []),
    ("rm-missing-force", call("rm", "{r}/nope/deeper", force=True), (), []),
    ("rm-unmounted-force", call("rm", "/acme/elsewhere/x", force=True), UNMOUNTED, []),
    ("rm-file", call("rm", "{r}/a.txt"), (),
     [(call("exists", "{r}/a.txt"), False), (call("readdir", "{r}/dir"), ["b.txt", "sub"])]),
    ("rm-dir-link-keeps-target", call("rm", "{r}/dlink"), (),
     [(call("exists", "{r}/dlink"), False), (call("readdir", "{r}/dir"), ["b.txt", "sub"])]),
    ("rm-recursive", call("rm", "{r}/dir", recursive=True), (),
     [(call("exists", "{r}/dir"), False), (call("exists", "{r}/dir/sub/c.txt"), False)]),
    # cp
    ("cp-dir-without-recursive", call("cp", "{r}/dir", "{r}/copy"),
     Raises(IsADirectoryError, "path is a directory: {r}/dir"), [(call("exists", "{r}/copy"), False)]),
    ("cp-missing", call("cp", "{r}/nope", "{r}/copy"), Raises(NF, "path not found: {r}/nope"), []),
    ("symlink-too-long", call("symlink", "t" * 4097, "{r}/no/such/dir/l"), Raises(OSError, "name too long: 4097 > 4096"),
     []),
    ("symlink-longest", call("symlink", "t" * 4096, "{r}/long"), (), [(call("readlink", "{r}/long"), "t" * 4096)]),
    ("symlink-dangling", call("symlink", "../nowhere", "{r}/dir/l"), (),
     [(call("lstat", "{r}/dir/l"), stat("link", None, 10)), (call("exists", "{r}/dir/l"), False)]),
    ("utimes-missing", call("utimes", "{r}/nope", 0.0, 0.0), Raises(NF, "path not found: {r}/nope"), []),
    ("chmod-missing", call("chmod", "{r}/nope", 0o600), Raises(NF, "path not found: {r}/nope"), []),
    ("write-dir", call("write", "{r}/dir", b"x"), Raises(IsADirectoryError, "path is a directory: {r}/dir"), []),
    ("mv-missing-parent", call("mv", "{r}/nope/a", "{r}/b"), Raises(NF, "path not found: {r}/nope"), []),
    # what the engine refuses reads as the engine says it
    ("mv-onto-non-empty-dir", call("mv", "{r}/bin", "{r}/dir"), Raises(OSError, "'dir' in inode {ino} is not empty"),
     [(call("readdir", "{r}/bin"), ["run"])]),
    ("chmod-repo-root", call("chmod", "{r}", 0o700), Raises(NotImplementedError, "inode {ino} is not a repo child"), []),
    ("chmod-root", call("chmod", "/", 0o700), Raises(NotImplementedError, "inode 1 is not a repo child"), []),
    ("utimes-org", call("utimes", "/acme", 1.5e12, 1.6e12), Raises(NotImplementedError, "inode {ino} is not a repo child"),
     []),
    ("mkdir-at-root", call("mkdir", "/made-here"), Raises(NF, "inode 1 is outside any repo interior"),
     [(call("exists", "/made-here"), False)]),
]

# Calls that change the tree.
MUTATION_CASES = [
    ("write-new", call("write", "{r}/new.txt", b"hello"), (), [(call("read", "{r}/new.txt"), b"hello")]),
    ("write-creates-parents", call("write", "{r}/p/q/new.txt", bytearray(b"x")), (),
     [(call("stat", "{r}/p/q"), stat("dir", 0o755)), (call("read", "{r}/p/q/new.txt"), b"x")]),
    ("write-truncates", call("write", "{r}/a.txt", memoryview(b"ab")), (), [(call("read", "{r}/a.txt"), b"ab")]),
    ("write-empty", call("write", "{r}/a.txt", b""), (), [(call("stat", "{r}/a.txt"), stat("file", 0o644, 0))]),
    ("append-existing", call("append", "{r}/a.txt", b"more"), (), [(call("read", "{r}/a.txt"), b"alpha\nmore")]),
    ("append-creates", call("append", "{r}/fresh", b"x"), (), [(call("read", "{r}/fresh"), b"x")]),
    ("cp-file", call("cp", "{r}/a.txt", "{r}/dir/a2"), (), [(call("read", "{r}/dir/a2"), b"alpha\n")]),
    ("cp-file-recursive", call("cp", "{r}/a.txt", "{r}/a3", recursive=True), (),
     [(call("read", "{r}/a3"), b"alpha\n")]),
    ("cp-link-as-content", call("cp", "{r}/link", "{r}/copied"), (),
     [(call("lstat", "{r}/copied"), stat("file", 0o644, 6))]),
    ("cp-recursive", call("cp", "{r}/dir", "{r}/copy", recursive=True), (),
     [(call("read", "{r}/copy/sub/c.txt"), b"gamma")]),
    ("mv-file", call("mv", "{r}/a.txt", "{r}/dir/moved"), (),
     [(call("exists", "{r}/a.txt"), False), (call("read", "{r}/dir/moved"), b"alpha\n")]),
    ("chmod-exec", call("chmod", "{r}/a.txt", 0o755), (), [(call("stat", "{r}/a.txt"), stat("file", 0o755))]),
    ("chmod-through-link", call("chmod", "{r}/link", 0o755), (),
     [(call("stat", "{r}/a.txt"), stat("file", 0o755)), (call("lstat", "{r}/link"), stat("link", None))]),
    ("utimes-changes-nothing", call("utimes", "{r}/a.txt", 1.0, 2.0), (), []),
]


def run_rows(server, repo, request, want, after):
    fs = connect(server, mounted=[repo])
    root = f"/{ORG}/{repo}"

    async def go():
        method, args, kwargs = fill(request, root)
        got = await outcome(fs, method, args, kwargs)
        results = [got]
        for (m, a, k), _ in after:
            results.append(await outcome(fs, m, fill(a, root), fill(k, root)))
        return results

    results = asyncio.run(go())
    want = fill(want, root)
    assert matches(results[0], want), (results[0], want)
    for got, (_, then) in zip(results[1:], after):
        assert matches(got, fill(then, root)), (got, then)
    return fs, root


@pytest.mark.parametrize("case_id, request_, want, after", CASES, ids=[c[0] for c in CASES])
def test_method_yields_or_raises(devserver, repo, case_id, request_, want, after):
    run_rows(devserver, repo, request_, want, after)


@pytest.mark.parametrize("case_id, request_, want, after", MUTATION_CASES, ids=[c[0] for c in MUTATION_CASES])
def test_mutation_yields_or_raises(devserver, repo, case_id, request_, want, after):
    run_rows(devserver, repo, request_, want, after)


LONG = "n" * 10_000
# id, the call, the exception it raises: names no directory holds, refused before any call.
REFUSED_NAMES = [
    ("mkdir-nul", call("mkdir", "{r}/a\0b"), Raises(ValueError, "invalid argument: path contains a NUL byte")),
    ("mkdir-long", call("mkdir", "{r}/" + LONG), Raises(OSError, "name too long: 10000 > 255")),
    ("mkdir-256", call("mkdir", "{r}/" + "n" * 256), Raises(OSError, "name too long: 256 > 255")),
    ("mkdir-recursive-long", call("mkdir", "{r}/x/" + LONG + "/y", recursive=True),
     Raises(OSError, "name too long: 10000 > 255")),
    ("mkdir-long-then-dotdot", call("mkdir", "{r}/" + LONG + "/../x"), Raises(OSError, "name too long: 10000 > 255")),
    ("write-long", call("write", "{r}/" + LONG, b"x"), Raises(OSError, "name too long: 10000 > 255")),
    ("write-nul", call("write", "{r}/dir/n\0.txt", b"x"), Raises(ValueError, "invalid argument: path contains a NUL byte")),
    ("read-nul", call("read", "{r}/a.txt\0"), Raises(ValueError, "invalid argument: path contains a NUL byte")),
    ("symlink-long", call("symlink", "a.txt", "{r}/" + LONG), Raises(OSError, "name too long: 10000 > 255")),
    ("mv-long", call("mv", "{r}/a.txt", "{r}/dir/" + LONG), Raises(OSError, "name too long: 10000 > 255")),
    ("cp-nul", call("cp", "{r}/a.txt", "{r}/b\0"), Raises(ValueError, "invalid argument: path contains a NUL byte")),
]


@pytest.mark.parametrize("case_id, request_, want", REFUSED_NAMES, ids=[c[0] for c in REFUSED_NAMES])
def test_a_name_no_directory_holds_is_refused_before_any_call_or_change(devserver, repo, case_id, request_, want):
    fs = connect(devserver, mounted=[repo])
    root = f"/{ORG}/{repo}"

    async def go():
        before = await fs.readdir(root)
        seen = max(e["seq"] for e in devserver.control.log())
        method, args, kwargs = fill(request_, root)
        got = await outcome(fs, method, args, kwargs)
        return got, seen, before, await fs.readdir(root), await fs.exists(f"{root}/x")

    got, seen, before, after, made_x = asyncio.run(go())
    assert matches(got, want), (got, want)
    assert writes_since(devserver, repo, seen) == []
    assert after == before and not made_x


def writes_since(server, repo, seq):
    """The calls about `repo` after `seq` that would change something at the service."""
    return [e["method"] for e in server.control.calls_about(ORG, repo) if e["seq"] > seq and
            e["method"] in ("CreateChange", "ApplyOps", "SnapshotChange", "CreateBookmark")]


def test_a_name_of_255_bytes_is_a_name(devserver, repo):
    fs = connect(devserver, mounted=[repo])
    path = f"/{ORG}/{repo}/" + "n" * 255

    async def go():
        await fs.mkdir(path)
        return await fs.stat(path)

    assert asyncio.run(go()).is_directory


def test_conflicted_file_reads_as_its_conflict_text_and_stats_at_its_length(devserver, repo):
    fs = connect(devserver, mounted=[repo])

    async def go():
        return await fs.read(f"/{ORG}/{repo}/c.txt"), await fs.stat(f"/{ORG}/{repo}/c.txt")

    text, st = asyncio.run(go())
    assert b"side 1\n" in text and b"side 2\n" in text
    assert st.size == len(text) and st.is_file


def test_utimes_completes_and_leaves_the_modification_time(devserver, repo):
    fs = connect(devserver, mounted=[repo])
    path = f"/{ORG}/{repo}/a.txt"

    async def go():
        before = (await fs.stat(path)).mtime_ms
        done = await fs.utimes(path, 86_400_000.0, -1500.0)
        return before, done, (await fs.stat(path)).mtime_ms

    before, done, after = asyncio.run(go())
    assert done == () and after == before


# A removal of a mount point would empty what it then cannot remove: it is refused whole.
@pytest.mark.parametrize("path", ["{r}", "/acme", "/"])
def test_rm_of_a_mount_point_is_refused_before_anything_is_removed(devserver, repo, path):
    fs = connect(devserver, mounted=[repo])
    root = f"/{ORG}/{repo}"
    path = path.replace("{r}", root)
    stored = devserver.control.files(ORG, repo)

    async def go():
        with pytest.raises(OSError) as raised:
            await fs.rm(path, recursive=True, force=True)
        return raised.value, await fs.readdir(f"{root}/dir"), await fs.exists(f"{root}/a.txt")

    error, listing, kept = asyncio.run(go())
    assert (type(error), error.errno, str(error)) == (OSError, errno.EBUSY, f"cannot remove a mount point: {path}")
    assert (listing, kept) == (["b.txt", "sub"], True)
    assert devserver.control.calls_about(ORG, repo, "ApplyOps") == []
    assert devserver.control.files(ORG, repo) == stored


# Another writer of the same change removed the files first: this filesystem still lists them,
# and the service answers that it has no such path. Under `force` that is what was asked for.
def test_rm_with_force_takes_a_path_the_service_no_longer_has_as_removed(devserver, repo):
    mine, other = connect(devserver, mounted=[repo]), connect(devserver, mounted=[repo])
    root = f"/{ORG}/{repo}"

    async def go():
        change = await mine.new_change(repo, bookmark="main")
        await other.edit_change(repo, change_id=change)
        await other.rm(f"{root}/a.txt")
        await other.rm(f"{root}/dir/b.txt")
        assert await mine.exists(f"{root}/a.txt") and await mine.exists(f"{root}/dir/b.txt")
        with pytest.raises(OSError) as raised:
            await mine.rm(f"{root}/a.txt")
        assert "no such path" in str(raised.value)
        return await mine.rm(f"{root}/a.txt", force=True), await mine.rm(f"{root}/dir", recursive=True, force=True)

    assert asyncio.run(go()) == ((), ())
    assert not [p for p in devserver.control.files(ORG, repo) if p == "a.txt" or p.startswith("dir/")]


@pytest.fixture
def ignoring_repo(devserver):
    """A repository whose ignore rules keep *.log local, with stored files they match."""
    name = "ign-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "seed", "files": {
            ".gitignore": "*.log\n", "app.log": "stored log\n", "old.log": "old\n", "dir/keep.txt": "keep\n",
            "logs/a.log": "a\n"}}],
        "bookmarks": {"main": "c1"},
    })
    return name


# An ignored entry is local-only, stored or not: rm and mv of one act here only (on a read-only
# mount too, after a local write or without one), and the service keeps it where it was.
@pytest.mark.parametrize("mode", ["ro", "rw"])
def test_ignored_stored_files_are_removed_and_moved_here_only(devserver, ignoring_repo, mode):
    config = KivoConfig(ORG, devserver.api_key, [], api_base_url=devserver.rest, vcs_url=devserver.grpc_url,
                        mounted_repos=[ignoring_repo], mode=mode)
    root = f"/{ORG}/{ignoring_repo}"
    stored = devserver.control.files(ORG, ignoring_repo)

    async def go():
        fs = await FS.connect(config)
        await fs.write(f"{root}/app.log", b"written here\n")
        await fs.rm(f"{root}/app.log")
        await fs.mv(f"{root}/old.log", f"{root}/dir/moved.log")
        return (await fs.exists(f"{root}/app.log"), await fs.exists(f"{root}/old.log"),
                await fs.read(f"{root}/dir/moved.log"), sorted(await fs.readdir(root)),
                sorted(await fs.readdir(f"{root}/dir")))

    assert asyncio.run(go()) == (False, False, b"old\n", [".gitignore", "dir", "logs"], ["keep.txt", "moved.log"])
    assert devserver.control.calls_about(ORG, ignoring_repo, "ApplyOps") == []
    assert devserver.control.files(ORG, ignoring_repo) == stored


# A stored directory that holds only ignored files is empty as this filesystem shows it once they
# are removed here: a recursive removal removes it here too, and, as for each of its files alone,
# the service keeps it.
def test_a_directory_emptied_of_ignored_files_is_removed_here_only(devserver, ignoring_repo):
    fs = connect(devserver, mounted=[ignoring_repo])
    root = f"/{ORG}/{ignoring_repo}"
    stored = devserver.control.files(ORG, ignoring_repo)

    async def go():
        await fs.rm(f"{root}/logs", recursive=True)
        return await fs.exists(f"{root}/logs"), sorted(await fs.readdir(root))

    assert asyncio.run(go()) == (False, [".gitignore", "app.log", "dir", "old.log"])
    assert devserver.control.calls_about(ORG, ignoring_repo, "ApplyOps") == []
    assert devserver.control.files(ORG, ignoring_repo) == stored


# base, path -> the result, or the ValueError message
RESOLVE = [
    ("/a/b", "../c", "/a/c"),
    ("/a", "/x/./y", "/x/y"),
    ("/", "..", "/"),
    ("/a/", "b", "/a/b"),
    ("/a", "", "/a"),
    ("/a/b", "../../../..", "/"),
    ("/a//b/", "./c//", "/a/b/c"),
    ("ignored", "/abs", "/abs"),
    ("a", "b", ValueError("invalid argument: path must be absolute, got 'a/b'")),
    ("", "", ValueError("invalid argument: path must be absolute, got ''")),
    ("", "rel", ValueError("invalid argument: path must be absolute, got 'rel'")),
]


WRITE_CALLS = {"ApplyOps", "SnapshotChange", "GetChange", "GetCommit", "ListTree"}


@pytest.mark.parametrize("base, path, want", RESOLVE)
def test_resolve_path_joins_and_normalises_without_the_service(devserver, repo, base, path, want):
    fs = connect(devserver, mounted=[repo])
    if isinstance(want, ValueError):
        with pytest.raises(ValueError) as raised:
            fs.resolve_path(base, path)
        assert str(raised.value) == str(want)
    else:
        assert fs.resolve_path(base, path) == want
    # Nothing was asked of the service about this repository (an earlier test's engine may still be
    # storing its writes: those calls are not this filesystem's, which has written nothing).
    assert [call for call in devserver.control.calls_about(ORG, repo) if call["method"] not in WRITE_CALLS] == []


def test_a_str_as_content_is_refused_by_the_call(devserver, repo):
    fs = connect(devserver, mounted=[repo])

    async def go():
        for method in (fs.write, fs.append):
            with pytest.raises(TypeError, match="^argument 'content': "):
                method(f"/{ORG}/{repo}/a.txt", "text")

    asyncio.run(go())


DOCS = {
    "read": ("($self, path)", "Read file contents as raw bytes."),
    "write": ("($self, path, content)", "Write raw bytes, creating or truncating."),
    "append": ("($self, path, content)", "Append raw bytes to an existing file."),
    "exists": ("($self, path)", "Check if a path exists. Never raises \u2014 missing paths return `False`."),
    "stat": ("($self, path)", "Return filesystem metadata, following symlinks."),
    "lstat": ("($self, path)", "Return filesystem metadata without following symlinks."),
    "readdir": ("($self, path)", "List directory contents as basenames."),
    "realpath": ("($self, path)", "Resolve the canonical absolute path, following all symlinks."),
    "readlink": ("($self, path)", "Read the target of a symbolic link."),
    "resolve_path": ("($self, base, path)", "Resolve a path against a base path."),
    "mkdir": ("($self, path, *, recursive=None)",
              "Create a directory. `recursive=True` tolerates existing dirs and creates parents."),
    "rm": ("($self, path, *, recursive=None, force=None)",
           "Remove a file or directory. `recursive=True` for non-empty dirs; `force=True` silences "
           "`FileNotFoundError`."),
    "cp": ("($self, src, dest, *, recursive=None)",
           "Copy a file or directory. `recursive=True` required for directories."),
    "mv": ("($self, src, dest)", "Move (rename) a file or directory."),
    "chmod": ("($self, path, mode)", "Change file/directory permission bits."),
    "symlink": ("($self, target, link)", "Create a symbolic link at `link` pointing to `target`."),
    "utimes": ("($self, path, atime_ms, mtime_ms)",
               "Set the access and modification times of a path in epoch milliseconds."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_method_documents_its_signature_and_text(name):
    method = getattr(FS, name)
    assert method.__text_signature__ == DOCS[name][0]
    assert method.__doc__ == DOCS[name][1]


def test_the_work_keeps_the_engine_after_the_object_is_gone(devserver, repo):
    async def go():
        fs = await FS.connect(KivoConfig(ORG, devserver.api_key, [], api_base_url=devserver.rest,
                                         vcs_url=devserver.grpc_url))
        pending = fs.read(f"/{ORG}/{repo}/dir/sub/c.txt")
        del fs
        return await pending

    assert asyncio.run(go()) == b"gamma"


# A blob download is shared by every reader of the id (the cache's one fetch per key): when its
# last reader is cancelled, the download is cancelled too.
def test_cancelling_a_cold_read_stops_the_download(devserver):
    # The session's service streams blobs in 4-byte chunks: this one takes far longer to send
    # whole than the test waits, so a download that went on would still be running at the end.
    name = "big-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo(ORG, {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "big", "files": {"big.bin": "x" * (4 << 20)}}],
        "bookmarks": {"main": "c1"},
    })
    fs = connect(devserver, mounted=[name])
    control = devserver.control
    big = blob_fields(control.files(ORG, name)["big.bin"][2])

    async def go():
        assert await fs.exists(f"/{ORG}/{name}/big.bin")
        # Held at its start until the read is cancelled: the download cannot be over before.
        control.close_gate("GetBlob", match=control.of_repo(ORG, name, **big))
        try:
            reading = fs.read(f"/{ORG}/{name}/big.bin")
            assert await asyncio.to_thread(control.wait_held, "GetBlob", 1)
            reading.cancel()
            with pytest.raises(asyncio.CancelledError):
                await reading
        finally:
            control.open_gate("GetBlob")

    asyncio.run(go())

    def statuses():
        return [entry["status"] for entry in control.log("GetBlob") if entry["fields"]["blob_oid"] == big["blob_oid"]]

    control.wait_until(lambda: statuses() and all(status != -1 for status in statuses()), "the download never ended")
    assert all(status == 1 for status in statuses()), statuses()  # CANCELLED: the client went away
