"""pytest set-up: import `_native` from the CMake build tree (KIVO_BUILD_DIR, default ./build)."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KIVO_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD_DIR))
