import importlib


def test_module_imports_from_the_build_tree():
    native = importlib.import_module("_native")
    assert native.__name__ == "_native"
    assert "repositories" in native.__doc__
