/*
 * Maps the engine's and filesystem's error variants to a Python exception kind plus message
 * (PendingError), and turns such a value into a live exception. class_of walks each variant with
 * std::visit, and the filesystem form hands its wrapped engine errors to the engine form.
 * fs_error_to_py adds an errno where one applies. materialize looks the class up through
 * builtin_class, builds the instance and attaches the errno, and raise sets it as the current
 * error. The two module-specific classes are created on first use and cached in process-wide
 * pointers.
 */
#include "python/errors.hpp"

#include <cerrno>
#include <variant>

namespace kivo::py {

namespace {

// Returns a borrowed reference. For TaskPanic it is null when creating the class failed, and the
// Python error from that failure is then set.
PyObject* builtin_class(ExcClass kind) {
  switch (kind) {
    case ExcClass::ValueError: return PyExc_ValueError;
    case ExcClass::FileNotFoundError: return PyExc_FileNotFoundError;
    case ExcClass::FileExistsError: return PyExc_FileExistsError;
    case ExcClass::IsADirectoryError: return PyExc_IsADirectoryError;
    case ExcClass::NotADirectoryError: return PyExc_NotADirectoryError;
    case ExcClass::NotImplementedError: return PyExc_NotImplementedError;
    case ExcClass::OSError: return PyExc_OSError;
    case ExcClass::RuntimeError: return PyExc_RuntimeError;
    case ExcClass::TaskPanic: return task_panic_class();
  }
  // Reached for a value that no case names; such a value becomes OSError.
  return PyExc_OSError;
}

// Classes made once and kept for the life of the process (the module refuses sub-interpreters).
PyObject* g_panic_exception = nullptr;
PyObject* g_task_panic = nullptr;

// A failed creation leaves `cell` null, so the next call tries again. Once made, the same object
// is returned each time without a new reference.
PyObject* make_class(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
  if (cell == nullptr) cell = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  return cell;
}

ExcClass class_of(const core::ll::LlError& e) {
  using L = core::ll::LlError;
  // std::visit needs an operator that accepts each alternative, so every new engine error kind
  // needs its class chosen here.
  struct Visit {
    ExcClass operator()(const L::NotRepoInterior&) const { return ExcClass::NotImplementedError; }
    ExcClass operator()(const L::OutsideRepoInterior&) const { return ExcClass::FileNotFoundError; }
    ExcClass operator()(const L::PathNotFound&) const { return ExcClass::FileNotFoundError; }
    ExcClass operator()(const L::NotEmpty&) const { return ExcClass::OSError; }
    ExcClass operator()(const L::SymlinkLoop&) const { return ExcClass::OSError; }
    ExcClass operator()(const L::IsDirectory&) const { return ExcClass::IsADirectoryError; }
    ExcClass operator()(const L::NotDirectory&) const { return ExcClass::NotADirectoryError; }
    ExcClass operator()(const L::Unsupported&) const { return ExcClass::NotImplementedError; }
    ExcClass operator()(const L::NotMounted&) const { return ExcClass::FileNotFoundError; }
    ExcClass operator()(const L::Stale&) const { return ExcClass::OSError; }
    ExcClass operator()(const L::InvalidArgument&) const { return ExcClass::ValueError; }
    ExcClass operator()(const L::Data&) const { return ExcClass::OSError; }  // never looked into
    ExcClass operator()(const L::Fault&) const { return ExcClass::OSError; }
  };
  return std::visit(Visit{}, e.value);
}

ExcClass class_of(const core::fs::FsError& e) {
  using F = core::fs::FsError;
  struct Visit {
    ExcClass operator()(const F::NotFound&) const { return ExcClass::FileNotFoundError; }
    ExcClass operator()(const F::AlreadyExists&) const { return ExcClass::FileExistsError; }
    ExcClass operator()(const F::IsDirectory&) const { return ExcClass::IsADirectoryError; }
    ExcClass operator()(const F::NotDirectory&) const { return ExcClass::NotADirectoryError; }
    ExcClass operator()(const F::SymlinkLoop&) const { return ExcClass::OSError; }
    ExcClass operator()(const F::InvalidArgument&) const { return ExcClass::ValueError; }
    ExcClass operator()(const F::NameTooLong&) const { return ExcClass::OSError; }
    ExcClass operator()(const F::MountPoint&) const { return ExcClass::OSError; }
    // Engine errors wrapped by the filesystem keep the engine's mapping; for example, a wrapped
    // PathNotFound becomes FileNotFoundError.
    ExcClass operator()(const F::Ll& ll) const { return class_of(ll.error); }
  };
  return std::visit(Visit{}, e.value);
}

}  // namespace

PendingError fs_error_to_py(core::fs::FsError error) {
  PendingError pending{class_of(error), core::fs::to_string(error)};
  // A mount point gives OSError with errno EBUSY, so Python code can test e.errno.
  if (error.is<core::fs::FsError::MountPoint>()) pending.os_errno = EBUSY;
  return pending;
}

// Gives the text names of the classes builtin_class picks, case by case, with the same OSError
// fallback.
std::string_view class_name(ExcClass kind) {
  switch (kind) {
    case ExcClass::ValueError: return "ValueError";
    case ExcClass::FileNotFoundError: return "FileNotFoundError";
    case ExcClass::FileExistsError: return "FileExistsError";
    case ExcClass::IsADirectoryError: return "IsADirectoryError";
    case ExcClass::NotADirectoryError: return "NotADirectoryError";
    case ExcClass::NotImplementedError: return "NotImplementedError";
    case ExcClass::OSError: return "OSError";
    case ExcClass::RuntimeError: return "RuntimeError";
    case ExcClass::TaskPanic: return "TaskPanic";
  }
  return "OSError";
}

PyObject* panic_exception_class() {
  return make_class(g_panic_exception, "kivo_runtime.PanicException",
                    "An internal error of the native module (a broken invariant). It derives from\n"
                    "BaseException so that `except Exception` does not hide it.",
                    PyExc_BaseException);
}

// Unlike PanicException, this class derives from Exception, so an ordinary `except Exception`
// catches it.
PyObject* task_panic_class() {
  return make_class(g_task_panic, "kivo_runtime.TaskPanic",
                    "An internal error of the native module inside a background operation.", PyExc_Exception);
}

PyObject* materialize(const PendingError& error) {
  PyObject* cls = builtin_class(error.kind);
  if (cls == nullptr) return nullptr;
  // The "replace" handler turns bytes that are not valid UTF-8 into U+FFFD instead of failing the
  // conversion.
  PyObject* message = PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()),
                                           "replace");
  if (message == nullptr) return nullptr;
  PyObject* exc = PyObject_CallOneArg(cls, message);
  Py_DECREF(message);
  if (exc != nullptr && error.os_errno != 0) {
    // Set after the call: built with (errno, text) the exception would show "[Errno N] text".
    PyObject* number = PyLong_FromLong(error.os_errno);
    // If the number cannot be made or attached, the new exception is released and null is returned
    // with that error set.
    if (number == nullptr || PyObject_SetAttrString(exc, "errno", number) != 0) Py_CLEAR(exc);
    Py_XDECREF(number);
  }
  return exc;
}

PyObject* raise(const PendingError& error) {
  PyObject* exc = materialize(error);
  if (exc == nullptr) return nullptr;
  // Sets the instance under its own type. Returning null lets a C entry point end with `return
  // raise(error)`.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

void raise_panic(std::string_view message) {
  PyObject* cls = panic_exception_class();
  // If the class or the text cannot be made, the function returns and leaves the error from that
  // step set instead of the panic.
  if (cls == nullptr) return;
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

}  // namespace kivo::py
