// SharedOutcome<R>: a one-shot result that any number of coroutines can await.
//
// The producer calls `set` or `fail` once; every waiter, whether it started waiting before or
// after, resumes on its own executor with a copy of the result (or the exception rethrown).
// Used by the hybrid cache so the callers of get-or-fetch share one fetch. Thread-safe.
// Waiting holds no thread. A wait is cancellable through Asio per-operation cancellation: a
// cancelled waiter leaves at once with asio::system_error (operation_aborted), and the
// outcome still reaches the others when it is set. Built on the runtime's waiter queue
// (rt/detail/wait_queue.hpp), with its rules.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/rt/detail/wait_queue.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::platform {

template <class R>
class SharedOutcome final : private rt::detail::WaitOwner<rt::detail::Nothing> {
 public:
  using Waiter = rt::detail::Waiter<rt::detail::Nothing>;

  SharedOutcome() = default;
  SharedOutcome(const SharedOutcome&) = delete;
  SharedOutcome& operator=(const SharedOutcome&) = delete;
  // Waiters hold no reference: whoever owns the outcome keeps it alive while they wait. Any
  // left (an outcome dropped unset) are aborted.
  ~SharedOutcome() {
    std::lock_guard lk(mu_);
    while (auto* w = waiters_.pop_front()) w->complete(asio::error::operation_aborted, {});
  }

  void set(R value) { finish(std::move(value), nullptr); }
  void fail(std::exception_ptr error) { finish(std::nullopt, std::move(error)); }

  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

  // The outcome, once set. Throws the failure's exception, or asio::system_error when cancelled.
  rt::Task<R> wait() {
    if (!done()) {
      co_await rt::detail::async_wait<rt::detail::Nothing>(this, asio::use_awaitable,
                                                            [this](Waiter* w) { enqueue(w); });
    }
    std::lock_guard lk(mu_);
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

 private:
  void enqueue(Waiter* w) {
    std::lock_guard lk(mu_);
    if (done_) {
      w->complete({}, {});
      return;
    }
    waiters_.push_back(w);
  }

  void cancel_waiter(Waiter* w) noexcept override {
    std::lock_guard lk(mu_);
    if (!w->queued) return;  // already woken by the outcome
    waiters_.remove(w);
    w->complete(asio::error::operation_aborted, {});
  }

  void finish(std::optional<R> value, std::exception_ptr error) {
    std::lock_guard lk(mu_);
    if (done_) return;
    value_ = std::move(value);
    error_ = std::move(error);
    done_ = true;
    // Completing only posts each waiter's resumption; none runs here.
    while (auto* w = waiters_.pop_front()) w->complete({}, {});
  }

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<R> value_;
  std::exception_ptr error_;
  rt::detail::WaiterList<rt::detail::Nothing> waiters_;
};

}  // namespace kivo::platform
