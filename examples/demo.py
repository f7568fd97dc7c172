"""Demo of `_native`: what the module offers so far."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("KIVO_BUILD_DIR", str(ROOT / "build")))

import _native  # noqa: E402


def main() -> None:
    print(f"_native loaded from {_native.__file__}")
    print(_native.__doc__)
    names = [n for n in dir(_native) if not n.startswith("__")]
    print("offers:", ", ".join(names) if names else "(nothing yet)")


if __name__ == "__main__":
    main()
