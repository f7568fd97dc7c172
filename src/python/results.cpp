/*
 * Turns the engine's results into Python objects: one `to_python` overload per result type, plus
 * the three result classes `FsStat`, `ChangeInfo` and `ExecResult`, built as heap types. `FsStat`
 * and `ChangeInfo` each carry a C++ value that is constructed in place right after `tp_alloc` and
 * destroyed by hand in their deallocators. `ExecResult` carries two owned bytes objects, exposed
 * as read-only members. Each overload returns a new reference, or null on failure. Runs with the
 * interpreter lock held.
 */
#include "python/results.hpp"

#include <memory>
#include <new>
#include <utility>

#include "python/gil.hpp"
#include "python/lent_bytes.hpp"
#include "python/types.hpp"

namespace kivo::py {

namespace {

// `tp_alloc` only zero-fills memory and runs no C++ constructor, so `value` is not alive until
// `to_python` calls `construct_at`, and it stays alive until `stat_dealloc` calls `destroy_at`.
struct FsStatObject {
  PyObject_HEAD
  FsStatValue value;
};

struct ChangeInfoObject {
  PyObject_HEAD
  ChangeInfoValue value;
};

struct ExecResultObject {
  // Both fields are set right after allocation, before any Python code can see the object. The
  // `T_OBJECT_EX` members read them and raise AttributeError if one is null.
  PyObject_HEAD
  PyObject* stdout_bytes;  // owned
  PyObject* stderr_bytes;  // owned
  std::int32_t exit_code;
};

// Allocates through the class's own `tp_alloc` with no variable items. The caller must construct
// or fill the fields before it returns the object.
template <class Object>
Object* allocate(ClassId id) {
  PyTypeObject* type = required_type(id);
  return reinterpret_cast<Object*>(type->tp_alloc(type, 0));
}

PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- FsStat ----

const FsStatValue& stat_of(PyObject* self) { return reinterpret_cast<FsStatObject*>(self)->value; }

PyObject* stat_is_file(PyObject* self, void*) { return PyBool_FromLong(stat_of(self).is_file); }
PyObject* stat_is_directory(PyObject* self, void*) { return PyBool_FromLong(stat_of(self).is_directory); }
PyObject* stat_is_symbolic_link(PyObject* self, void*) { return PyBool_FromLong(stat_of(self).is_symbolic_link); }
PyObject* stat_mode(PyObject* self, void*) { return PyLong_FromUnsignedLong(stat_of(self).mode); }
PyObject* stat_size(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(stat_of(self).size); }
PyObject* stat_mtime_ms(PyObject* self, void*) { return PyFloat_FromDouble(stat_of(self).mtime_ms); }

PyGetSetDef g_stat_getset[] = {
    {"is_file", &stat_is_file, nullptr, nullptr, nullptr},
    {"is_directory", &stat_is_directory, nullptr, nullptr, nullptr},
    {"is_symbolic_link", &stat_is_symbolic_link, nullptr, nullptr, nullptr},
    {"mode", &stat_mode, nullptr, nullptr, nullptr},
    {"size", &stat_size, nullptr, nullptr, nullptr},
    {"mtime_ms", &stat_mtime_ms, nullptr, "Last modification time as epoch milliseconds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Marking the thread means any reference released while the value is destroyed is dropped at once,
// not queued for the next entry into the module.
void stat_dealloc(PyObject* self) {
  GilHeld held;
  std::destroy_at(&reinterpret_cast<FsStatObject*>(self)->value);
  free_instance(self);
}

// ---- ChangeInfo ----

const ChangeInfoValue& info_of(PyObject* self) { return reinterpret_cast<ChangeInfoObject*>(self)->value; }

PyObject* info_change_id(PyObject* self, void*) { return text(info_of(self).change_id); }
PyObject* info_commit_oid(PyObject* self, void*) { return text(info_of(self).commit_oid); }

PyGetSetDef g_info_getset[] = {
    {"change_id", &info_change_id, nullptr, nullptr, nullptr},
    {"commit_oid", &info_commit_oid, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void info_dealloc(PyObject* self) {
  GilHeld held;
  std::destroy_at(&reinterpret_cast<ChangeInfoObject*>(self)->value);
  free_instance(self);
}

// ---- ExecResult ----

PyObject* exec_exit_code(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<ExecResultObject*>(self)->exit_code);
}

PyMemberDef g_exec_members[] = {
    {"stdout", T_OBJECT_EX, offsetof(ExecResultObject, stdout_bytes), READONLY, nullptr},
    {"stderr", T_OBJECT_EX, offsetof(ExecResultObject, stderr_bytes), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef g_exec_getset[] = {
    {"exit_code", &exec_exit_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `Py_CLEAR` also accepts a field that is still null.
void exec_dealloc(PyObject* self) {
  GilHeld held;
  auto* o = reinterpret_cast<ExecResultObject*>(self);
  Py_CLEAR(o->stdout_bytes);
  Py_CLEAR(o->stderr_bytes);
  free_instance(self);
}

PyObject* bytes_object(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

}  // namespace

PyTypeObject* build_fs_stat_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.FsStat",
      .doc = "Stat result returned from `KivoFileSystem.stat` / `.lstat`.",
      .basicsize = sizeof(FsStatObject),
      .dealloc = &stat_dealloc,
      .getset = g_stat_getset,
  });
}

PyTypeObject* build_change_info_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.ChangeInfo",
      .doc = "A single entry from `fs.changes.list()`: a change ID paired with\n"
             "the commit OID it currently points to. change_id is reverse-hex-encoded, commit_oid is "
             "hex-encoded.",
      .basicsize = sizeof(ChangeInfoObject),
      .dealloc = &info_dealloc,
      .getset = g_info_getset,
  });
}

PyTypeObject* build_exec_result_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.ExecResult",
      .doc = "Result of `Bash.exec`. `stdout` and `stderr` are bytes, as on a completed subprocess,\n"
             "and hold everything the script wrote, not the shell's own capped copy of its output.",
      .basicsize = sizeof(ExecResultObject),
      .dealloc = &exec_dealloc,
      .getset = g_exec_getset,
      .members = g_exec_members,
  });
}

