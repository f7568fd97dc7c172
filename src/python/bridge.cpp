#include "python/bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backtrace/panic_report.hpp"
#include "platform/panic.hpp"
#include "platform/rt/eager.hpp"
#include "python/call_guard.hpp"
#include "python/gil.hpp"
#include "python/log_forward.hpp"

namespace kivo::py::detail {

namespace rt = platform::rt;

namespace {

// ---- process-wide Python objects, made once with the lock held and kept ----

struct Names {
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* cancelled;
  PyObject* done;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* call_soon_threadsafe;
  PyObject* context_kw;  // ("context",)
  PyObject* get_running_loop;
  PyObject* completer;
  PyObject* loop_kw;              // ("loop",)
  PyObject* future_type;          // asyncio.Future
  PyObject* base_create_future;   // asyncio.BaseEventLoop.create_future (the function)
  PyObject* future_set_result;    // asyncio.Future.set_result, unbound
  PyObject* future_set_exception;
  PyObject* running_loop_key;     // the thread dict's key of asyncio's running-loop holder
};

Names* g_names = nullptr;

PyObject* complete_batch(PyObject*, PyObject* list);
PyObject* quiesce(PyObject*, PyObject*);

PyMethodDef g_completer_def = {"_kivo_complete", &complete_batch, METH_O, nullptr};
PyMethodDef g_quiesce_def = {"_kivo_quiesce", &quiesce, METH_NOARGS, nullptr};

Names* names() {
  if (g_names != nullptr) return g_names;
  auto n = std::make_unique<Names>();
  n->create_future = PyUnicode_InternFromString("create_future");
  n->add_done_callback = PyUnicode_InternFromString("add_done_callback");
  n->cancelled = PyUnicode_InternFromString("cancelled");
  n->done = PyUnicode_InternFromString("done");
  n->set_result = PyUnicode_InternFromString("set_result");
  n->set_exception = PyUnicode_InternFromString("set_exception");
  n->call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  n->context_kw = Py_BuildValue("(s)", "context");
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  n->get_running_loop = asyncio ? PyObject_GetAttrString(asyncio, "get_running_loop") : nullptr;
  Py_XDECREF(asyncio);
  n->completer = PyCFunction_New(&g_completer_def, nullptr);  // bound to nothing: keeps no module alive
  n->loop_kw = Py_BuildValue("(s)", "loop");
  n->running_loop_key = PyUnicode_InternFromString("__asyncio_running_event_loop__");
  PyObject* futures = PyImport_ImportModule("asyncio.futures");
  n->future_type = futures ? PyObject_GetAttrString(futures, "Future") : nullptr;
  Py_XDECREF(futures);
  PyObject* base_events = PyImport_ImportModule("asyncio.base_events");
  PyObject* base_loop = base_events ? PyObject_GetAttrString(base_events, "BaseEventLoop") : nullptr;
  n->base_create_future = base_loop ? PyObject_GetAttrString(base_loop, "create_future") : nullptr;
  Py_XDECREF(base_loop);
  Py_XDECREF(base_events);
  n->future_set_result = n->future_type ? PyObject_GetAttrString(n->future_type, "set_result") : nullptr;
  n->future_set_exception = n->future_type ? PyObject_GetAttrString(n->future_type, "set_exception") : nullptr;
  if (!n->create_future || !n->add_done_callback || !n->cancelled || !n->done || !n->set_result || !n->set_exception ||
      !n->call_soon_threadsafe || !n->context_kw || !n->get_running_loop || !n->completer || !n->loop_kw ||
      !n->running_loop_key || !n->future_type || !n->base_create_future || !n->future_set_result ||
      !n->future_set_exception) {
    return nullptr;  // the pieces made so far are kept: this runs once a process at most a few times
  }
  g_names = n.release();
  return g_names;
}

// How long start_eager runs a work in the call (set_inline_budget).
std::atomic<std::int64_t> g_inline_budget_us{rt::kInlineBudget.count()};

// ---- exit ----

std::atomic<bool> g_closing{false};
std::atomic<int> g_in_python{0};
// Never destroyed: a completion on the hand-off thread may still leave Python (and notify) while
// the process runs its static destructors.
std::mutex& g_quiesce_mutex = *new std::mutex;
std::condition_variable& g_quiesce_cv = *new std::condition_variable;
bool g_runtime_ready = false;  // interpreter lock

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

PyObject* quiesce(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    g_closing.store(true);
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock lk(g_quiesce_mutex);
      g_quiesce_cv.wait(lk, [] { return g_in_python.load() == 0; });
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
  });
}

}  // namespace

