// The extension module `_native`: its definition (multi-phase initialisation) and exec step.
//
// Importing the module installs the process's crash handler (once per process, whatever happens
// to the module afterwards), adds `_uninstall_crash_handler`, registers a second, separate
// function object of it with atexit, and adds the eight classes, each name also appended to
// `__all__` in that order. It creates no runtime and no engine, and refuses to load in a
// sub-interpreter: its type objects and runtime are process-wide. Interpreter lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <string>

#include "backtrace/crash_handler.hpp"
#include "platform/panic.hpp"
#include "python/call_guard.hpp"
#include "python/lent_bytes.hpp"
#include "python/types.hpp"

namespace kivo::py {
namespace {

// ---- the once-per-process install, poisoned for good if it fails ----

std::mutex g_install_mutex;
enum class InstallState { NotRun, Done, Poisoned } g_install_state = InstallState::NotRun;

void install_crash_handler_once() {
  std::lock_guard lk(g_install_mutex);
  if (g_install_state == InstallState::Done) return;
  if (g_install_state == InstallState::Poisoned) throw platform::Panic("Once instance has previously been poisoned");
  g_install_state = InstallState::Poisoned;  // until the install returns
  backtrace::install_crash_handler();
  g_install_state = InstallState::Done;
}

PyObject* uninstall_crash_handler(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    backtrace::uninstall_crash_handler();
    Py_RETURN_NONE;
  });
}

PyMethodDef g_uninstall_def = {"_uninstall_crash_handler", &uninstall_crash_handler, METH_NOARGS,
                               "_uninstall_crash_handler()\n--\n\n"};

// Appends `name` to __all__ (made empty first when missing), then sets the attribute.
bool add_name(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool appended = text != nullptr && PyList_Check(all) && PyList_Append(all, text) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (!appended) {
    PyErr_Clear();
    throw platform::Panic("could not append __name__ to __all__");
  }
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_function(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  PyObject* fn = PyCFunction_NewEx(&g_uninstall_def, module, name);
  Py_DECREF(name);
  if (fn == nullptr) return false;
  const bool ok = add_name(module, g_uninstall_def.ml_name, fn);
  Py_DECREF(fn);
  return ok;
}

bool register_with_atexit(PyObject* module, PyObject* atexit) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  PyObject* fn = PyCFunction_NewEx(&g_uninstall_def, module, name);  // a second, separate object
  Py_DECREF(name);
  if (fn == nullptr) return false;
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  Py_DECREF(fn);
  Py_XDECREF(r);
  return r != nullptr;
}

int exec_module(PyObject* module) {
  return guarded_status([&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'", Py_TYPE(module)->tp_name);
      return -1;
    }
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError, "module _native does not support loading in subinterpreters");
      return -1;
    }
    install_crash_handler_once();
    install_bytes_lender();
    if (!add_function(module)) return -1;
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) return -1;
    bool ok = register_with_atexit(module, atexit);
    for (ClassId id : kModuleClasses) {
      if (!ok) break;
      PyTypeObject* type = type_object(id);
      ok = type != nullptr && add_name(module, std::string(class_name(id)).c_str(), reinterpret_cast<PyObject*>(type));
    }
    Py_DECREF(atexit);
    return ok ? 0 : -1;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The type objects and the runtime are process-wide: sharing them between interpreters
    // would break both.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kivo::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&kivo::py::g_module); }
