// The awaitable bridge: runs an operation as a task on the process-wide runtime behind an asyncio
// Future of the caller's running loop, and delivers the outcome back to that loop.
//
// hand_over (calling Python thread, interpreter lock held): finds the running loop (asyncio's
// RuntimeError without one) and copies the context, makes the Future with loop.create_future(),
// adds a done callback that fires the task's cancel signal when the Future is cancelled, creates
// the runtime at the first hand-over, spawns the work on a worker and returns the Future. The
// work starts now, whether or not anyone awaits the Future.
//
// hand_over_stoppable's Future ends only once its work has: its cancel() asks the work to stop and
// the Future is cancelled when the outcome arrives.
//
// hand_over_eager starts the work in the call instead, on the calling thread (lock held), until it
// ends or has to wait; one that ended is converted there and its Future completed (set_result or
// set_exception) before the call returns it, one that waits goes on on a worker as above.
//
// The work holds no Python object and never takes the interpreter lock. Cancelling the Future
// cancels the work at its next suspension point (Asio per-operation cancellation; later awaits
// throw). The outcome goes to a queue; one job on the runtime's hand-off thread drains it in
// batches (never on the blocking pool, where curl transfers wait on the network): per
// batch it takes the interpreter lock once, drops the outcomes of cancelled Futures unconverted,
// converts the others (values with to_python, errors into their exceptions, a panic of the task
// into TaskPanic) and makes one loop.call_soon_threadsafe(completer, [...], context=None) per
// loop. The completer, on the loop's thread, calls set_result / set_exception on each Future not
// done by then (a cancellation after the completion step wins). Failures of these calls (a closed loop) are printed and leave the Future
// pending.
//
// The first hand-over also starts forwarding the engine's warnings to Python's `logging`
// (log_forward.hpp), handed over on the same thread as the completions.
//
// Exit: the first hand-over registers an atexit hook that closes the bridge and waits, with the
// interpreter lock released, until no completion step is inside or entering Python. From then
// on (and whenever the interpreter is finalising) completions do nothing and new hand-overs
// raise RuntimeError. The runtime itself is never stopped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"
#include "python/errors.hpp"
#include "python/results.hpp"

namespace kivo::py {

template <class T>
using Outcome = platform::Expected<T, PendingError>;

namespace detail {

// Enters Python from a thread of the runtime (takes the interpreter lock), unless the bridge is
// closed by the exit hook or the interpreter is finalising: then it enters nothing and tests
// false. The exit hook waits until every entry has left. Never on a runtime worker.
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  static void leave();
  PyGILState_STATE state_{};
  bool entered_ = false;
};

class OutcomeBox {
 public:
  virtual ~OutcomeBox() = default;
  // The Python object for the Future (new reference): the value, or the exception instance
  // when `is_exception` is set. Null with the error set when it cannot be made.
  virtual PyObject* to_python(bool& is_exception) = 0;
};

template <class T>
class TypedOutcome final : public OutcomeBox {
 public:
  explicit TypedOutcome(Outcome<T> outcome) : outcome_(std::move(outcome)) {}
  PyObject* to_python(bool& is_exception) override {
    is_exception = !outcome_.has_value();
    if (is_exception) return materialize(outcome_.error());
    return py::to_python(std::move(*outcome_));
  }

 private:
  Outcome<T> outcome_;
};

using ErasedWork = platform::rt::Task<std::unique_ptr<OutcomeBox>>;

template <class T>
ErasedWork erase(platform::rt::Task<Outcome<T>> work) {
  Outcome<T> outcome = co_await std::move(work);
  co_return std::make_unique<TypedOutcome<T>>(std::move(outcome));
}

PyObject* start(ErasedWork work, bool stoppable = false);
PyObject* start_eager(ErasedWork work);

// How long a work started in the call may run there (platform::rt::kInlineBudget unless set), in
// wall time: on a machine busy enough to keep the calling thread waiting that long, a work that
// needs nothing to wait for goes on on a worker too. For a test program that checks what ends
// in the call; set before the first hand-over.
void set_inline_budget(std::chrono::microseconds budget);

// A call's running loop and its new Future (strong references, released by the call that
// ends it: finish_call or start_eager).
// Whatever is still held when the call leaves early (a panic of its synchronous part) is let go
// here, in the call, with the lock held.
struct OpenCall {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;

  OpenCall() = default;
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;
  ~OpenCall() {
    Py_XDECREF(future);
    Py_XDECREF(loop);
  }
};
// What every hand-over begins with: the refusals, the running loop, a new Future. False with
// the error set, and nothing held, when one of them fails.
bool open_call(OpenCall& call);
// Completes the Future with the outcome (its value, or its exception) and returns it.
PyObject* finish_call(OpenCall& call, OutcomeBox& outcome);
PyObject* start_eager(OpenCall& call, ErasedWork work);

}  // namespace detail

// Returns the Future (new reference), or null with the error set; then nothing was started.
template <class T>
PyObject* hand_over(platform::rt::Task<Outcome<T>> work) {
  return detail::start(detail::erase<T>(std::move(work)));
}

// As hand_over, but cancelling the Future does not end it at once: cancel() asks the work to
// stop (as the work of a cancelled Future is stopped: at its next suspension point) and answers
// True, and the Future turns cancelled only once the work has ended, as an asyncio Task does. A
// caller whose await of it is cancelled (wait_for, asyncio.timeout, Task.cancel) thus gets its
// CancelledError only when nothing of the work runs any more. The Future is an instance of a
// subclass of asyncio.Future (its loop's create_future is not asked).
template <class T>
PyObject* hand_over_stoppable(platform::rt::Task<Outcome<T>> work) {
  return detail::start(detail::erase<T>(std::move(work)), /*stoppable=*/true);
}

// As hand_over, but the work first runs in the call itself, on the calling thread, until it
// ends or has to wait for something (a download, a lock another task holds). A work that ends
// there returns its Future already done, with its result or its exception: awaiting it gives
// the result or raises at once (without yielding to the loop), and cancel() refuses, as for
// any done Future. One that waits goes on on a worker as with hand_over, its Future pending.
// Only for works that stay short unless they wait (one path operation): until it first waits,
// the work holds the calling thread and its loop.
template <class T>
PyObject* hand_over_eager(platform::rt::Task<Outcome<T>> work) {
  return detail::start_eager(detail::erase<T>(std::move(work)));
}

// As hand_over_eager, but once the Future exists (a call without a running loop does nothing)
// `now()` is asked first: an outcome it gives (std::optional<Outcome<T>>) completes the Future
// before the call returns and no work is made; nothing, and the work `make_work()` gives is
// started as hand_over_eager starts it. For operations with a synchronous form that answers
// when nothing has to be waited for: no task, no coroutine frame.
template <class T, class Now, class MakeWork>
PyObject* hand_over_now(Now&& now, MakeWork&& make_work) {
  detail::OpenCall call;
  if (!detail::open_call(call)) return nullptr;
  if (std::optional<Outcome<T>> done = now()) {
    detail::TypedOutcome<T> outcome(std::move(*done));
    return detail::finish_call(call, outcome);
  }
  return detail::start_eager(call, detail::erase<T>(make_work()));
}

}  // namespace kivo::py
