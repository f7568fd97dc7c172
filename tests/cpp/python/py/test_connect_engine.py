"""What connect hands the engine, seen from the engine behind the filesystem object: the settings it
was built with, the starting revisions the service resolves, the REST address with its one "/v1",
and an API key that appears in no log."""
import asyncio
import json
import pathlib
import sys
import types
import uuid

import pytest
import kivo_test_hooks as hooks

from _native import DiskCacheConfig, KivoConfig, RepoConfig, _NativeKivoFileSystem as FS

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "python"))
from kivo_devserver import TEST_API_KEY, Control  # noqa: E402

CHANGE_ID = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkzz"


@pytest.fixture(scope="module")
def service():
    a = json.loads(hooks.service_addresses())
    return types.SimpleNamespace(rest=a["rest"], http=a["http"], grpc_url=a["grpc_url"],
                                 control=Control(a["control"], a["control_token"]))


@pytest.fixture
def repo(service):
    """A fresh repository of "acme": bookmarks main (c1) and feature (c2), each commit in its own change."""
    name = "t-" + uuid.uuid4().hex[:8]
    service.control.add_repo("acme", {
        "name": name, "default_bookmark": "main", "changes": {"one": "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
        "commits": [{"id": "c1", "change": "one", "message": "one", "files": {"a.txt": "a\n"}},
                    {"id": "c2", "parents": ["c1"], "message": "two", "files": {"b.txt": "b\n"}}],
        "bookmarks": {"main": "c1", "feature": "c2"},
    })
    return name


def connect(config):
    async def connected():
        return await FS.connect(config)

    return asyncio.run(connected())


def settings(**kw):
    return hooks.engine_settings(connect(KivoConfig("acme", "key-123", [], **kw)))


# (keyword settings, setting read back from the engine, its value)
SETTINGS = [
    ({}, "access_mode", "ReadWrite"),
    ({"mode": "rw"}, "access_mode", "ReadWrite"),
    ({"mode": "ro"}, "access_mode", "ReadOnly"),
    ({}, "disk_cache", ("Disabled",)),
    ({"api_base_url": "http://h:1/v1"}, "api_base_url", "http://h:1"),
    ({"api_base_url": "http://h:1"}, "api_base_url", "http://h:1"),
    ({"api_base_url": "http://h:1/v1/"}, "api_base_url", "http://h:1/v1/"),
    ({"api_base_url": "http://h:1/V1"}, "api_base_url", "http://h:1/V1"),
    ({"api_base_url": "http://h:1/v1/v1"}, "api_base_url", "http://h:1/v1"),
    ({"api_base_url": "/v1"}, "api_base_url", ""),
    ({"vcs_url": "http://h:2/v1"}, "vcs_url", "http://h:2/v1"),
]


@pytest.mark.parametrize("kw, setting, value", SETTINGS)
def test_the_engine_is_built_with_the_settings_of_the_configuration(kw, setting, value):
    assert settings(**kw)[setting] == value


@pytest.mark.parametrize("size, expected", [(None, "Auto"), (0, "Enabled"), (2**64 - 1, "Enabled")])
def test_a_disk_cache_with_a_size_is_enabled_at_that_size_and_without_one_sized_automatically(tmp_path, size,
                                                                                             expected):
    got = settings(disk_cache=DiskCacheConfig(str(tmp_path), max_size_bytes=size))["disk_cache"]
    assert got == ((expected, str(tmp_path)) if size is None else (expected, str(tmp_path), size))


@pytest.mark.parametrize("mounted, names", [(None, None), ("all", None), ([], None), (["b", "a", "b"], ["a", "b"])])
def test_the_mount_filter_is_the_set_of_listed_names_and_absent_for_none_all_and_an_empty_list(mounted, names):
    assert settings(mounted_repos=mounted)["orgs"][0]["mounted"] == names


def test_the_one_organisation_carries_the_repositories_with_their_revisions_in_order():
    repos = [RepoConfig("a"), RepoConfig("b", bookmark="main"), RepoConfig("a", change_id=CHANGE_ID),
             RepoConfig("c", bookmark="")]
    got = hooks.engine_settings(connect(KivoConfig("acme", "key-123", repos)))
    assert got["org"] == "acme"
    assert got["orgs"] == [{"name": "acme", "key_length": 7, "mounted": None, "repos": [
        ("a", None), ("b", ("bookmark", "main")), ("a", ("change", CHANGE_ID)), ("c", ("bookmark", ""))]}]


def commit(service, repo, rest, **revision):
    config = KivoConfig("acme", TEST_API_KEY, [RepoConfig(repo, **revision)], api_base_url=rest,
                        vcs_url=service.grpc_url)
    fs = connect(config)

    async def first_use():
        return await hooks.current_commit(fs, repo)

    return asyncio.run(first_use())


@pytest.mark.parametrize("rest", ["rest", "http"])
@pytest.mark.parametrize("revision, commit_of", [({}, "main"), ({"bookmark": "feature"}, "feature"),
                                                 ({"change_id": "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}, "main")])
def test_the_service_opens_the_repository_at_its_configured_revision(service, repo, rest, revision, commit_of):
    # the REST address given with its "/v1" (as the service publishes it) and without it reach the same API
    refs = service.control.repo("acme", repo)["refs"]
    assert commit(service, repo, getattr(service, rest), **revision) == refs["refs/heads/" + commit_of]["target"]


def test_a_wrong_api_key_connects_and_fails_at_first_use_without_showing_the_key(service, repo):
    key = "wrong-key-" + uuid.uuid4().hex
    fs = connect(KivoConfig("acme", key, [], api_base_url=service.rest, vcs_url=service.grpc_url))

    async def first_use():
        return await hooks.current_commit(fs, repo)

    with pytest.raises(OSError) as info:
        asyncio.run(first_use())
    assert type(info.value) is OSError
    assert "401" in str(info.value)  # the service's refusal, as the data layer words it
    assert key not in str(info.value)


def test_the_api_key_is_in_no_span_or_event(service, repo, tmp_path):
    good, bad = TEST_API_KEY + "", "wrong-key-" + uuid.uuid4().hex
    hooks.capture_start()
    try:
        for key in (good, bad):
            config = KivoConfig("acme", key, [RepoConfig(repo)], api_base_url=service.rest, vcs_url=service.grpc_url,
                                disk_cache=DiskCacheConfig(str(tmp_path)))
            fs = connect(config)

            async def first_use():
                return await hooks.current_commit(fs, repo)

            try:
                asyncio.run(first_use())
            except OSError:
                pass
        recorded = hooks.capture_text()
    finally:
        hooks.capture_stop()
    assert "KivoLL::current_commit_oid" in recorded  # the sink saw the work
    assert bad not in recorded and "Bearer " + bad not in recorded
    assert good not in recorded


def test_a_second_engine_on_a_disk_cache_path_in_use_warns_and_keeps_its_own_directories(tmp_path):
    config = KivoConfig("acme", "k", [], disk_cache=DiskCacheConfig(str(tmp_path)))
    first = connect(config)
    hooks.capture_start()
    try:
        second = connect(config)
        recorded = hooks.capture_text()
    finally:
        hooks.capture_stop()
    assert "in use by another heap; using a private one" in recorded
    assert hooks.engine_settings(first)["disk_cache"] == hooks.engine_settings(second)["disk_cache"]
