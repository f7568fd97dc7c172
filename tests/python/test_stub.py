"""The type stub shipped beside the module (src/python/_native.pyi): the build tree holds the same
file next to the built module, mypy's stubtest finds no difference between the stub and the module,
and the stub carries the module's own docstrings and writable properties."""
import ast
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import _native
from conftest import BUILD_DIR, ROOT

SOURCE_STUB = ROOT / "src" / "python" / "_native.pyi"
BUILT_STUB = BUILD_DIR / "_native.pyi"


def stub_classes():
    tree = ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def is_property(node, kind):
    """kind "getter": decorated @property; "setter": decorated @<name>.setter."""
    for d in node.decorator_list:
        if kind == "getter" and isinstance(d, ast.Name) and d.id == "property":
            return True
        if kind == "setter" and isinstance(d, ast.Attribute) and d.attr == "setter":
            return True
    return False


def test_the_build_tree_holds_the_stub_beside_the_module():
    assert BUILT_STUB.read_bytes() == SOURCE_STUB.read_bytes()
    assert pathlib.Path(_native.__file__).resolve().parent == BUILT_STUB.resolve().parent


def test_stubtest_finds_no_difference_between_the_stub_and_the_module(tmp_path):
    # stubtest reads the stub through mypy's search path and imports the module itself; it runs in
    # a scratch directory so that mypy's cache stays out of the tree.
    env = {**os.environ, "MYPYPATH": str(BUILD_DIR), "PYTHONPATH": str(BUILD_DIR)}
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "_native"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def runtime_doc(obj):
    doc = getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if doc else None


def documented_names():
    """(qualified name, stub docstring, runtime object) for every class, method and property of the stub."""
    for class_name, node in stub_classes().items():
        cls = getattr(_native, class_name)
        yield class_name, ast.get_docstring(node), cls
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and not item.name.startswith("__") and not is_property(item, "setter"):
                runtime = cls.__dict__[item.name] if is_property(item, "getter") else getattr(cls, item.name)
                yield f"{class_name}.{item.name}", ast.get_docstring(item), runtime


def test_the_stub_carries_the_module_docstrings():
    differ = [(name, stub_doc, runtime_doc(runtime)) for name, stub_doc, runtime in documented_names()
              if stub_doc != runtime_doc(runtime)]
    assert differ == []


# stubtest does not compare whether a property can be set
@pytest.mark.parametrize("obj", [_native.RepoConfig("r"), _native.DiskCacheConfig("/tmp/cache"),
                                 _native.KivoConfig("o", "k", [])], ids=lambda o: type(o).__name__)
def test_the_stub_marks_as_settable_exactly_the_properties_the_module_lets_you_set(obj):
    node = stub_classes()[type(obj).__name__]
    getters = {f.name for f in node.body if isinstance(f, ast.FunctionDef) and is_property(f, "getter")}
    setters = {f.name for f in node.body if isinstance(f, ast.FunctionDef) and is_property(f, "setter")}
    for prop in getters:
        try:
            setattr(obj, prop, getattr(obj, prop))
            settable = True
        except AttributeError:
            settable = False
        assert (prop in setters) == settable, prop
