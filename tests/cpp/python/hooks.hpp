// Test hooks for the embedded interpreter: a built-in module `kivo_test_hooks` with functions that
// start works through the module's bridge, make objects the module makes only after connect, and
// run the argument conversions directly. It exists only in the test program.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>

namespace kivo::py::testing {

PyObject* init_hooks_module();

// For C++ code that runs without the interpreter: lets `n` works held at the named gate through,
// and counts the works of that gate that have finished.
void release_held_works(const std::string& gate, std::size_t n);
int finished_works(const std::string& gate);

}  // namespace kivo::py::testing
