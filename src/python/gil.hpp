// Interpreter-lock bookkeeping of the binding: which thread holds the lock, and owned Python
// references that are safe to drop from any thread.
//
// CPython objects may only be touched with the interpreter lock (GIL) held. The binding marks
// the threads that hold it (GilHeld: the call guard, the completion step, deallocators) instead
// of asking the interpreter, which gives wrong answers once it is finalising. A PyRef dropped on
// a marked thread releases its object at once; dropped anywhere else (a worker destroying an
// abandoned task) it goes to a process-wide list behind a mutex, which the next entry into the
// module empties with the lock held. Objects queued after the interpreter started exiting are
// never released: the process is ending and they must not be touched.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kivo::py {

// Marks the calling thread as holding the interpreter lock for the scope. Nests.
class GilHeld {
 public:
  GilHeld() noexcept;
  ~GilHeld();
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;
  static bool on_this_thread() noexcept;
};

// Drops one reference: at once on a thread that holds the lock, else queued.
void release_reference(PyObject* object) noexcept;
// Releases what other threads queued. Interpreter lock held.
void drain_deferred_releases() noexcept;

// An owned (strong) reference.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // A new reference for the caller. Interpreter lock held.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }
  // Gives the reference up to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (PyObject* o = std::exchange(object_, nullptr)) release_reference(o);
  }

 private:
  explicit PyRef(PyObject* o) noexcept : object_(o) {}
  PyObject* object_ = nullptr;
};

// Prints the pending exception to standard error the way the interpreter prints an unhandled
// one (through sys.excepthook) and clears it. Interpreter lock held.
void print_pending_exception() noexcept;

}  // namespace kivo::py
