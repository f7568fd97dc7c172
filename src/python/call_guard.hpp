// The call guard: wraps every entry from Python into the module (methods, getters, the module's
// exec step, callbacks the event loop calls).
//
// It marks the thread as holding the interpreter lock, releases the references other threads
// queued, runs the body, and turns what escapes it into a Python error:
// - platform::Panic: PanicException with the panic's message (the panic report was printed when
//   the Panic was built);
// - std::bad_alloc: MemoryError;
// - any other exception: PanicException with its text (or a fixed text), after printing the same
//   report.
// A failure while doing that ends the process with "uncaught panic at ffi boundary": nothing may
// unwind into the interpreter. Header-only templates over one out-of-line handler.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <type_traits>

#include "python/gil.hpp"

namespace kivo::py {

namespace detail {
// Turns the exception in flight into a Python error. Call only from a catch block.
void convert_current_exception() noexcept;
}  // namespace detail

// `body` returns a new reference, or null with a Python error set.
template <class F>
PyObject* guarded(F&& body) noexcept {
  GilHeld held;
  drain_deferred_releases();
  try {
    return body();
  } catch (...) {
    detail::convert_current_exception();
    return nullptr;
  }
}

// For entries that answer a status (0 or -1 with a Python error set).
template <class F>
int guarded_status(F&& body) noexcept {
  GilHeld held;
  drain_deferred_releases();
  try {
    return body();
  } catch (...) {
    detail::convert_current_exception();
    return -1;
  }
}

}  // namespace kivo::py