// A `Unit` result becomes the empty tuple.
PyObject* to_python(Unit) { return PyTuple_New(0); }

PyObject* to_python(const Bytes& bytes) { return bytes_object(bytes); }

PyObject* to_python(bool value) { return PyBool_FromLong(value); }

PyObject* to_python(const std::string& s) { return text(s); }

// `PyList_SET_ITEM` steals each item. On a failure, dropping the list releases the items already
// placed and skips the null slots that are still empty.
PyObject* to_python(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = text(texts[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Take a single piece larger than `kMapThreshold` that was downloaded into lent storage: the
// caller gets that same bytes object back with one new reference. `lent_bytes_of` sets no error
// when it returns null, so falling through to the copy is safe. Any other content, for example two
// pieces or a small file, is copied once into a new bytes object of `content.size()`.
PyObject* to_python(const FileContent& file) {
  // Downloaded into a bytes object lent for it: that object, as it is.
  if (PyObject* lent = lent_bytes_of(file.content)) return lent;
  // Made at its size and filled in place: the pieces' one copy.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(file.content.size()));
  if (bytes == nullptr) return nullptr;
  file.content.copy_to(PyBytes_AS_STRING(bytes));
  return bytes;
}

PyObject* to_python(const FsStatValue& stat) {
  auto* o = allocate<FsStatObject>(ClassId::FsStat);
  if (o == nullptr) return nullptr;
  std::construct_at(&o->value, stat);
  return reinterpret_cast<PyObject*>(o);
}

PyObject* to_python(ChangeInfoValue info) {
  auto* o = allocate<ChangeInfoObject>(ClassId::ChangeInfo);
  if (o == nullptr) return nullptr;
  std::construct_at(&o->value, std::move(info));
  return reinterpret_cast<PyObject*>(o);
}

// Each value is moved into its own `ChangeInfo` object, so its strings are not copied a second
// time.
PyObject* to_python(std::vector<ChangeInfoValue> infos) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(infos.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    PyObject* item = to_python(std::move(infos[i]));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Both bytes objects are made before the result object is allocated. A failure at any step
// therefore releases only what was already made, and never leaves a half-filled `ExecResult`
// behind.
PyObject* to_python(ScriptOutput output) {
  PyObject* out = bytes_object(output.stdout_bytes);
  if (out == nullptr) return nullptr;
  PyObject* err = bytes_object(output.stderr_bytes);
  if (err == nullptr) {
    Py_DECREF(out);
    return nullptr;
  }
  // The exit code is read first because the next line resets `output`, exit code included.
  const std::int32_t exit_code = output.exit_code;
  // Resetting `output` frees the collected buffers as soon as their copies exist, before the
  // result object is allocated, which keeps peak memory lower.
  output = {};  // the collected buffers go once copied
  auto* o = allocate<ExecResultObject>(ClassId::ExecResult);
  if (o == nullptr) {
    Py_DECREF(out);
    Py_DECREF(err);
    return nullptr;
  }
  o->stdout_bytes = out;
  o->stderr_bytes = err;
  o->exit_code = exit_code;
  return reinterpret_cast<PyObject*>(o);
}

}  // namespace kivo::py
