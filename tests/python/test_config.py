"""The configuration classes: constructors, every property (read, replace, refusals, delete), the
mounted-repositories forms, copies instead of shared objects, and the API key kept out of sight."""
import pytest

from _native import DiskCacheConfig, KivoConfig, RepoConfig


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Str(str):
    pass


def gen():
    yield RepoConfig("a")


def repo(**kw):
    return RepoConfig("r", **kw)


def disk(**kw):
    return DiskCacheConfig("/cache", **kw)


def kivo(**kw):
    return KivoConfig("acme", "key-1", [], **kw)


# The constructor of each class with one field given the value v (positionally when the field is
# positional), so that the constructor and the setter are checked with the same values.
MAKE = {
    ("RepoConfig", "name"): lambda v: RepoConfig(v),
    ("RepoConfig", "bookmark"): lambda v: RepoConfig("r", bookmark=v),
    ("RepoConfig", "change_id"): lambda v: RepoConfig("r", change_id=v),
    ("DiskCacheConfig", "path"): lambda v: DiskCacheConfig(v),
    ("DiskCacheConfig", "max_size_bytes"): lambda v: DiskCacheConfig("/cache", max_size_bytes=v),
    ("KivoConfig", "org"): lambda v: KivoConfig(v, "key-1", []),
    ("KivoConfig", "api_key"): lambda v: KivoConfig("acme", v, []),
    ("KivoConfig", "repos"): lambda v: KivoConfig("acme", "key-1", v),
    ("KivoConfig", "mounted_repos"): lambda v: kivo(mounted_repos=v),
    ("KivoConfig", "disk_cache"): lambda v: kivo(disk_cache=v),
    ("KivoConfig", "api_base_url"): lambda v: kivo(api_base_url=v),
    ("KivoConfig", "vcs_url"): lambda v: kivo(vcs_url=v),
    ("KivoConfig", "mode"): lambda v: kivo(mode=v),
}

# (class, property, what a fresh object reads, a value to store, what it then reads)
GOOD = [
    ("RepoConfig", "name", "r", "other", "other"),
    ("RepoConfig", "name", "r", Str("sub"), "sub"),
    ("RepoConfig", "name", "r", "", ""),
    ("RepoConfig", "bookmark", None, "main", "main"),
    ("RepoConfig", "bookmark", None, None, None),
    ("RepoConfig", "change_id", None, "not-parsed-here", "not-parsed-here"),
    ("DiskCacheConfig", "path", "/cache", "/other \u00e9", "/other \u00e9"),
    ("DiskCacheConfig", "max_size_bytes", None, 0, 0),
    ("DiskCacheConfig", "max_size_bytes", None, 2**64 - 1, 2**64 - 1),
    ("DiskCacheConfig", "max_size_bytes", None, Index(7), 7),
    ("DiskCacheConfig", "max_size_bytes", None, True, 1),
    ("DiskCacheConfig", "max_size_bytes", None, None, None),
    ("KivoConfig", "org", "acme", "other", "other"),
    ("KivoConfig", "api_key", "key-1", "key-2", "key-2"),
    ("KivoConfig", "repos", [], [], []),
    ("KivoConfig", "mounted_repos", None, "all", "all"),
    ("KivoConfig", "mounted_repos", None, None, None),
    ("KivoConfig", "mounted_repos", None, ["a", "a"], ["a", "a"]),
    ("KivoConfig", "mounted_repos", None, [], []),
    ("KivoConfig", "mounted_repos", None, ("b", Str("a")), ["b", "a"]),
    ("KivoConfig", "disk_cache", None, None, None),
    ("KivoConfig", "api_base_url", None, "http://h/v1", "http://h/v1"),
    ("KivoConfig", "vcs_url", None, "http://h:1", "http://h:1"),
    ("KivoConfig", "mode", None, "anything", "anything"),
]

TEXT_REFUSED = "'int' object is not an instance of 'str'"
NOT_A_NAME_LIST = "mounted_repos must be list[str] or the literal string 'all'"

