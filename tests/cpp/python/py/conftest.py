"""Runs inside test_python's embedded interpreter, where `kivo_test_hooks` exists."""
import pytest

hooks = pytest.importorskip("kivo_test_hooks")


@pytest.fixture
def fs():
    """A _NativeKivoFileSystem without an engine: its methods bind and convert arguments."""
    return hooks.make_filesystem()


@pytest.fixture(autouse=True)
def gates_of_one_test():
    """Each test holds its works at gates of its own: after it, every gate is opened for good and
    its works let go (a test that fails may leave some held), and the next test that names a gate
    gets a new, closed one. So no permit and no work of one test reaches another."""
    yield
    assert hooks.retire_gates() >= 0, "works still held at a gate opened for good"
