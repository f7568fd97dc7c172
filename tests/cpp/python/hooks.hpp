// Test hooks for the embedded interpreter: a built-in module `kivo_test_hooks` with functions that
// start works through the module's bridge, make objects the module makes only after connect, and
// run the argument conversions directly. It exists only in the test program.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace kivo::py::testing {

PyObject* init_hooks_module();

// For C++ code that runs without the interpreter: lets `n` works held at the gate through, and
// counts the works that have finished.
void release_held_works(std::size_t n);
int finished_works();

}  // namespace kivo::py::testing
