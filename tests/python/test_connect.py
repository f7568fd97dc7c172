"""connect against the local service: what it accepts and refuses, that it sends nothing to the service,
that it works on a snapshot of the configuration, and the local directories of a disk cache."""
import asyncio
import os
import uuid

import pytest

from _native import DiskCacheConfig, KivoConfig, RepoConfig, _NativeKivoFileSystem as FS

CHANGE_ID = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkzz"


@pytest.fixture
def repo(devserver):
    """A fresh repository of "acme" with two bookmarks; its name, and its changes as the service holds them."""
    name = "t-" + uuid.uuid4().hex[:8]
    devserver.control.add_repo("acme", {
        "name": name, "default_bookmark": "main",
        "commits": [{"id": "c1", "message": "one", "files": {"a.txt": "a\n"}},
                    {"id": "c2", "parents": ["c1"], "message": "two", "files": {"b.txt": "b\n"}}],
        "bookmarks": {"main": "c1", "feature": "c2"},
    })
    return name


def config(server, repos, **kw):
    kw.setdefault("api_base_url", server.rest)
    kw.setdefault("vcs_url", server.grpc_url)
    return KivoConfig("acme", server.api_key, repos, **kw)


def run(coro):
    return asyncio.run(coro)


async def connect(cfg):
    return await FS.connect(cfg)


# keyword settings of a configuration that connect accepts (the repository list comes from `repos`)
ACCEPTED = [
    {},
    {"mode": "rw"},
    {"mode": "ro"},
    {"mounted_repos": "all"},
    {"mounted_repos": []},
    {"mounted_repos": ["x", "x"]},
    {"api_base_url": "http://127.0.0.1:1/v1/v1"},
    {"api_base_url": "/v1"},
    {"vcs_url": "http://127.0.0.1:1"},
]


@pytest.mark.parametrize("settings", ACCEPTED)
def test_connect_yields_a_filesystem_without_a_request_to_the_service(devserver, repo, settings):
    repos = [RepoConfig(repo, bookmark="feature"), RepoConfig(repo, change_id=CHANGE_ID), RepoConfig("unknown")]
    fs = run(connect(config(devserver, repos, **settings)))
    assert type(fs) is FS
    assert devserver.control.calls_about("acme", repo) == []


# (repositories, mode) -> the ValueError that awaiting connect raises
REFUSED = [
    ([RepoConfig("r", bookmark="main", change_id=CHANGE_ID)], None, "bookmark and change_id are mutually exclusive"),
    ([RepoConfig("r", bookmark="main", change_id="bad")], "RW", "bookmark and change_id are mutually exclusive"),
    ([RepoConfig("r", change_id="abc")], None, "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"),
    ([RepoConfig("r", change_id="a" + CHANGE_ID[1:])], None,
     f"invalid reverse-hex change ID 'a{CHANGE_ID[1:]}': invalid character: a"),
    ([RepoConfig("ok"), RepoConfig("r", change_id="abc"), RepoConfig("s", bookmark="b", change_id="c")], None,
     "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"),
    ([], "RW", "invalid access mode 'RW', expected 'ro' or 'rw'"),
    ([], "read-only", "invalid access mode 'read-only', expected 'ro' or 'rw'"),
    ([], "", "invalid access mode '', expected 'ro' or 'rw'"),
    ([], " ro", "invalid access mode ' ro', expected 'ro' or 'rw'"),
]


@pytest.mark.parametrize("repos, mode, message", REFUSED)
def test_connect_refuses_bad_settings_when_awaited(devserver, repos, mode, message):
    async def body():
        fut = FS.connect(config(devserver, repos, mode=mode))  # the call itself accepts the object
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(ValueError) as info:
            await fut
        assert type(info.value) is ValueError
        assert str(info.value) == message

    run(body())
    assert devserver.control.calls_about("acme", None) == []


def test_connect_works_on_the_configuration_as_it_was_when_called(devserver):
    async def body():
        cfg = config(devserver, [], mode="RW")
        refused = FS.connect(cfg)
        cfg.mode = "ro"
        accepted = FS.connect(cfg)
        cfg.mode = "bad"
        cfg.repos = [RepoConfig("r", change_id="abc")]
        with pytest.raises(ValueError, match="^invalid access mode 'RW'"):
            await refused
        assert type(await accepted) is FS

    run(body())


