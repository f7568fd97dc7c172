#include "python/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kivo::py {

namespace {

thread_local int t_gil_depth = 0;

std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = new std::vector<PyObject*>;  // never destroyed: may be used at exit
// Set with the list non-empty (under the mutex): entries that find it clear skip the mutex.
std::atomic<bool> g_deferred_pending{false};

}  // namespace

GilHeld::GilHeld() noexcept { ++t_gil_depth; }
GilHeld::~GilHeld() { --t_gil_depth; }
bool GilHeld::on_this_thread() noexcept { return t_gil_depth > 0; }

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (GilHeld::on_this_thread()) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard lk(g_deferred_mutex);
    g_deferred->push_back(object);
    g_deferred_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: leaking the object is the only safe choice here.
  }
}

void drain_deferred_releases() noexcept {
  if (!g_deferred_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lk(g_deferred_mutex);
    g_deferred_pending.store(false, std::memory_order_relaxed);
    if (g_deferred->empty()) return;
    batch.swap(*g_deferred);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

void print_pending_exception() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  bool printed = false;
  if (hook != nullptr && hook != Py_None) {
    PyObject* r = PyObject_CallFunctionObjArgs(hook, type, value ? value : Py_None, tb ? tb : Py_None, nullptr);
    if (r != nullptr) {
      printed = true;
      Py_DECREF(r);
    } else {
      PyErr_Clear();
    }
  }
  if (!printed) PyErr_Display(type, value ? value : Py_None, tb);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

}  // namespace kivo::py