PythonEntry::PythonEntry() {
  g_in_python.fetch_add(1);
  if (g_closing.load() || interpreter_finalizing()) {
    leave();
    return;
  }
  state_ = PyGILState_Ensure();
  entered_ = true;
}

PythonEntry::~PythonEntry() {
  if (entered_) {
    PyGILState_Release(state_);
    leave();
  }
}

void PythonEntry::leave() {
  if (g_in_python.fetch_sub(1) == 1) {
    std::lock_guard lk(g_quiesce_mutex);
    g_quiesce_cv.notify_all();
  }
}

namespace {

// The runtime, the exit hook and the forwarding of the engine's warnings to `logging`, at the
// first hand-over of the process.
bool ensure_runtime() {
  if (g_runtime_ready) return true;
  if (!install_log_forwarding()) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&g_quiesce_def, nullptr);
  PyObject* r = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (r == nullptr) return false;
  Py_DECREF(r);
  rt::Runtime::global();
  g_runtime_ready = true;
  return true;
}

// ---- the Future of a work that ends before its Future does ----

// A subclass of asyncio.Future whose cancel() asks the work to stop (`stop`) and answers True, and
// which turns cancelled when the work's outcome arrives (its result or exception is dropped then),
// as a Task that catches its cancellation ends. The bridge completes it through set_result and
// set_exception as any Future.
constexpr const char kStoppingFutureSource[] = R"(
import asyncio

class Future(asyncio.Future):
    __slots__ = ("_stop", "_stopping", "_stop_message")

    def __init__(self, stop, *, loop):
        super().__init__(loop=loop)
        self._stop = stop
        self._stopping = False
        self._stop_message = None

    def cancel(self, msg=None):
        if self.done():
            return False
        if not self._stopping:
            self._stopping = True
            self._stop_message = msg
            self._stop()
        return True

    def set_result(self, result):
        if self._stopping:
            super().cancel(self._stop_message)
        else:
            super().set_result(result)

    def set_exception(self, exception):
        if self._stopping:
            super().cancel(self._stop_message)
        else:
            super().set_exception(exception)
)";

PyObject* g_stopping_future = nullptr;  // interpreter lock; made once, kept

PyObject* stopping_future_type() {
  if (g_stopping_future != nullptr) return g_stopping_future;
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef name = PyRef::steal(PyUnicode_FromString("builtins"));
  if (!globals || !name || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(globals.get(), "__name__", name.get()) != 0)
    return nullptr;
  PyRef ran = PyRef::steal(PyRun_String(kStoppingFutureSource, Py_file_input, globals.get(), globals.get()));
  if (!ran) return nullptr;
  PyObject* type = PyDict_GetItemString(globals.get(), "Future");  // borrowed
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the stopping Future class was not made");
    return nullptr;
  }
  g_stopping_future = Py_NewRef(type);
  return g_stopping_future;
}

// ---- cancellation ----

struct CancelState {
  rt::Executor executor;
  asio::cancellation_signal signal;  // touched only on `executor`
  std::atomic<bool> fired{false};
  // The task has completed (its completion handler ran, on `executor`): a cancellation that
  // arrives after it is not emitted, since the signal's slot still holds the ended task's handler.
  bool ended = false;  // touched only on `executor`
};

