// The test program's main: registers the module and the test hooks as built-in modules, starts
// the interpreter, runs the suites, and leaves the interpreter running (its finalisation is a
// test of its own, in a child process).
#include <gtest/gtest.h>

#include <chrono>

#include "hooks.hpp"
#include "python/bridge.hpp"

extern "C" PyObject* PyInit__native(void);

#if defined(__SANITIZE_ADDRESS__)
// The interpreter is never finalised here and keeps its memory to the end: not leaks of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The suites check which works end in the call that starts them: on a busy machine the calling
  // thread may wait longer than the usual budget between two steps of one, which would send it
  // to a worker.
  kivo::py::detail::set_inline_budget(std::chrono::hours(1));
  PyImport_AppendInittab("_native", &PyInit__native);
  PyImport_AppendInittab("kivo_test_hooks", &kivo::py::testing::init_hooks_module);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // leave signals to the test framework
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  // The suites take the interpreter lock when they need it.
  PyThreadState* main_state = PyEval_SaveThread();
  int rc = RUN_ALL_TESTS();
  PyEval_RestoreThread(main_state);
  return rc;
}
