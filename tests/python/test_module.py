"""The module as Python sees it: attributes and __all__, the classes' names, flags and
documentation, the method tables with their text signatures, and import-time behaviour."""
import atexit
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _native
from conftest import sanitizer_env

CLASSES = ["RepoConfig", "DiskCacheConfig", "KivoConfig", "FsStat", "ChangeInfo", "_NativeKivoFileSystem", "Bash",
           "ExecResult"]


def test_all_lists_the_function_then_the_classes_in_order_and_nothing_else_is_public():
    assert _native.__all__ == ["_uninstall_crash_handler", *CLASSES]
    assert _native.__doc__ == ""
    public = {n for n in dir(_native) if not n.startswith("__")}
    assert public == set(_native.__all__)


# class, documentation, text signature (None: no constructor)
CLASS_DOCS = [
    ("RepoConfig", "", "(name, *, bookmark=None, change_id=None)"),
    ("DiskCacheConfig", "", "(path, *, max_size_bytes=None)"),
    ("KivoConfig", "", "(org, api_key, repos, *, mounted_repos=None, disk_cache=None, api_base_url=None, vcs_url=None, "
                       "mode=None)"),
    ("FsStat", "Stat result returned from `KivoFileSystem.stat` / `.lstat`.", None),
    ("ChangeInfo", "A single entry from `fs.changes.list()`: a change ID paired with\nthe commit OID it currently points "
                   "to. change_id is reverse-hex-encoded, commit_oid is hex-encoded.", None),
    ("_NativeKivoFileSystem", "", None),
]


@pytest.mark.parametrize("name, doc, signature", CLASS_DOCS)
def test_class_names_documentation_and_signatures(name, doc, signature):
    cls = getattr(_native, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature


def test_the_bash_and_exec_result_documentation():
    assert "serialised" in _native.Bash.__doc__ and "\n" not in _native.Bash.__doc__
    assert "bytes" in _native.ExecResult.__doc__ and "capped" in _native.ExecResult.__doc__
    assert _native.FsStat.mtime_ms.__doc__ == "Last modification time as epoch milliseconds."


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_can_be_subclassed(name):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (getattr(_native, name),), {})