constexpr const char kCancelCapsule[] = "kivo.cancel";

void fire(const std::shared_ptr<CancelState>& state) {
  if (state->fired.exchange(true)) return;
  // At once, on this thread: whatever the caller does next comes after it (a namespace step the
  // task has not started yet does not start). The cancellation itself reaches the task on its
  // worker, where it stops at its next wait.
  if (const rt::EagerExecutor* eager = rt::as_eager(state->executor)) eager->request_cancel();
  auto emit = [state] {
    if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
  };
  asio::post(state->executor, std::move(emit));
}

// Asks future.cancelled(); an exception from it is printed and counts as "not cancelled".
bool is_cancelled(PyObject* future) {
  PyObject* r = PyObject_CallMethodNoArgs(future, g_names->cancelled);
  if (r == nullptr) {
    print_pending_exception();
    return false;
  }
  int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) {
    print_pending_exception();
    return false;
  }
  return truth == 1;
}

PyObject* on_done(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    if (is_cancelled(future)) {
      auto* weak = static_cast<std::weak_ptr<CancelState>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
      if (weak == nullptr) return nullptr;
      if (auto state = weak->lock()) fire(state);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_done_def = {"_kivo_on_done", &on_done, METH_O, nullptr};

// A stopping Future's stop(): the work is asked to stop as a cancelled Future's work is.
PyObject* on_stop(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* weak = static_cast<std::weak_ptr<CancelState>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (weak == nullptr) return nullptr;
    if (auto state = weak->lock()) fire(state);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_stop_def = {"_kivo_stop", &on_stop, METH_NOARGS, nullptr};

void delete_cancel_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<CancelState>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// A function of `def` bound to the work's cancel state (held weakly).
PyObject* bound_to_cancel(PyMethodDef* def, const std::shared_ptr<CancelState>& state) {
  auto* weak = new std::weak_ptr<CancelState>(state);
  PyObject* capsule = PyCapsule_New(weak, kCancelCapsule, &delete_cancel_capsule);
  if (capsule == nullptr) {
    delete weak;
    return nullptr;
  }
  PyObject* callback = PyCFunction_New(def, capsule);
  Py_DECREF(capsule);
  return callback;
}

PyObject* make_done_callback(const std::shared_ptr<CancelState>& state) {
  return bound_to_cancel(&g_done_def, state);
}

// ---- completion ----

struct Completion {
  PyRef loop;
  PyRef future;
  PyRef context;
  std::unique_ptr<OutcomeBox> outcome;
  std::string failure;  // the task ended with an exception (a panic): its text
  bool failed = false;
};

std::mutex g_queue_mutex;
std::vector<Completion>* g_queue = new std::vector<Completion>;  // never destroyed: used until exit
bool g_drain_scheduled = false;

void drain();

void deliver(Completion c) {
  bool schedule = false;
  {
    std::lock_guard lk(g_queue_mutex);
    g_queue->push_back(std::move(c));
    schedule = !std::exchange(g_drain_scheduled, true);
  }
  // On the hand-off thread, not the blocking pool: there a stalled REST call could hold the
  // completions of every other call back for as long as it waits.
  if (schedule) asio::post(rt::Runtime::global().handoff_executor(), &drain);
}

// The text of what ended a task with an exception; reports failures that are not panics (a
// Panic printed its report when it was built).
std::string describe_failure(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const platform::Panic& p) {
    return p.message().empty() ? "unknown error" : p.message();
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "the operation was cancelled";
    backtrace::print_failure_report(e.what());
    return e.what();
  } catch (const std::exception& e) {
    backtrace::print_failure_report(e.what());
    return *e.what() ? e.what() : "unknown error";
  } catch (...) {
    backtrace::print_failure_report("unknown error");
    return "unknown error";
  }
}

struct TaskDone {
  Completion completion;
  std::shared_ptr<CancelState> cancel;  // keeps the signal alive while the task runs

  void operator()(std::exception_ptr ep, std::unique_ptr<OutcomeBox> outcome) {
    cancel->ended = true;
    if (ep) {
      completion.failed = true;
      completion.failure = describe_failure(ep);
    } else {
      completion.outcome = std::move(outcome);
    }
    deliver(std::move(completion));
  }
};

// The object to give the Future and whether it is an exception. Interpreter lock held.
PyObject* result_object(Completion& c, bool& is_exception) {
  PyObject* object = nullptr;
  if (c.failed) {
    is_exception = true;
    object = materialize(PendingError{ExcClass::TaskPanic, std::string(kTaskPanicPrefix) + c.failure});
  } else if (c.outcome) {
    object = c.outcome->to_python(is_exception);
    c.outcome.reset();
  }
  if (object != nullptr) return object;
  // The conversion itself failed (out of memory): its error becomes the Future's exception.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  is_exception = true;
  return value;
}

// One batch, interpreter lock held: one call_soon_threadsafe per loop.
void complete(std::vector<Completion>& batch) {
  std::vector<std::pair<PyObject*, PyRef>> per_loop;  // loop (borrowed from the batch), list
  for (auto& c : batch) {
    if (is_cancelled(c.future.get())) continue;  // dropped unconverted
    bool is_exception = false;
    PyRef object = PyRef::steal(result_object(c, is_exception));
    if (!object) {
      print_pending_exception();
      continue;
    }
    PyRef method =
        PyRef::steal(PyObject_GetAttr(c.future.get(), is_exception ? g_names->set_exception : g_names->set_result));
    PyRef item = method ? PyRef::steal(PyTuple_Pack(3, c.future.get(), method.get(), object.get())) : PyRef();
    if (!item) {
      print_pending_exception();
      continue;
    }
    auto group = per_loop.begin();
    while (group != per_loop.end() && group->first != c.loop.get()) ++group;
    if (group == per_loop.end()) {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) {
        print_pending_exception();
        continue;
      }
      per_loop.emplace_back(c.loop.get(), std::move(list));
      group = per_loop.end() - 1;
    }
    if (PyList_Append(group->second.get(), item.get()) != 0) print_pending_exception();
  }
  for (auto& [loop, list] : per_loop) {
    PyObject* args[] = {loop, g_names->completer, list.get(), Py_None};
    PyObject* r = PyObject_VectorcallMethod(g_names->call_soon_threadsafe, args, 3, g_names->context_kw);
    if (r == nullptr) {
      print_pending_exception();  // a closed loop: its Futures stay pending
    } else {
      Py_DECREF(r);
    }
  }
}

void drain() {
  for (;;) {
    std::vector<Completion> batch;
    {
      std::lock_guard lk(g_queue_mutex);
      if (g_queue->empty()) {
        g_drain_scheduled = false;
        return;
      }
      batch.swap(*g_queue);
    }
    PythonEntry entry;
    if (!entry) {
      // The interpreter is exiting: touch nothing of it, leave its objects be.
      for (auto& c : batch) {
        c.loop.release();
        c.future.release();
        c.context.release();
      }
      continue;
    }
    GilHeld held;
    drain_deferred_releases();
    try {
      complete(batch);
    } catch (...) {
      detail::convert_current_exception();
      print_pending_exception();
    }
    batch.clear();  // releases the Futures, loops and contexts with the lock held
  }
}

// The completer, on the loop's thread: completes each Future that is not done by now (a
// cancellation that came after the completion step wins). The first exception (from done() or
// the completing call) goes on to the loop once the batch is done.
PyObject* complete_batch(PyObject*, PyObject* list) {
  return guarded([&]() -> PyObject* {
    PyObject *err_type = nullptr, *err_value = nullptr, *err_tb = nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      PyObject* future = PyTuple_GET_ITEM(item, 0);
      PyObject* d = PyObject_CallMethodNoArgs(future, g_names->done);
      int done = d ? PyObject_IsTrue(d) : -1;
      Py_XDECREF(d);
      PyObject* r = nullptr;
      if (done == 0) {
        r = PyObject_CallOneArg(PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 2));
      }
      Py_XDECREF(r);
      if (done < 0 || (done == 0 && r == nullptr)) {
        if (err_type == nullptr) {
          PyErr_Fetch(&err_type, &err_value, &err_tb);
        } else {
          PyErr_Clear();
        }
      }
    }
    if (err_type != nullptr) {
      PyErr_Restore(err_type, err_value, err_tb);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// ---- the running loop and its Future ----

#if PY_VERSION_HEX < 0x030C0000
// Up to Python 3.11 the C accelerator of asyncio keeps each thread's running loop in a holder
// object in the thread's dict, with the process id it was set in, and get_running_loop() compares
// that with getpid(), a system call, on every call. The bridge reads the holder itself and
// compares with a process id it keeps (cleared in a forked child). The layout is asyncio's
// (_asynciomodule.c, 3.7 to 3.11); it is trusted only once a holder found next to a loop that
// get_running_loop() gave has the expected type name and size and holds that loop and this
// process's id. Until then, and for anything else met, get_running_loop() answers.
struct RunningLoopHolder {
  PyObject_HEAD
  PyObject* loop;
  pid_t pid;
};

PyTypeObject* g_holder_type = nullptr;  // interpreter lock; set once learnt, never cleared
std::atomic<pid_t> g_pid{0};            // 0: not known (a forked child starts so)

void forget_pid_in_child() { g_pid.store(0, std::memory_order_relaxed); }

// The thread's holder, borrowed; null (and no error set) when there is none.
PyObject* running_loop_holder() {
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr) return nullptr;
  PyObject* holder = PyDict_GetItemWithError(dict, g_names->running_loop_key);
  if (holder == nullptr) PyErr_Clear();
  return holder;
}

void learn_holder(PyObject* loop) {
  PyObject* holder = running_loop_holder();
  if (holder == nullptr) return;
  PyTypeObject* type = Py_TYPE(holder);
  const std::string_view name = type->tp_name != nullptr ? type->tp_name : "";
  if (!name.ends_with("_RunningLoopHolder") || type->tp_basicsize != sizeof(RunningLoopHolder)) return;
  const auto* h = reinterpret_cast<const RunningLoopHolder*>(holder);
  const pid_t pid = getpid();
  if (h->loop != loop || h->pid != pid) return;
  static const bool fork_hook = pthread_atfork(nullptr, nullptr, &forget_pid_in_child) == 0;
  if (!fork_hook) return;
  g_pid.store(pid, std::memory_order_relaxed);
  g_holder_type = type;
}
#endif

// asyncio.get_running_loop(): a new reference, or null with its RuntimeError set.
PyObject* running_loop() {
#if PY_VERSION_HEX < 0x030C0000
  if (g_holder_type != nullptr) {
    const pid_t pid = g_pid.load(std::memory_order_relaxed);
    PyObject* holder = running_loop_holder();
    if (pid != 0 && holder != nullptr && Py_TYPE(holder) == g_holder_type) {
      const auto* h = reinterpret_cast<const RunningLoopHolder*>(holder);
      if (h->loop != Py_None && h->pid == pid) return Py_NewRef(h->loop);
    }
  }
  PyObject* loop = PyObject_CallNoArgs(g_names->get_running_loop);
  if (loop != nullptr && g_pid.load(std::memory_order_relaxed) == 0) learn_holder(loop);
  return loop;
#else
  return PyObject_CallNoArgs(g_names->get_running_loop);
#endif
}

// loop.create_future(). A loop whose create_future is asyncio's own (BaseEventLoop's, which
// only returns asyncio.Future(loop=self)) gets that Future made here, without running the method.
PyObject* new_future(PyObject* loop) {
  PyRef method = PyRef::steal(PyObject_GetAttr(loop, g_names->create_future));
  if (!method) return nullptr;
  if (PyMethod_Check(method.get()) && PyMethod_GET_FUNCTION(method.get()) == g_names->base_create_future &&
      PyMethod_GET_SELF(method.get()) == loop) {
    PyObject* args[] = {loop};
    return PyObject_Vectorcall(g_names->future_type, args, 0, g_names->loop_kw);
  }
  return PyObject_CallNoArgs(method.get());
}

// future.set_result(object) or future.set_exception(object); asyncio's own Future gets the
// method called without looking it up.
PyObject* settle(PyObject* future, bool is_exception, PyObject* object) {
  if (Py_TYPE(future) == reinterpret_cast<PyTypeObject*>(g_names->future_type)) {
    PyObject* args[] = {future, object};
    return PyObject_Vectorcall(is_exception ? g_names->future_set_exception : g_names->future_set_result, args, 2,
                               nullptr);
  }
  return PyObject_CallMethodOneArg(future, is_exception ? g_names->set_exception : g_names->set_result, object);
}

// A stopping Future of `loop` whose stop() fires `cancel` (new reference; null with the error set).
PyObject* new_stopping_future(PyObject* loop, const std::shared_ptr<CancelState>& cancel) {
  PyObject* type = stopping_future_type();
  if (type == nullptr) return nullptr;
  PyRef stop = PyRef::steal(bound_to_cancel(&g_stop_def, cancel));
  if (!stop) return nullptr;
  PyObject* args[] = {stop.get(), loop};
  return PyObject_Vectorcall(type, args, 1, g_names->loop_kw);
}

// What hand_over and hand_over_eager begin with: the refusals, then the running loop (asyncio's
// RuntimeError without one) and a new Future of it: with `stopping`, a stopping Future whose
// stop() fires that. Interpreter lock held.
bool begin(PyRef& loop, PyRef& future, const std::shared_ptr<CancelState>& stopping = nullptr) {
  if (g_closing.load()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start an operation while the interpreter exits");
    return false;
  }
  if (names() == nullptr) return false;
  loop = PyRef::steal(running_loop());
  if (!loop) return false;
  future = PyRef::steal(stopping ? new_stopping_future(loop.get(), stopping) : new_future(loop.get()));
  return static_cast<bool>(future);
}

// The caller's context and the Future's done callback, for a work that goes on after the call.
bool watch(const PyRef& future, const std::shared_ptr<CancelState>& cancel, PyRef& context) {
  context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return false;
  PyRef callback = PyRef::steal(make_done_callback(cancel));
  if (!callback) return false;
  PyRef added = PyRef::steal(PyObject_CallMethodOneArg(future.get(), g_names->add_done_callback, callback.get()));
  return static_cast<bool>(added);
}

// The landing of a work started in the call: its outcome while the call still runs it, else
// the completion it is delivered with once it goes on on a worker.
// It is the work's cancel state too (one allocation per call).
struct EagerLanding : CancelState {
  bool handed_off = false;  // written by the calling thread before the hand-off, read after
  bool finished = false;
  Completion completion;
};

struct EagerDone {
  std::shared_ptr<EagerLanding> landing;

  void operator()(std::exception_ptr ep, std::unique_ptr<OutcomeBox> outcome) {
    landing->ended = true;
    Completion& c = landing->completion;
    if (ep) {
      c.failed = true;
      c.failure = describe_failure(ep);
    } else {
      c.outcome = std::move(outcome);
    }
    if (!landing->handed_off) {
      landing->finished = true;  // the call completes the Future itself
      return;
    }
    if (!c.future) return;  // the call failed after the hand-off: nobody waits for this
    deliver(std::move(c));
  }
};

}  // namespace

void set_inline_budget(std::chrono::microseconds budget) {
  g_inline_budget_us.store(budget.count(), std::memory_order_relaxed);
}

PyObject* start(ErasedWork work, bool stoppable) {
  PyRef loop, future;
  auto cancel = std::make_shared<CancelState>();
  if (!begin(loop, future, stoppable ? cancel : nullptr)) return nullptr;
  PyRef context;
  if (!watch(future, cancel, context) || !ensure_runtime()) return nullptr;
  // On a worker from the start (nothing runs in the call), through an EagerStart's executor for
  // the flag its cancellation sets at once (fire).
  rt::EagerStart eager(rt::Runtime::global().executor());
  eager.hand_off();
  cancel->executor = eager.executor();
  PyObject* result = future.new_ref();
  TaskDone done{Completion{std::move(loop), std::move(future), std::move(context), nullptr, {}, false}, cancel};
  auto slot = cancel->signal.slot();
  asio::co_spawn(cancel->executor, std::move(work), asio::bind_cancellation_slot(slot, std::move(done)));
  return result;
}

bool open_call(OpenCall& call) {
  PyRef loop, future;
  if (!begin(loop, future) || !ensure_runtime()) return false;
  call.loop = loop.release();
  call.future = future.release();
  return true;
}

// Sets the Future's result or exception. A failure to do so is printed and leaves it pending,
// as after a failed completion step. Interpreter lock held.
static void complete_now(PyObject* future, OutcomeBox& outcome) {
  bool is_exception = false;
  PyRef object = PyRef::steal(outcome.to_python(is_exception));
  if (!object) {  // the conversion failed (out of memory): its error is the Future's exception
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    is_exception = true;
    object = PyRef::steal(value);
  }
  PyRef set = object ? PyRef::steal(settle(future, is_exception, object.get())) : PyRef();
  if (!set) print_pending_exception();
}

PyObject* finish_call(OpenCall& call, OutcomeBox& outcome) {
  PyRef loop = PyRef::steal(std::exchange(call.loop, nullptr));
  PyRef future = PyRef::steal(std::exchange(call.future, nullptr));
  complete_now(future.get(), outcome);
  return future.release();
}

PyObject* start_eager(ErasedWork work) {
  OpenCall call;
  if (!open_call(call)) return nullptr;
  return start_eager(call, std::move(work));
}

// The work runs in the call until it ends or has to wait. One that ended completes its Future
// before the call returns (nobody can have cancelled it yet; no other thread and no loop
// iteration involved): awaiting it gives the result or raises at once, and cancel() refuses,
// as for any done Future. One that waits goes on on a worker exactly as hand_over's would.
PyObject* start_eager(OpenCall& call, ErasedWork work) {
  PyRef loop = PyRef::steal(std::exchange(call.loop, nullptr));
  PyRef future = PyRef::steal(std::exchange(call.future, nullptr));
  auto landing = std::make_shared<EagerLanding>();
  std::shared_ptr<CancelState> cancel = landing;
  rt::EagerStart eager(rt::Runtime::global().executor());
  cancel->executor = eager.executor();
  auto slot = cancel->signal.slot();
  asio::co_spawn(cancel->executor, std::move(work), asio::bind_cancellation_slot(slot, EagerDone{landing}));
  eager.run_here(std::chrono::microseconds(g_inline_budget_us.load(std::memory_order_relaxed)));

  if (landing->finished) {
    bool is_exception = false;
    PyRef object = PyRef::steal(result_object(landing->completion, is_exception));
    PyRef set = object ? PyRef::steal(settle(future.get(), is_exception, object.get())) : PyRef();
    if (!set) print_pending_exception();  // the Future stays pending, as after a failed completion step
    return future.release();
  }

  PyRef context;
  if (!watch(future, cancel, context)) {
    // Nobody can await this work: stop it where it waits (its outcome is dropped).
    fire(cancel);
    landing->handed_off = true;
    eager.hand_off();
    return nullptr;
  }
  landing->completion.loop = std::move(loop);
  landing->completion.future = PyRef::borrow(future.get());
  landing->completion.context = std::move(context);
  landing->handed_off = true;
  eager.hand_off();
  return future.release();
}

}  // namespace kivo::py::detail
