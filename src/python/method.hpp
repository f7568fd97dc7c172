// Entry points of the module's methods: one template turns a method's ArgSpec and body into the
// vector-call function CPython calls. The entry runs inside the call guard, binds the arguments
// (binding errors first, before anything else), then calls `Body(self, slots)` with one borrowed
// reference or null per parameter. A body takes its object with `take_object`, converts its
// arguments in parameter order, runs its own checks and either does its work (synchronous
// methods) or hands it over to the bridge. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <span>
#include <string>

#include "core/kivo_ll/ll_error.hpp"
#include "python/binder.hpp"
#include "python/bridge.hpp"
#include "python/call_guard.hpp"
#include "python/convert.hpp"
#include "python/types.hpp"

namespace kivo::py {

using Slots = std::span<PyObject* const>;

template <const ArgSpec& Spec, PyObject* (*Body)(PyObject* self, Slots args)>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, Spec.count()> slots{};
    if (!bind_arguments(Spec, args, nargs, kwnames, slots)) return nullptr;
    return Body(self, slots);
  });
}

// The method's object as `Object`, or null with TypeError "'{type}' object is not an instance of
// '{class}'" when it is of another class.
template <class Object>
Object* take_object(PyObject* self, ClassId id) {
  if (PyObject_TypeCheck(self, required_type(id))) return reinterpret_cast<Object*>(self);
  raise_not_instance(self, std::string(class_name(id)).c_str());
  return nullptr;
}

// The error of an operation whose work this build does not have yet: an internal fault naming
// the method, raised as OSError like every engine fault.
inline PendingError not_available(std::string_view method,
                                  std::source_location where = std::source_location::current()) {
  return fs_error_to_py(core::ll::LlError::internal("`" + std::string(method) + "` is not available in this build",
                                                    where));
}

template <class T>
platform::rt::Task<Outcome<T>> not_available_work(PendingError error) {
  co_return platform::Unexpected(std::move(error));
}

}  // namespace kivo::py
