"""pytest set-up: import `_native` from the CMake build tree (KIVO_BUILD_DIR, default ./build), and run the
local version-control service for the session (fixtures `devserver_session` and `devserver`)."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD_DIR))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kivo_devserver import DevServer  # noqa: E402

# What a sanitizer run (make sanitize-python) sets for every process: tests that start Python with an
# environment of their own keep these.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def sanitizer_env() -> dict:
    return {name: os.environ[name] for name in SANITIZER_ENV if name in os.environ}


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: the soak test (make test runs it short, make soak long)")


@pytest.fixture(scope="session")
def devserver_session():
    """One kivo-devserver for the whole session: tests/fixtures/devserver/basic.json, page size 2,
    chunk size 4, on free loopback ports. Stopped at the end of the session."""
    server = DevServer.start()
    yield server
    server.stop()


@pytest.fixture
def devserver(devserver_session):
    """The session's kivo-devserver with its controls cleared and its store reloaded from the fixture."""
    devserver_session.control.reset(store=True)
    yield devserver_session
