"""The set-up of `make demo` and `make devserver` against that of `make test`: the first two install
Debian packages only and build only the module and the local service; the Python packages the tests
use go into the user's environment only for the targets that run them."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEST_PACKAGES = {"pytest>=7", "pytest-asyncio>=0.21", "pytest-xdist>=3.2", "scikit-build-core>=0.10",
                 "grpcio>=1.50", "grpcio-tools>=1.50", "hypothesis>=6", "mypy>=1.16"}


@pytest.fixture
def stubs(tmp_path):
    """A dpkg-query that finds every package installed, and a Python that has no package and records
    what it is asked to do."""
    calls = tmp_path / "python-calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nprintf 'install ok installed'\n")
    (bin_dir / "python").write_text(f"#!/bin/sh\necho \"$*\" >> {calls}\n"
                                    "[ \"$1\" = -c ] && exit 1\nexit 0\n")
    for stub in bin_dir.iterdir():
        stub.chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "PYTHON": str(bin_dir / "python")}
    return env, calls


def setup(env, *args):
    return subprocess.run([str(ROOT / "scripts" / "setup.sh"), *args], env=env, capture_output=True, text=True,
                          timeout=60)


def test_the_build_set_up_leaves_the_python_environment_alone(stubs):
    env, calls = stubs
    done = setup(env, "build")
    assert done.returncode == 0, done.stderr
    assert not calls.exists(), calls.read_text()


def test_the_test_set_up_installs_what_the_tests_import(stubs):
    env, calls = stubs
    done = setup(env, "test")
    assert done.returncode == 0, done.stderr
    installs = [line.split() for line in calls.read_text().splitlines() if line.startswith("-m pip install")]
    assert len(installs) == 1
    assert {word for word in installs[0] if not word.startswith("-") and word not in ("pip", "install")} \
        == TEST_PACKAGES
    assert setup(env, "everything").returncode == 2


@pytest.mark.parametrize("target, python_packages, built", [
    ("demo", False, "--target _native kivo-devserver"),
    ("devserver", False, "--target kivo-devserver"),
    ("build", False, None),
    ("test", True, None),
])
def test_each_make_target_sets_up_and_builds_what_it_needs(target, python_packages, built):
    dry = subprocess.run(["make", "-n", "-C", str(ROOT), target, "BUILD=build-never-made"], capture_output=True,
                         text=True, timeout=60)
    assert dry.returncode == 0, dry.stderr
    setups = [line.split()[-1] for line in dry.stdout.splitlines() if "scripts/setup.sh" in line]
    assert set(setups) == ({"build", "test"} if python_packages else {"build"}), setups
    builds = [line for line in dry.stdout.splitlines() if line.startswith("cmake --build")]
    if built is None:
        assert all("--target" not in line for line in builds), builds
    else:
        assert builds and all(line.endswith(built) for line in builds), builds
        assert not [line for line in builds if "grep" in line], "each compiled file is shown"
