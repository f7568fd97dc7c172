"""Binding and converting method arguments: the binder's messages, each conversion's accepted values
and refusals, and the order of the checks made by the call itself."""
import array
import asyncio
import math
import os
import pathlib

import pytest
import kivo_test_hooks as hooks

import _native

FS = _native._NativeKivoFileSystem


def gen():
    yield 104


NumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
NumpyBool2 = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: False})


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Str(str):
    pass


class Dict(dict):
    pass


class TypeErrorSubclass(TypeError):
    pass


class BadSequence(list):
    def __iter__(self):
        raise TypeErrorSubclass("iteration refused")


# (call on the filesystem object, exception class, message)
REFUSED = [
    (lambda fs: fs.read(1), TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.read(None), TypeError, "argument 'path': 'None' is not an instance of 'str'"),
    (lambda fs: fs.read(b"/a"), TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
    (lambda fs: fs.read(pathlib.PurePosixPath("/a")), TypeError,
     "argument 'path': 'PurePosixPath' object is not an instance of 'str'"),
    (lambda fs: fs.read("/a", "/b"), TypeError,
     "_NativeKivoFileSystem.read() takes 1 positional arguments but 2 were given"),
    (lambda fs: fs.read("/a", path="/b"), TypeError,
     "_NativeKivoFileSystem.read() got multiple values for argument 'path'"),
    (lambda fs: fs.read(paht="/a"), TypeError, "_NativeKivoFileSystem.read() got an unexpected keyword argument 'paht'"),
    (lambda fs: fs.read(), TypeError, "_NativeKivoFileSystem.read() missing 1 required positional argument: 'path'"),
    (lambda fs: fs.utimes("/a"), TypeError,
     "_NativeKivoFileSystem.utimes() missing 2 required positional arguments: 'atime_ms' and 'mtime_ms'"),
    (lambda fs: fs.utimes(), TypeError,
     "_NativeKivoFileSystem.utimes() missing 3 required positional arguments: 'path', 'atime_ms', and 'mtime_ms'"),
    (lambda fs: fs.mkdir("/a", True), TypeError,
     "_NativeKivoFileSystem.mkdir() takes 1 positional arguments but 2 were given"),
    (lambda fs: fs.mkdir("/a", recursive=1), TypeError, "argument 'recursive': 'int' object is not an instance of 'bool'"),
    (lambda fs: fs.rm("/a", force=0), TypeError, "argument 'force': 'int' object is not an instance of 'bool'"),
    (lambda fs: fs.cp("/a", 2), TypeError, "argument 'dest': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.list_changes("r", limit=None), TypeError,
     "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
    (lambda fs: fs.list_changes("r", limit=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda fs: fs.chmod("/a", -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda fs: fs.chmod("/a", 2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda fs: fs.chmod("/a", 2**64), OverflowError, "Python int too large to convert to C long"),
    (lambda fs: fs.chmod("/a", 4.0), TypeError, "argument 'mode': 'float' object cannot be interpreted as an integer"),
    (lambda fs: fs.write("/a", "hi"), TypeError, "argument 'content': Can't extract `str` to `Vec`"),
    (lambda fs: fs.write("/a", [104, 256]), OverflowError, "out of range integral type conversion attempted"),
    (lambda fs: fs.write("/a", [104, "i"]), TypeError,
     "argument 'content': 'str' object cannot be interpreted as an integer"),
    (lambda fs: fs.write("/a", gen()), TypeError, "argument 'content': 'generator' object is not an instance of 'Sequence'"),
    (lambda fs: fs.append("/a", {1: 2}), TypeError, "argument 'content': 'dict' object is not an instance of 'Sequence'"),
    (lambda fs: fs.append("/a", 5), TypeError, "argument 'content': 'int' object is not an instance of 'Sequence'"),
    (lambda fs: fs.write("/a", BadSequence([1])), TypeErrorSubclass, "iteration refused"),
    (lambda fs: fs.utimes("/a", math.nan, 0.0), ValueError,
     "invalid atime_ms NaN: cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda fs: fs.utimes("/a", 0.0, -math.inf), ValueError,
     "invalid mtime_ms -inf: cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda fs: fs.utimes("/a", math.nan, math.nan), ValueError,
     "invalid atime_ms NaN: cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda fs: fs.utimes("/a", 1e22, 0.0), ValueError,
     "invalid atime_ms 1" + "0" * 22 + ": cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda fs: fs.utimes("/a", 2e25, 0.0), ValueError,
     "invalid atime_ms 2" + "0" * 25 + ": cannot convert float seconds to Duration: value is either too big or NaN"),
    (lambda fs: fs.utimes("/a", "now", 0.0), TypeError, "argument 'atime_ms': must be real number, not str"),
    (lambda fs: fs.utimes("/a", 0.0, None), TypeError, "argument 'mtime_ms': must be real number, not NoneType"),
    (lambda fs: fs.new_change("r", bookmark=3), TypeError, "argument 'bookmark': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.bash(env=[("A", "B")]), TypeError, "argument 'env': 'list' object is not an instance of 'dict'"),
    (lambda fs: fs.bash(env=os.environ), TypeError, "argument 'env': '_Environ' object is not an instance of 'dict'"),
    (lambda fs: fs.bash(env={"A": 1}), TypeError, "argument 'env': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.bash(cwd=b"/"), TypeError, "argument 'cwd': 'bytes' object is not an instance of 'str'"),
    (lambda fs: fs.bash(timeout_ms=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda fs: fs.bash("x"), TypeError, "_NativeKivoFileSystem.bash() takes 0 positional arguments but 1 was given"),
    (lambda fs: FS.read(object(), "/a"), TypeError, "'object' object is not an instance of '_NativeKivoFileSystem'"),
    (lambda fs: _native.Bash.exec(fs, "true"), TypeError, "'_NativeKivoFileSystem' object is not an instance of 'Bash'"),
    (lambda fs: FS.connect(None), TypeError, "argument 'config': 'None' is not an instance of 'KivoConfig'"),
    (lambda fs: FS.connect(fs), TypeError,
     "argument 'config': '_NativeKivoFileSystem' object is not an instance of 'KivoConfig'"),
    (lambda fs: FS.connect(), TypeError, "_NativeKivoFileSystem.connect() missing 1 required positional argument: 'config'"),
    (lambda fs: FS.read(), TypeError, "unbound method _NativeKivoFileSystem.read() needs an argument"),
]


# Calls with several bad arguments: binding comes first, then the object, then each conversion
# in parameter order, then the method's own checks; the first refusal is the one raised.
# (call on the filesystem object, exception class, message)
FIRST_REFUSAL = [
    (lambda fs: fs.utimes(1, "now", None), TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.utimes("/a", "now", None), TypeError, "argument 'atime_ms': must be real number, not str"),
    (lambda fs: fs.utimes("/a", math.nan, "now"), TypeError, "argument 'mtime_ms': must be real number, not str"),
    (lambda fs: fs.rm(1, recursive=1, force=0), TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.rm("/a", force=0, recursive=1), TypeError,
     "argument 'recursive': 'int' object is not an instance of 'bool'"),
    (lambda fs: fs.cp("/a", 2, recursive=1), TypeError, "argument 'dest': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.new_change("r", change_id=4, bookmark=3), TypeError,
     "argument 'bookmark': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.list_changes(1, limit=None), TypeError, "argument 'repo': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.bash(timeout_ms=-1, cwd=1, env=[1]), TypeError,
     "argument 'env': 'list' object is not an instance of 'dict'"),
    (lambda fs: fs.bash(timeout_ms=-1, cwd=1), TypeError, "argument 'cwd': 'int' object is not an instance of 'str'"),
    (lambda fs: fs.read(1, paht=2), TypeError, "_NativeKivoFileSystem.read() got an unexpected keyword argument 'paht'"),
    (lambda fs: FS.utimes(object(), 1, "now", None), TypeError,
     "'object' object is not an instance of '_NativeKivoFileSystem'"),
]


@pytest.mark.parametrize("call, exc, message", REFUSED + FIRST_REFUSAL)
def test_the_call_itself_refuses_bad_arguments(fs, call, exc, message):
    with pytest.raises(exc) as info:
        call(fs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_a_lone_surrogate_raises_the_interpreters_encode_error_without_the_prefix(fs):
    with pytest.raises(UnicodeEncodeError) as info:
        fs.read("/\ud800")
    assert not str(info.value).startswith("argument")


def test_the_prefixed_type_error_keeps_the_first_errors_cause(fs):
    class Cause(Exception):
        pass

    class Refusing:
        def __index__(self):
            try:
                raise Cause("why")
            except Cause as c:
                raise TypeError("no integer here") from c

    with pytest.raises(TypeError) as info:
        fs.chmod("/a", Refusing())
    assert str(info.value) == "argument 'mode': no integer here"
    assert type(info.value.__cause__) is Cause


def test_argument_errors_come_before_the_check_for_a_running_loop(fs):
    with pytest.raises(TypeError, match="^argument 'path'"):
        fs.read(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        fs.read("/a")
    with pytest.raises(ValueError, match="^invalid atime_ms"):
        fs.utimes("/a", math.inf, 0.0)


@pytest.mark.asyncio
async def test_a_call_with_good_arguments_returns_a_future_of_the_running_loop(fs):
    fut = fs.mkdir("/a", recursive=None)
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    with pytest.raises(OSError):
        await fut  # the path filesystem is not part of this build yet


# (kind, value, converted)
ACCEPTED = [
    ("text", "/a/\u00e9", "/a/\u00e9".encode()),
    ("text", Str("/s"), b"/s"),
    ("absent-flag", None, False),
    ("flag", None, False),
    ("flag", True, True),
    ("flag", False, False),
    ("flag", NumpyBool(), True),
    ("flag", NumpyBool2(), False),
    ("u32", 0o644, 420),
    ("u32", True, 1),
    ("u32", Index(7), 7),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u64", 0, 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", Index(50), 50),
    ("content", b"hi", b"hi"),
    ("content", bytearray(b"hi"), b"hi"),
    ("content", memoryview(b"hi"), b"hi"),
    ("content", [104, 105], b"hi"),
    ("content", (104, 105), b"hi"),
    ("content", array.array("B", [104, 105]), b"hi"),
    ("content", range(104, 106), b"hi"),
    ("content", [], b""),
    ("env", Dict(b="2", a="1"), [("b", "2"), ("a", "1")]),
]


@pytest.mark.parametrize("kind, value, converted", ACCEPTED)
def test_accepted_values_convert(kind, value, converted):
    assert hooks.convert(kind, value) == converted


# epoch milliseconds -> (seconds, nanoseconds)
EPOCH = [
    (0.0, (0, 0)),
    (-0.0, (0, 0)),
    (1500.0, (1, 500_000_000)),
    (-1.5, (-1, 998_500_000)),
    (-1000, (-1, 0)),
    (0.0000001, (0, 0)),
    (0.9765625, (0, 976_562)),
    (2.9296875, (0, 2_929_688)),
    (Index(3), (0, 3_000_000)),
    (-(2.0**63) * 1000, (-(2**63), 0)),
]


@pytest.mark.parametrize("ms, time", EPOCH)
def test_epoch_milliseconds_round_to_the_nearest_nanosecond_ties_to_even(ms, time):
    assert hooks.convert("epoch", ms) == time


# The value is shown as its shortest decimal, written out in full.
@pytest.mark.parametrize("ms, shown", [(2.0**63 * 1000, "9223372036854776000000"),
                                       (-(2.0**64) * 1000, "-18446744073709552000000")])
def test_epoch_times_beyond_signed_64_bit_seconds_are_refused(ms, shown):
    with pytest.raises(ValueError) as info:
        hooks.convert("epoch", ms)
    assert str(info.value) == (f"invalid atime_ms {shown}: cannot convert float seconds to Duration: "
                               "value is either too big or NaN")


CHANGE_ID = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkzz"

# (bookmark, change_id, message of the ValueError raised by the call itself)
REVISION_REFUSED = [
    (None, None, "specify either bookmark or change_id"),
    ("main", CHANGE_ID, "bookmark and change_id are mutually exclusive"),
    ("main", "not an id", "bookmark and change_id are mutually exclusive"),
    ("", "", "bookmark and change_id are mutually exclusive"),
    (None, "abc", "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"),
    (None, "", "invalid reverse-hex change ID '': expected 16 bytes, got 0"),
    (None, CHANGE_ID[:31], f"invalid reverse-hex change ID '{CHANGE_ID[:31]}': expected 16 bytes, got 15"),
    (None, CHANGE_ID + "k", f"invalid reverse-hex change ID '{CHANGE_ID}k': expected 16 bytes, got 16"),
    (None, "a" + CHANGE_ID[1:], f"invalid reverse-hex change ID 'a{CHANGE_ID[1:]}': invalid character: a"),
    (None, CHANGE_ID[:-1] + "0", f"invalid reverse-hex change ID '{CHANGE_ID[:-1]}0': invalid character: 0"),
    (None, CHANGE_ID.upper(), f"invalid reverse-hex change ID '{CHANGE_ID.upper()}': invalid character: K"),
]


@pytest.mark.parametrize("method", ["new_change", "edit_change"])
@pytest.mark.parametrize("bookmark, change_id, message", REVISION_REFUSED)
def test_switches_refuse_a_bad_revision_before_making_an_awaitable(fs, method, bookmark, change_id, message):
    kwargs = {k: v for k, v in (("bookmark", bookmark), ("change_id", change_id)) if v is not None}
    with pytest.raises(ValueError) as info:
        getattr(fs, method)("r", **kwargs)  # no running loop: a Future would have raised RuntimeError
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["new_change", "edit_change"])
@pytest.mark.parametrize("kwargs", [{"bookmark": "main"}, {"bookmark": ""}, {"change_id": CHANGE_ID},
                                    {"bookmark": None, "change_id": CHANGE_ID}])
async def test_switches_accept_exactly_one_revision(fs, method, kwargs):
    fut = getattr(fs, method)("r", **kwargs)
    assert isinstance(fut, asyncio.Future)
    fut.cancel()
