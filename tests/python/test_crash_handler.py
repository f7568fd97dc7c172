"""The crash handler in a real interpreter: what a fatal fault prints, how the process ends, and
that uninstalling gives the previous handler (here Python's faulthandler) back."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import sanitizer_env

BANNER = b"\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n"


def crash(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=120,
                          env={**sanitizer_env(), "PYTHONPATH": ":".join(sys.path), "NO_COLOR": "1", **env})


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


# glibc's heap check aborting on a double free: seven frees fill the size's thread cache, so the two
# frees of the eighth chunk meet the fast bin's check.
HEAP_ABORT = """
    import ctypes
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    chunks = [libc.malloc(24) for _ in range(9)]
    for chunk in chunks[:7]:
        libc.free(chunk)
    libc.free(chunks[7])
    libc.free(chunks[7])
"""


@pytest.mark.parametrize("code, banner", [
    ("import os, _native\nos.abort()", True),
    pytest.param("import _native\n" + textwrap.dedent(HEAP_ABORT), True,
                 marks=pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                          reason="ASan's allocator reports the double free itself")),
    ("import os, threading, _native\nt = threading.Thread(target=os.abort)\nt.start()\nt.join()", True),
    # atexit runs its hooks last registered first: this one runs before the module's detaches the handler
    ("import atexit, os, _native\natexit.register(os.abort)", True),
    # ... and this one after it, as does everything later in the exit (finalisation, C++ destructors,
    # threads still running): those aborts end the process without the banner
    ("import atexit, os\natexit.register(os.abort)\nimport _native", False),
], ids=["os.abort", "heap-check", "other-thread", "exit-hook-before-detach", "exit-hook-after-detach"])
def test_an_abort_is_reported_until_the_exit_hook_detaches_the_handler(code, banner):
    r = crash(code)
    before, found, trace = r.stderr.partition(BANNER)
    assert bool(found) == banner, r.stderr[:400]
    if banner:
        assert before in (b"", b"double free or corruption (fasttop)\n")  # glibc's own line comes first
        assert trace.startswith(b"Backtrace (most recent call first):\n")
    else:
        assert b"Fatal crash" not in r.stderr
    assert r.returncode == -signal.SIGABRT
