// Errors crossing into Python: the pending exception, the two panic exception classes, and the
// conversion of the path filesystem's errors into Python exceptions.
//
// A PendingError is a class tag and a message: a plain value that a task builds on a worker
// without the interpreter lock. It becomes a Python exception (the class called with the message)
// only when materialised with the lock held, in the completion step or the binding's return path.
// The binding layer defines two exception classes of its own, reachable only through the
// exceptions it raises (they are not attributes of the module):
// - kivo_runtime.PanicException (derives from BaseException): an internal panic of a call's
//   synchronous part;
// - kivo_runtime.TaskPanic (derives from Exception): an internal panic of an operation task,
//   with the message "background operation panicked: " and the panic's message.
// fs_error_to_py turns an FsError into a PendingError: the class by the error's kind (for `Ll` by
// the engine error's kind; a data-layer error inside it is always OSError), the message the whole
// error's display text; a mount point a removal refused is OSError with errno EBUSY. Building
// PendingErrors (fs_error_to_py included) needs no interpreter lock; everything else here does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "core/kivo_fs/error.hpp"

namespace kivo::py {

enum class ExcClass {
  ValueError,
  FileNotFoundError,
  FileExistsError,
  IsADirectoryError,
  NotADirectoryError,
  NotImplementedError,
  OSError,
  RuntimeError,
  TaskPanic,
};

struct PendingError {
  ExcClass kind = ExcClass::OSError;
  std::string message;
  // The exception's `errno` where a class alone does not say what failed (0: left None).
  int os_errno = 0;

  bool operator==(const PendingError&) const = default;
};

// The Python exception for a failure of the path filesystem. Total; consumes the error.
PendingError fs_error_to_py(core::fs::FsError error);

// The name of the class as Python shows it ("OSError", "TaskPanic", ...).
std::string_view class_name(ExcClass kind);

// The exception instance (new reference), or null with the failure set.
PyObject* materialize(const PendingError& error);
// Sets the exception as the current Python error. Always returns null, for `return raise(...)`.
PyObject* raise(const PendingError& error);

inline constexpr std::string_view kTaskPanicPrefix = "background operation panicked: ";
inline constexpr std::string_view kPanicWithoutMessage = "panic without a message";

// The panic exception classes (borrowed, built on first use; null with an error set if they
// cannot be built).
PyObject* panic_exception_class();
PyObject* task_panic_class();

// Sets a PanicException with `message` as the current error.
void raise_panic(std::string_view message);

}  // namespace kivo::py
