// Test hooks that reach the engine behind a connected _NativeKivoFileSystem, and a local service
// running in this test program for connect to talk to. Registered in the `kivo_test_hooks` module
// (hooks.cpp). Interpreter lock held on entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>

namespace kivo::py::testing {

// The text of a str object (empty, with the error set, when it is not one).
inline std::string text_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  return s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
}


// service_addresses(): starts the in-process local service once; its addresses as a JSON text.
PyObject* service_addresses(PyObject*, PyObject*);
// engine_settings(fs): what the engine was configured with, as a dict (the API key only by length).
PyObject* engine_settings(PyObject*, PyObject* fs);
// current_commit(fs, repo): an awaitable of the repository's current commit (hex), opening the
// repository at its configured revision first, as its first lookup would.
PyObject* current_commit(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// turn_waiters(fs): how many calls of the engine behind `fs` wait for a repository's turn now.
PyObject* turn_waiters(PyObject*, PyObject* fs);
// capture_start(): records every span and event from now on; capture_text(): all of them as one
// text (names, messages and field values); capture_stop(): stops recording.
PyObject* capture_start(PyObject*, PyObject*);
PyObject* capture_text(PyObject*, PyObject*);
PyObject* capture_stop(PyObject*, PyObject*);

}  // namespace kivo::py::testing