# (class, property, refused value, exception class, exact message; None: the interpreter's own
# message, checked only to carry no prefix)
BAD = [
    ("RepoConfig", "name", 1, TypeError, "argument 'name': " + TEXT_REFUSED),
    ("RepoConfig", "name", None, TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    ("RepoConfig", "bookmark", b"main", TypeError, "argument 'bookmark': 'bytes' object is not an instance of 'str'"),
    ("RepoConfig", "change_id", 1, TypeError, "argument 'change_id': " + TEXT_REFUSED),
    ("DiskCacheConfig", "path", 1, TypeError, "argument 'path': " + TEXT_REFUSED),
    ("DiskCacheConfig", "max_size_bytes", 1.5, TypeError,
     "argument 'max_size_bytes': 'float' object cannot be interpreted as an integer"),
    ("DiskCacheConfig", "max_size_bytes", "5", TypeError,
     "argument 'max_size_bytes': 'str' object cannot be interpreted as an integer"),
    ("DiskCacheConfig", "max_size_bytes", -1, OverflowError, None),
    ("DiskCacheConfig", "max_size_bytes", 2**64, OverflowError, None),
    ("DiskCacheConfig", "max_size_bytes", Index(-1), OverflowError, None),
    ("KivoConfig", "org", 1, TypeError, "argument 'org': " + TEXT_REFUSED),
    ("KivoConfig", "api_key", 1, TypeError, "argument 'api_key': " + TEXT_REFUSED),
    ("KivoConfig", "api_key", "\ud800", UnicodeEncodeError, None),
    ("KivoConfig", "repos", "abc", TypeError, "argument 'repos': Can't extract `str` to `Vec`"),
    ("KivoConfig", "repos", Str("abc"), TypeError, "argument 'repos': Can't extract `str` to `Vec`"),
    ("KivoConfig", "repos", [1], TypeError, "argument 'repos': 'int' object is not an instance of 'RepoConfig'"),
    ("KivoConfig", "repos", [RepoConfig("a"), None], TypeError,
     "argument 'repos': 'None' is not an instance of 'RepoConfig'"),
    ("KivoConfig", "repos", {RepoConfig("a")}, TypeError,
     "argument 'repos': 'set' object is not an instance of 'Sequence'"),
    ("KivoConfig", "repos", gen(), TypeError, "argument 'repos': 'generator' object is not an instance of 'Sequence'"),
    ("KivoConfig", "repos", {}, TypeError, "argument 'repos': 'dict' object is not an instance of 'Sequence'"),
    ("KivoConfig", "repos", None, TypeError, "argument 'repos': 'None' is not an instance of 'Sequence'"),
    ("KivoConfig", "mounted_repos", "a", ValueError,
     "mounted_repos string must be 'all'; got 'a'. To mount a single named repo, pass ['a'] instead."),
    ("KivoConfig", "mounted_repos", "ALL", ValueError,
     "mounted_repos string must be 'all'; got 'ALL'. To mount a single named repo, pass ['ALL'] instead."),
    ("KivoConfig", "mounted_repos", "", ValueError,
     "mounted_repos string must be 'all'; got ''. To mount a single named repo, pass [''] instead."),
    ("KivoConfig", "mounted_repos", 5, ValueError, NOT_A_NAME_LIST),
    ("KivoConfig", "mounted_repos", ["a", 1], ValueError, NOT_A_NAME_LIST),
    ("KivoConfig", "mounted_repos", ["\ud800"], ValueError, NOT_A_NAME_LIST),
    ("KivoConfig", "mounted_repos", {"a"}, ValueError, NOT_A_NAME_LIST),
    ("KivoConfig", "mounted_repos", b"all", ValueError, NOT_A_NAME_LIST),
    ("KivoConfig", "mounted_repos", "\ud800", UnicodeEncodeError, None),
    ("KivoConfig", "disk_cache", 1, TypeError,
     "argument 'disk_cache': 'int' object is not an instance of 'DiskCacheConfig'"),
    ("KivoConfig", "disk_cache", RepoConfig("a"), TypeError,
     "argument 'disk_cache': 'RepoConfig' object is not an instance of 'DiskCacheConfig'"),
    ("KivoConfig", "api_base_url", 1, TypeError, "argument 'api_base_url': " + TEXT_REFUSED),
    ("KivoConfig", "vcs_url", 1, TypeError, "argument 'vcs_url': " + TEXT_REFUSED),
    ("KivoConfig", "mode", 1, TypeError, "argument 'mode': " + TEXT_REFUSED),
]


def fresh(cls):
    return {"RepoConfig": repo, "DiskCacheConfig": disk, "KivoConfig": kivo}[cls]()


@pytest.mark.parametrize("cls, prop, initial, value, read", GOOD)
def test_a_property_reads_what_was_stored_by_the_setter_and_the_constructor(cls, prop, initial, value, read):
    obj = fresh(cls)
    assert getattr(obj, prop) == initial
    setattr(obj, prop, value)
    assert getattr(obj, prop) == read
    assert type(getattr(obj, prop)) is type(read)
    assert getattr(MAKE[cls, prop](value), prop) == read


def check_refusal(info, exc, message):
    assert type(info.value) is exc
    if message is None:
        assert not str(info.value).startswith("argument")
    else:
        assert str(info.value) == message


@pytest.mark.parametrize("cls, prop, value, exc, message", BAD)
def test_a_refused_value_raises_the_same_error_from_the_setter_and_the_constructor_and_changes_nothing(
        cls, prop, value, exc, message):
    obj = fresh(cls)
    before = getattr(obj, prop)
    with pytest.raises(exc) as info:
        setattr(obj, prop, value)
    check_refusal(info, exc, message)
    assert getattr(obj, prop) == before
    if hasattr(value, "__next__"):
        value = gen()  # the generator may have been consumed
    with pytest.raises(exc) as info:
        MAKE[cls, prop](value)
    check_refusal(info, exc, message)


@pytest.mark.parametrize("cls, prop", sorted(MAKE))
def test_no_property_can_be_deleted(cls, prop):
    obj = fresh(cls)
    before = getattr(obj, prop)
    with pytest.raises(AttributeError) as info:
        delattr(obj, prop)
    assert str(info.value) == "property has no deleter"
    assert getattr(obj, prop) == before


def test_properties_stand_in_table_order_with_their_documentation():
    def props(cls):
        return [(n, v.__doc__) for n, v in vars(cls).items() if not n.startswith("__")]

    assert props(RepoConfig) == [
        ("name", None),
        ("bookmark", "Create a new change from the tip of this bookmark. Mutually exclusive\nwith `change_id`. If "
                     "neither is set, defaults to the repo's default\nbookmark."),
        ("change_id", "Create a new change from an existing change's current commit\n(reverse-hex-encoded "
                      "`ChangeId`). Mutually exclusive with `bookmark`."),
    ]
    assert props(DiskCacheConfig) == [("path", None), ("max_size_bytes", None)]
    assert props(KivoConfig) == [
        ("org", None), ("api_key", None), ("repos", None),
        ("mounted_repos", "`None`/`\"all\"` mounts every repo the API key can see. A list restricts\nthe mount; "
                          "per-repo `rev` overrides outside the list are silently ignored."),
        ("disk_cache", None), ("api_base_url", None), ("vcs_url", None),
        ("mode", "Access mode: `\"ro\"` (read-only, writes return EROFS) or `\"rw\"`\n(default, full read-write)."),
    ]


def test_a_minimal_kivo_config_reads_empty_and_none():
    config = KivoConfig("acme", "key-1", [])
    assert (config.org, config.api_key, config.repos) == ("acme", "key-1", [])
    assert [config.mounted_repos, config.disk_cache, config.api_base_url, config.vcs_url, config.mode] == [None] * 5


def test_the_constructors_take_every_argument_by_keyword_and_explicit_none_as_absent():
    d = DiskCacheConfig(path="/c", max_size_bytes=None)
    assert (d.path, d.max_size_bytes) == ("/c", None)
    r = RepoConfig(name="r", bookmark="b", change_id="c")  # both are kept; connect refuses the pair
    assert (r.name, r.bookmark, r.change_id) == ("r", "b", "c")
    k = KivoConfig(org="o", api_key="k", repos=(r,), mounted_repos=None, disk_cache=d, api_base_url=None,
                   vcs_url="v", mode="ro")
    assert ([x.name for x in k.repos], k.disk_cache.path, k.vcs_url, k.mode) == (["r"], "/c", "v", "ro")


CONSTRUCTOR_REFUSED = [
    (lambda: RepoConfig(), "RepoConfig.__new__() missing 1 required positional argument: 'name'"),
    (lambda: RepoConfig("a", "b"), "RepoConfig.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: RepoConfig("a", rev="b"), "RepoConfig.__new__() got an unexpected keyword argument 'rev'"),
    (lambda: DiskCacheConfig("/c", path="/d"), "DiskCacheConfig.__new__() got multiple values for argument 'path'"),
    (lambda: KivoConfig("o"), "KivoConfig.__new__() missing 2 required positional arguments: 'api_key' and 'repos'"),
]


@pytest.mark.parametrize("call, message", CONSTRUCTOR_REFUSED)
def test_constructor_arguments_are_bound_before_conversion(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_the_constructor_reports_the_first_bad_argument_in_signature_order():
    with pytest.raises(TypeError, match="^argument 'api_key'"):
        KivoConfig("o", 1, "abc", mode=2)
    with pytest.raises(TypeError, match="^argument 'repos'"):
        KivoConfig("o", "k", "abc", mounted_repos=5, mode=2)
    with pytest.raises(ValueError, match="^mounted_repos must"):
        KivoConfig("o", "k", [], mounted_repos=5, disk_cache=1)


def test_a_kivo_config_holds_copies_of_what_it_was_given():
    r = RepoConfig("a", bookmark="main")
    d = DiskCacheConfig("/c", max_size_bytes=5)
    names = ["x"]
    config = KivoConfig("acme", "k", [r], disk_cache=d, mounted_repos=names)
    r.name, r.bookmark, d.path = "changed", None, "/changed"
    names.append("y")
    listed = config.repos
    listed[0].name = "changed too"
    listed.append(RepoConfig("b"))
    config.mounted_repos.append("z")
    config.disk_cache.max_size_bytes = 9
    assert [(x.name, x.bookmark, x.change_id) for x in config.repos] == [("a", "main", None)]
    assert (config.disk_cache.path, config.disk_cache.max_size_bytes) == ("/c", 5)
    assert config.mounted_repos == ["x"]
    assert config.repos[0] is not config.repos[0]
    assert config.disk_cache is not config.disk_cache


def test_an_error_raised_while_iterating_the_repositories_passes_unchanged_unless_it_is_a_plain_type_error():
    class Boom(list):
        def __init__(self, exc):
            super().__init__()
            self.exc = exc

        def __iter__(self):
            raise self.exc

    class SubTypeError(TypeError):
        pass

    with pytest.raises(KeyError):
        KivoConfig("o", "k", Boom(KeyError("k")))
    with pytest.raises(SubTypeError) as info:
        KivoConfig("o", "k", Boom(SubTypeError("sub")))
    assert str(info.value) == "sub"
    with pytest.raises(TypeError) as info:
        KivoConfig("o", "k", Boom(TypeError("plain")))
    assert str(info.value) == "argument 'repos': plain"


def test_the_api_key_is_shown_only_by_its_getter():
    key = "sk-very-secret-0123456789"
    config = KivoConfig("acme", key, [RepoConfig("a")], disk_cache=DiskCacheConfig("/c"))
    assert config.api_key == key
    assert key not in repr(config) and key not in str(config)
    for bad in (lambda: setattr(config, "api_key", 5), lambda: setattr(config, "repos", "x"),
                lambda: setattr(config, "mounted_repos", key[:3])):
        with pytest.raises(Exception) as info:
            bad()
        assert key not in str(info.value)
    assert not hasattr(config, "__dict__")
    with pytest.raises(AttributeError):
        config.extra = 1

