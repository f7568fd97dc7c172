"""Runs inside test_python's embedded interpreter, where `kivo_test_hooks` exists."""
import pytest

hooks = pytest.importorskip("kivo_test_hooks")


@pytest.fixture
def fs():
    """A _NativeKivoFileSystem without an engine: its methods bind and convert arguments."""
    return hooks.make_filesystem()


@pytest.fixture(autouse=True)
def no_work_left_held():
    """A test that fails with works still waiting at the shared gate lets them go, so that they do
    not take the permits of the tests after it."""
    yield
    c = hooks.counters()
    held = c["started"] - c["finished"] - c["dropped"]
    if held > 0:
        hooks.release_and_wait(held)
