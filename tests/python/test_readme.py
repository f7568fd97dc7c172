"""The README's "Use from Python" section: its first program runs against the local service the way
the README tells a reader to run it, does what it says (lists, reads, writes, sees the write stored,
runs bash) and type-checks against the module's stub; its method table names every method."""
import os
import re
import subprocess
import sys

import pytest

import _native
from conftest import BUILD_DIR, ROOT
from kivo_devserver import DevServer

README = ROOT / "README.md"
MARKER = "<!-- tests/python/test_readme.py runs this program"
NOTE = b"stored by the first program\n"


def section(title):
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n### {title}\n")
    end = text.find("\n#", start + 1)
    return text[start:end if end >= 0 else None]


def first_program():
    text = README.read_text(encoding="utf-8")
    after = text[text.index(MARKER):]
    start = after.index("```python\n") + len("```python\n")
    return after[start:after.index("```\n", start)]


@pytest.fixture(scope="module")
def demo_service():
    # the fixture `make demo` serves: organisation "demo", key "demo-key"
    with DevServer.start(ROOT / "examples" / "fixture.json") as server:
        yield server


def test_the_first_program_runs_against_the_local_service_and_its_write_is_stored(demo_service, tmp_path):
    program = tmp_path / "first.py"
    program.write_text(first_program(), encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR), "KIVO_API_KEY": "demo-key",
           "KIVO_API_BASE_URL": demo_service.http, "KIVO_VCS_URL": demo_service.grpc_url}
    run = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout
    lines = out.splitlines()
    assert "'website'" in lines[0] and "'README.md'" in lines[1]
    assert "# Website" in out
    assert repr(NOTE) in out
    stored = re.search(r"^stored in change ([k-z]{32})$", out, re.M)
    assert stored, out
    # the service's own view of that change, not our client's
    assert demo_service.control.read_file("demo", "website", "NOTES.md", change=stored.group(1)) == NOTE
    assert lines[lines.index(stored.group(0)) + 1:] == ["exit status 0", "NOTES.md", "README.md", "docs", "latest",
                                                        "scripts", "src", "1"]


def test_the_first_program_type_checks_against_the_stub(tmp_path):
    program = tmp_path / "first.py"
    program.write_text(first_program(), encoding="utf-8")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                          str(program)], cwd=tmp_path, env={**os.environ, "MYPYPATH": str(BUILD_DIR)},
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_method_table_names_every_method_of_the_module():
    rows = [line for line in section("Methods of `_NativeKivoFileSystem`").splitlines() if line.startswith("| `")]
    documented = {name for row in rows for name in re.findall(r"`([\w.]+)\(", row.split("|")[1])}
    methods = {name for name in dir(_native._NativeKivoFileSystem) if not name.startswith("_")}
    assert documented == methods | {"Bash.exec"}
