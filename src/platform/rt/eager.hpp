// EagerStart: runs a task on the calling thread until it ends or has to wait for something,
// and whatever is left of it on a worker.
//
// A task spawned on `executor()` does not run until the caller calls `run_here()`: every handler
// posted to the executor (the task's start, resumptions after waits that completed at once, the
// spawn's completion handler) is queued, and `run_here()` runs the queue on the calling thread
// until it is empty, or until it has run for longer than kInlineBudget with something still
// queued (a long task that yields between its steps, rt::yield_now, thus leaves the caller). A
// task that needs nothing it has to wait for (warm caches, free locks) ends inside `run_here()`
// with no thread involved. When `run_here()` returns with the task still
// waiting, the caller calls `hand_off()`: what is queued, and everything posted from then on,
// runs on the worker given at construction, as if the task had been spawned there. The task's
// executor stays this one: its timers and I/O objects belong to the worker's context.
//
// Use it for work that stays short when nothing has to be waited for (one path operation), never
// for work that may compute for long without waiting (a script): until it first waits, it holds
// the calling thread.
//
// Ownership: the executor's copies share the state; the task keeps it alive. The caller must end
// the inline phase with `hand_off()` (the destructor of EagerStart does it), or a task still
// waiting would never be resumed. Thread-safety: handlers may be posted from any thread at any
// time; `run_here()` and `hand_off()` belong to the thread that made the EagerStart. One mutex,
// held only to queue, take or move handlers, never while one runs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/rt/asio_compat.hpp"

namespace kivo::platform::rt {

// How long `run_here()` goes on taking queued handlers: past it, what is queued is left for
// `hand_off()`. A handler that runs longer without yielding still runs to its end.
inline constexpr std::chrono::microseconds kInlineBudget{2000};

namespace detail {

// A move-only callable taking nothing, type-erased (the handlers Asio hands an executor are
// move-only).
class EagerHandler {
 public:
  template <class F>
  explicit EagerHandler(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class EagerState {
 public:
  explicit EagerState(asio::io_context::executor_type worker) : worker_(std::move(worker)) { queue_.reserve(4); }

  void post(EagerHandler h);
  // Whether a handler may run inline in the caller of `execute` (blocking.possibly): only on the
  // worker, once handed off, as the worker's own executor would.
  bool may_run_inline() const noexcept {
    return handed_off_.load(std::memory_order_acquire) && worker_.running_in_this_thread();
  }
  void run_here(std::chrono::microseconds budget);
  void hand_off();
  asio::execution_context& context() const noexcept { return worker_.context(); }
  const asio::io_context::executor_type& worker() const noexcept { return worker_; }
  // Set by the task's caller when it stops waiting for the task (see EagerExecutor::request_cancel).
  std::atomic<bool>& cancel_requested() noexcept { return cancel_requested_; }

 private:
  mutable std::mutex mu_;
  std::vector<EagerHandler> queue_;
  std::atomic<bool> handed_off_{false};
  std::atomic<bool> cancel_requested_{false};
  asio::io_context::executor_type worker_;
};

}  // namespace detail

// The executor of an EagerStart (see above). Supports blocking.never (posts) and
// blocking.possibly (runs inline on the worker once handed off).
class EagerExecutor {
 public:
  explicit EagerExecutor(std::shared_ptr<detail::EagerState> state, bool possibly = false) noexcept
      : state_(std::move(state)), possibly_(possibly) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return state_->context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return possibly_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                     : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  EagerExecutor require(asio::execution::blocking_t::never_t) const noexcept { return EagerExecutor(state_, false); }
  EagerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return EagerExecutor(state_, true); }

  template <class F>
  void execute(F&& f) const {
    if (possibly_ && state_->may_run_inline()) {
      std::decay_t<F> fn(std::forward<F>(f));
      fn();
      return;
    }
    state_->post(detail::EagerHandler(std::forward<F>(f)));
  }

  // The task's caller stopped waiting for it (the Python binding: its awaitable was cancelled).
  // Set at once on the caller's thread, before any cancellation reaches the task on its worker,
  // so that what the caller does next can rely on it: a step the task has not started yet reads
  // it (cancel_request_of) and does not start.
  void request_cancel() const noexcept { state_->cancel_requested().store(true, std::memory_order_release); }
  // The flag, held with the state: valid as long as the returned pointer lives.
  std::shared_ptr<const std::atomic<bool>> cancel_request() const noexcept {
    return std::shared_ptr<const std::atomic<bool>>(state_, &state_->cancel_requested());
  }
  // The worker the task goes on on once handed off (its own executor, without the flag).
  const asio::io_context::executor_type& worker() const noexcept { return state_->worker(); }

  friend bool operator==(const EagerExecutor& a, const EagerExecutor& b) noexcept {
    return a.state_ == b.state_ && a.possibly_ == b.possibly_;
  }
  friend bool operator!=(const EagerExecutor& a, const EagerExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<detail::EagerState> state_;
  bool possibly_;
};

class EagerStart {
 public:
  // `worker` must be the executor of one of the runtime's workers (an io_context's executor).
  explicit EagerStart(const asio::any_io_executor& worker);
  ~EagerStart() { hand_off(); }
  EagerStart(const EagerStart&) = delete;
  EagerStart& operator=(const EagerStart&) = delete;

  EagerExecutor executor() const noexcept { return EagerExecutor(state_); }
  // Runs what is queued on this thread until nothing is (handlers queued by what runs included)
  // or `budget` (wall time: a thread the system keeps waiting spends it too) has passed.
  void run_here(std::chrono::microseconds budget = kInlineBudget) { state_->run_here(budget); }
  // Moves the rest to the worker. Idempotent.
  void hand_off() {
    if (state_) state_->hand_off();
  }

 private:
  std::shared_ptr<detail::EagerState> state_;
};

// The EagerStart's executor `ex` holds; null for any other. (Asio's own `target` casts
// whatever it holds: the type is compared first.)
inline const EagerExecutor* as_eager(const asio::any_io_executor& ex) noexcept {
  if (!ex || ex.target_type() != typeid(EagerExecutor)) return nullptr;
  return ex.target<EagerExecutor>();
}

// The flag the caller of a task started by an EagerStart sets when it stops waiting for the task
// (EagerExecutor::request_cancel), read from the task's executor (`co_await
// asio::this_coro::executor`); null for a task on any other executor.
inline std::shared_ptr<const std::atomic<bool>> cancel_request_of(const asio::any_io_executor& ex) noexcept {
  const EagerExecutor* eager = as_eager(ex);
  return eager != nullptr ? eager->cancel_request() : nullptr;
}

// The executor for work that a task on `ex` starts and that its caller's stopping must not reach
// (work that runs to its end once begun, whoever still waits for it): the worker behind an
// EagerStart's executor, whose flag stays with the caller's task; `ex` itself for any other.
inline asio::any_io_executor apart_from_caller(const asio::any_io_executor& ex) {
  const EagerExecutor* eager = as_eager(ex);
  return eager != nullptr ? asio::any_io_executor(eager->worker()) : ex;
}

}  // namespace kivo::platform::rt
