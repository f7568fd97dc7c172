"""The crash handler in a real interpreter: what a fatal fault prints, how the process ends, and
that uninstalling gives the previous handler (here Python's faulthandler) back."""
import signal
import subprocess
import sys
import textwrap

BANNER = b"\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n"


def crash(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=120,
                          env={"PYTHONPATH": ":".join(sys.path), "NO_COLOR": "1", **env})


def test_a_segmentation_fault_prints_the_banner_then_a_backtrace_and_dies_of_sigsegv():
    r = crash("""
        import ctypes, _native
        ctypes.string_at(0)
    """)
    assert len(BANNER) == 40
    assert r.stderr.startswith(BANNER)
    trace = r.stderr[len(BANNER):].decode(errors="replace")
    assert trace.startswith("Backtrace (most recent call first):\n")
    assert "_PyEval_EvalFrameDefault" in trace  # frames are named
    assert r.returncode == -signal.SIGSEGV


def test_the_fault_goes_on_to_faulthandler_installed_before_the_import():
    r = crash("""
        import ctypes, faulthandler
        faulthandler.enable()
        import _native
        ctypes.string_at(0)
    """)
    assert r.stderr.startswith(BANNER)
    assert b"Fatal Python error: Segmentation fault" in r.stderr
    assert r.returncode == -signal.SIGSEGV


def test_uninstall_is_idempotent_and_gives_the_previous_handler_back():
    r = crash("""
        import ctypes, faulthandler
        faulthandler.enable()
        import _native
        assert _native._uninstall_crash_handler() is None
        assert _native._uninstall_crash_handler() is None
        ctypes.string_at(0)
    """)
    assert b"Fatal crash" not in r.stderr
    assert b"Fatal Python error: Segmentation fault" in r.stderr
    assert r.returncode == -signal.SIGSEGV


def test_an_abort_is_reported_and_ends_with_sigabrt():
    r = crash("""
        import os, _native
        os.abort()
    """)
    assert r.stderr.startswith(BANNER)
    assert r.returncode == -signal.SIGABRT
