// SharedOutcome<R>: a one-shot result that any number of coroutines can await.
//
// The producer calls `set` or `fail` once; every waiter, whether it started waiting before or
// after, resumes on its own executor with a copy of the result (or the exception rethrown).
// Used by the hybrid cache so the callers of get-or-fetch share one fetch. Thread-safe.
// Waiting holds no thread. A waiter cannot be cancelled: it resumes when the outcome is set.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rt/runtime.hpp"

namespace kivo::platform {

template <class R>
class SharedOutcome {
 public:
  void set(R value) { finish(std::move(value), nullptr); }
  void fail(std::exception_ptr error) { finish(std::nullopt, std::move(error)); }

  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

  rt::Task<R> wait() {
    if (!done()) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            using H = decltype(handler);
            auto resume = [h = std::make_shared<H>(std::move(handler))]() {
              auto ex = asio::get_associated_executor(*h);
              asio::post(ex, std::move(*h));
            };
            std::unique_lock lk(mu_);
            if (done_) {
              lk.unlock();
              resume();
              return;
            }
            waiters_.push_back(std::move(resume));
          },
          asio::use_awaitable);
    }
    std::lock_guard lk(mu_);
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

 private:
  void finish(std::optional<R> value, std::exception_ptr error) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      value_ = std::move(value);
      error_ = std::move(error);
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w();
  }

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<R> value_;
  std::exception_ptr error_;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace kivo::platform
