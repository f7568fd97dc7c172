// `_NativeKivoFileSystem`: the Python object of a connected filesystem and its method table.
//
// An object holds the organisation's name and a shared reference to its engine, both set when it
// is made (by connect's completion) and never changed; calls on it may run from any number of
// threads and loops at once. Its 25 methods (connect static, then the path, change and bookmark
// methods and bash) bind and convert their arguments here and hand their work to the bridge;
// the work of each comes with the path filesystem. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

namespace kivo::core::fs {
class KivoFs;
}  // namespace kivo::core::fs

namespace kivo::py {

// What a filesystem object holds of its engine: a shared reference to the path filesystem, which
// keeps the engine alive.
using FsHandle = std::shared_ptr<core::fs::KivoFs>;

// What connect's work yields; it becomes a new _NativeKivoFileSystem.
struct MountedFilesystem {
  std::string org;
  FsHandle fs;
};

PyObject* to_python(MountedFilesystem mounted);

// What a _NativeKivoFileSystem holds; null (no error set) for any other object.
const MountedFilesystem* mounted_of(PyObject* object);

}  // namespace kivo::py
