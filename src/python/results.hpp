// Result values of the module's operations and their Python forms.
//
// The work of an operation yields one of the plain C++ values below (no Python object, built
// without the interpreter lock); to_python turns it into a new Python object in the completion
// step: nothing becomes the empty tuple, bytes and file content a bytes object, a truth value a
// bool, text a str, lists a new list, and the three record values new FsStat, ChangeInfo and ExecResult objects.
// FsStat and ChangeInfo hold plain values behind read-only properties; ExecResult holds its two
// bytes objects as read-only members (two reads give the same object) and its exit status. None
// of the three can be instantiated or subclassed from Python. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/kivo_fs/kivo_fs.hpp"

namespace kivo::py {

// What an operation with no result yields; it reaches Python as ().
struct Unit {};

using Bytes = std::vector<std::uint8_t>;

// A file's whole content as the path filesystem reads it (the engine's pieces, views of its
// storage); reaches Python as one bytes object the pieces are copied into, once, or as the bytes
// object a large file was downloaded into (lent_bytes.hpp).
struct FileContent {
  core::fs::FileContent content;
};

struct FsStatValue {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint32_t mode = 0;  // permission bits only
  std::uint64_t size = 0;
  double mtime_ms = 0.0;
};

struct ChangeInfoValue {
  std::string change_id;   // reverse hex
  std::string commit_oid;  // hex
};

struct ScriptOutput {
  Bytes stdout_bytes;
  Bytes stderr_bytes;
  std::int32_t exit_code = 0;
};

// New references, or null with the Python error set.
PyObject* to_python(Unit);
PyObject* to_python(const Bytes& bytes);
PyObject* to_python(const FileContent& content);
PyObject* to_python(bool value);
PyObject* to_python(const std::string& text);
PyObject* to_python(const std::vector<std::string>& texts);
PyObject* to_python(const FsStatValue& stat);
PyObject* to_python(ChangeInfoValue info);
PyObject* to_python(std::vector<ChangeInfoValue> infos);
PyObject* to_python(ScriptOutput output);

}  // namespace kivo::py