@pytest.mark.parametrize("name", ["FsStat", "ChangeInfo", "ExecResult", "Bash", "_NativeKivoFileSystem"])
def test_classes_without_a_constructor_cannot_be_called(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(_native, name)()


def test_result_classes_have_their_attributes_in_order():
    assert [n for n in vars(_native.FsStat) if not n.startswith("__")] == [
        "is_file", "is_directory", "is_symbolic_link", "mode", "size", "mtime_ms"]
    assert [n for n in vars(_native.ChangeInfo) if not n.startswith("__")] == ["change_id", "commit_oid"]
    assert {n for n in vars(_native.ExecResult) if not n.startswith("__")} == {"stdout", "stderr", "exit_code"}


FS_METHODS = [
    ("connect", "(config)", None),
    ("read", "($self, path)", "Read file contents as raw bytes."),
    ("write", "($self, path, content)", "Write raw bytes, creating or truncating."),
    ("append", "($self, path, content)", "Append raw bytes to an existing file."),
    ("exists", "($self, path)", "Check if a path exists. Never raises \u2014 missing paths return `False`."),
    ("stat", "($self, path)", "Return filesystem metadata, following symlinks."),
    ("lstat", "($self, path)", "Return filesystem metadata without following symlinks."),
    ("readdir", "($self, path)", "List directory contents as basenames."),
    ("realpath", "($self, path)", "Resolve the canonical absolute path, following all symlinks."),
    ("readlink", "($self, path)", "Read the target of a symbolic link."),
    ("resolve_path", "($self, base, path)", "Resolve a path against a base path."),
    ("mkdir", "($self, path, *, recursive=None)",
     "Create a directory. `recursive=True` tolerates existing dirs and creates parents."),
    ("rm", "($self, path, *, recursive=None, force=None)",
     "Remove a file or directory. `recursive=True` for non-empty dirs; `force=True` silences `FileNotFoundError`."),
    ("cp", "($self, src, dest, *, recursive=None)",
     "Copy a file or directory. `recursive=True` required for directories."),
    ("mv", "($self, src, dest)", "Move (rename) a file or directory."),
    ("chmod", "($self, path, mode)", "Change file/directory permission bits."),
    ("symlink", "($self, target, link)", "Create a symbolic link at `link` pointing to `target`."),
    ("utimes", "($self, path, atime_ms, mtime_ms)",
     "Set the access and modification times of a path in epoch milliseconds."),
    ("new_change", "($self, repo, *, bookmark=None, change_id=None)",
     "Create a new change on a revision and switch to it. Exactly one of\n"
     "`bookmark` or `change_id` must be set. Returns the new change's reverse-hex ID."),
    ("edit_change", "($self, repo, *, bookmark=None, change_id=None)",
     "Switch to the specified revision. Exactly one of `bookmark` or\n`change_id` must be set."),
    ("list_changes", "($self, repo, *, limit=50)",
     "List changes reachable from the current checkout, newest first.\n`limit=0` removes the cap."),
    ("current_change", "($self, repo)", "Return the current checkout's change ID and commit OID."),
    ("create_bookmark", "($self, repo, name)", "Create a bookmark at the repo's current checkout without switching to it."),
    ("list_bookmarks", "($self, repo)", "List all bookmark names for a repo."),
    ("bash", "($self, *, env=None, cwd=None, timeout_ms=None)", None),
]


def test_the_filesystem_method_table_in_order():
    names = [n for n, v in vars(_native._NativeKivoFileSystem).items() if not n.startswith("__")]
    assert names == [m for m, _, _ in FS_METHODS]


@pytest.mark.parametrize("name, signature, doc", FS_METHODS)
def test_filesystem_methods_carry_their_text_signature_and_description(name, signature, doc):
    method = getattr(_native._NativeKivoFileSystem, name)
    assert method.__text_signature__ == signature
    assert method.__qualname__ == f"_NativeKivoFileSystem.{name}"
    if name == "bash":
        assert method.__doc__.startswith("Build a `Bash` interpreter that executes against this filesystem's\nKivoVfs.")
        assert "\n\n" in method.__doc__ and method.__doc__.endswith("(30s timeout, 10K commands).")
    else:
        assert method.__doc__ == doc
    inspect.signature(method)  # parses


def test_connect_is_static_and_exec_is_the_only_bash_method():
    assert isinstance(inspect.getattr_static(_native._NativeKivoFileSystem, "connect"), staticmethod)
    assert [n for n in vars(_native.Bash) if not n.startswith("__")] == ["exec"]
    assert _native.Bash.exec.__text_signature__ == "($self, commands)"
    assert _native.Bash.exec.__doc__ == "Execute a bash script against the mounted KivoVfs."


def test_uninstall_crash_handler_has_an_empty_signature_and_returns_none():
    fn = _native._uninstall_crash_handler
    assert fn.__text_signature__ == "()"
    assert fn.__doc__ is None
    # Uninstalling in this test process is harmless: nothing here relies on the handler.
    assert fn() is None
    assert fn() is None


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**sanitizer_env(), "PYTHONPATH": ":".join(sys.path)}, timeout=60)


def test_import_registers_one_atexit_call_and_a_second_import_one_more_without_reinstalling():
    r = run_python("""
        import atexit, ctypes, sys
        before = atexit._ncallbacks()
        import _native
        first = atexit._ncallbacks()
        _native._uninstall_crash_handler()
        del sys.modules["_native"]
        import _native as again
        print(first - before, atexit._ncallbacks() - first, again is not _native, flush=True)
        ctypes.string_at(0)   # no handler any more: the platform's own course
    """)
    assert r.stdout.split() == ["1", "1", "True"]
    assert "Fatal crash" not in r.stderr
    assert r.returncode == -11


def test_import_in_a_sub_interpreter_is_refused():
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        pytest.skip("no sub-interpreter module in this Python")
    here = os.path.dirname(_native.__file__)
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading in subinterpreters"):
            interpreters.run_string(interp, f"import sys; sys.path.insert(0, {here!r}); import _native")
    finally:
        interpreters.destroy(interp)
