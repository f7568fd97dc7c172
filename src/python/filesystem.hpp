// `_NativeKivoFileSystem`: the Python object of a connected filesystem and its method table.
//
// An object holds the organisation's name and a shared reference to its path filesystem (which
// holds the engine), both set when it is made (by connect's completion) and never changed; calls
// on it may run from any number of threads and loops at once. Its 25 methods (connect static,
// then the path, change and bookmark methods and bash) bind and convert their arguments here and
// hand their work to the bridge (the path methods' works are in fs_works.cpp). When the object
// goes while its engine still holds unstored writes, the engine is kept until they are stored
// (engine_keeper.hpp). Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kivo::core::ll {
class KivoLL;
}  // namespace kivo::core::ll
namespace kivo::core::fs {
class KivoFs;
}  // namespace kivo::core::fs

namespace kivo::py {

// What a filesystem object holds: a shared reference to its path filesystem, which keeps the
// engine alive. The path methods take `path_fs()`; `->` reaches the engine below it, for the
// operations that are not about paths (changes, bookmarks, the test hooks). Null only for an
// object the test hooks make without connect.
class FsHandle {
 public:
  FsHandle() = default;
  FsHandle(std::nullptr_t) {}  // NOLINT: implicit, like a null shared_ptr
  explicit FsHandle(std::shared_ptr<core::fs::KivoFs> fs) : fs_(std::move(fs)) {}

  const std::shared_ptr<core::fs::KivoFs>& path_fs() const noexcept { return fs_; }
  // The engine; the handle must not be null.
  core::ll::KivoLL* operator->() const noexcept;
  const std::shared_ptr<core::ll::KivoLL>& engine() const noexcept;
  explicit operator bool() const noexcept { return fs_ != nullptr; }

 private:
  std::shared_ptr<core::fs::KivoFs> fs_;
};

// What connect's work yields; it becomes a new _NativeKivoFileSystem.
struct MountedFilesystem {
  std::string org;
  FsHandle fs;
};

PyObject* to_python(MountedFilesystem mounted);

// What a _NativeKivoFileSystem holds; null (no error set) for any other object.
const MountedFilesystem* mounted_of(PyObject* object);

}  // namespace kivo::py