def test_every_connect_builds_its_own_filesystem(devserver):
    async def body():
        cfg = config(devserver, [])
        return await asyncio.gather(FS.connect(cfg), FS.connect(cfg))

    first, second = run(body())
    assert first is not second


def test_an_engine_start_failure_is_raised_as_os_error(devserver, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(OSError) as info:
        run(connect(config(devserver, [], disk_cache=DiskCacheConfig(str(blocker / "cache")))))
    assert type(info.value) is not ValueError
    assert "system error: " in str(info.value)


def local_files(path):
    return {os.path.relpath(os.path.join(d, f), path) for d, _, files in os.walk(path) for f in files}


@pytest.mark.parametrize("size", [None, 0, 1 << 30])
def test_a_disk_cache_directory_holds_the_engines_local_directories(devserver, tmp_path, size):
    cache = tmp_path / "cache"
    fs = run(connect(config(devserver, [], disk_cache=DiskCacheConfig(str(cache), max_size_bytes=size))))
    assert (cache / "ephemeral").is_dir() and (cache / "wal").is_dir()
    assert any(f.startswith("wal" + os.sep) for f in local_files(cache))
    del fs


def test_a_second_connect_with_the_same_disk_cache_path_works_beside_the_first(devserver, tmp_path):
    cache = tmp_path / "cache"
    cfg = config(devserver, [], disk_cache=DiskCacheConfig(str(cache)))
    first = run(connect(cfg))
    files_of_first = local_files(cache)
    second = run(connect(cfg))
    assert type(second) is FS and second is not first
    files_of_both = local_files(cache)
    assert files_of_first <= files_of_both  # nothing of the first engine was wiped
    assert len(files_of_both) > len(files_of_first)  # the second has chunk files of its own
    del second
    assert files_of_first <= local_files(cache)


def connect_with_disk_cache(server, cache, size=1 << 30):
    return run(connect(config(server, [], disk_cache=DiskCacheConfig(str(cache), max_size_bytes=size))))


@pytest.mark.parametrize("spoil, reason", [
    (lambda root: os.chown(root, 54321, 54321), "is owned by uid 54321, not by this user"),
    (lambda root: os.chmod(root, 0o770), "is writable by group or others (mode 0770)"),
    (lambda root: os.chmod(root, 0o777), "is writable by group or others (mode 0777)"),
], ids=["another user's", "group-writable", "world-writable"])
def test_a_disk_cache_directory_others_could_redirect_is_refused_naming_it(devserver, tmp_path, spoil, reason):
    cache = tmp_path / "cache"
    cache.mkdir()
    spoil(cache)
    for size in (None, 1 << 30):
        with pytest.raises(OSError) as info:
            connect_with_disk_cache(devserver, cache, size)
        assert f"disk cache directory refused: {cache} {reason}" in str(info.value)
    assert os.listdir(cache) == []


VICTIM_FILE = "region-0000000000000000.dat"


def make_victim(tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / VICTIM_FILE).write_bytes(b"the victim's own bytes")
    return victim


def victim_untouched(victim):
    return os.listdir(victim) == [VICTIM_FILE] and (victim / VICTIM_FILE).read_bytes() == b"the victim's own bytes"


@pytest.mark.parametrize("planted", ["trees", "blobs", "conflicts", "wal", "ephemeral",
                                     "blobs/lock", "wal/heap.lock", "ephemeral/heap_chunks/heap.lock",
                                     "trees/" + VICTIM_FILE])
def test_a_link_planted_in_the_disk_cache_is_not_followed(devserver, tmp_path, planted):
    victim = make_victim(tmp_path)
    cache = tmp_path / "cache"
    (cache / planted).parent.mkdir(parents=True, mode=0o700)
    os.symlink(victim if "/" not in planted else victim / VICTIM_FILE, cache / planted)
    fs = connect_with_disk_cache(devserver, cache)
    assert victim_untouched(victim)
    assert not os.path.islink(cache / planted)
    for sub in ("trees", "blobs", "conflicts", "wal", "ephemeral"):
        assert (cache / sub).is_dir() and not (cache / sub).is_symlink(), sub
    del fs
