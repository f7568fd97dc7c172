// Runs the pytest files of py/ inside this program's interpreter (where the test hooks exist), and
// checks what happens to a completion, or a warning for `logging`, that arrives once the
// interpreter has been finalised.
#include <gtest/gtest.h>
#include <unistd.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <thread>

#include "hooks.hpp"
#include "platform/tracing.hpp"

namespace {

// Runs `code` in __main__ with the interpreter lock; the value of `result` afterwards, or -1.
long run_python(const char* code) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  PyObject* r = PyRun_String(code, Py_file_input, globals, globals);
  long result = -1;
  if (r == nullptr) {
    PyErr_Print();
  } else {
    Py_DECREF(r);
    PyObject* v = PyDict_GetItemString(globals, "result");
    if (v != nullptr) result = PyLong_AsLong(v);
  }
  PyGILState_Release(gil);
  return result;
}

// Extra pytest arguments (for example "-k cancel") come from KIVO_EMBEDDED_PYTEST_ARGS.
TEST(EmbeddedPytest, BindingSuitesPass) {
  const std::string code = std::string(
                               "import os, shlex, pytest\n"
                               "extra = shlex.split(os.environ.get('KIVO_EMBEDDED_PYTEST_ARGS', ''))\n"
                               "result = int(pytest.main(['-q', '-p', 'no:cacheprovider', *extra, '") +
                           KIVO_EMBEDDED_PYTESTS + "']))\n";
  EXPECT_EQ(run_python(code.c_str()), 0);
}

TEST(InterpreterExit, ACompletionArrivingAfterFinalisationDoesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails as SIGALRM instead of stalling the suite
        const long started = run_python(
            "import asyncio, kivo_test_hooks as hooks\n"
            "async def start():\n"
            "    global pending\n"
            "    pending = hooks.hold('late')\n"
            "asyncio.run(start())\n"
            "import time\n"
            "for _ in range(2000):\n"
            "    if hooks.counters('late')['started'] == 1: break\n"
            "    time.sleep(0.005)\n"
            "result = hooks.counters('late')['started']\n");
        if (started != 1) _exit(3);
        PyGILState_Ensure();
        if (Py_FinalizeEx() != 0) _exit(4);
        // The work finishes now; its completion must not touch the finalised interpreter.
        kivo::py::testing::release_held_works("late", 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kivo::py::testing::finished_works("late") < 1 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for the completion step
        _exit(kivo::py::testing::finished_works("late") == 1 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Waits until `code` (which sets `result`) gives `want`; false after 20 s.
bool python_reaches(const char* code, long want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run_python(code) != want) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Warnings and errors of the engine reach `logging` (a logger per target, once a minute per file
// and reason) while the interpreter lives; one recorded after it is finalised touches nothing.
TEST(InterpreterExit, WarningsReachLoggingUntilFinalisationAndNothingAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        namespace tracing = kivo::platform::tracing;
        alarm(60);
        const long started = run_python(
            "import asyncio, logging, kivo_test_hooks as hooks\n"
            "told = []\n"
            "class Keep(logging.Handler):\n"
            "    def emit(self, record):\n"
            "        told.append((record.name, record.levelno, record.getMessage()))\n"
            "logging.getLogger('kivo_test').addHandler(Keep())\n"
            "async def start():\n"
            "    global pending\n"
            "    pending = hooks.hold('first hand-over')\n"
            "asyncio.run(start())\n"
            "result = 1\n");
        if (started != 1) _exit(3);
        for (int i = 0; i < 3; ++i) {
          tracing::event(tracing::Level::Warn, "kivo_test::forward", "flush failed",
                         {{"path", "acme/web/a.txt"}, {"err", "refused"}});
        }
        tracing::event(tracing::Level::Error, "kivo_test::forward", "flush failed",
                       {{"path", "acme/web/b.txt"}, {"err", "refused"}});
        if (!python_reaches("result = len(told)", 2)) _exit(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (run_python("result = int(told == [\n"
                       "    ('kivo_test.forward', logging.WARNING, 'flush failed: path=acme/web/a.txt, err=refused'),\n"
                       "    ('kivo_test.forward', logging.ERROR, 'flush failed: path=acme/web/b.txt, err=refused')])\n") != 1)
          _exit(6);
        PyGILState_Ensure();
        if (Py_FinalizeEx() != 0) _exit(4);
        tracing::event(tracing::Level::Warn, "kivo_test::forward", "after finalisation", {{"path", "acme/web/c.txt"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for the hand-off
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
