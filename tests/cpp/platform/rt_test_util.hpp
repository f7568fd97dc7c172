// Helpers for the runtime tests: bounded waits that turn a hang (lost wake-up, blocked
// thread) into a test failure instead of a stuck test run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt::testing {

inline constexpr auto kHangLimit = std::chrono::seconds(30);

// Runs `task` on `ex` and returns its result; aborts the test binary if it does not end in
// kHangLimit (a wait was lost or a thread blocked).
template <class T>
T run_on_ex(Executor ex, Task<T> task) {
  std::future<T> fut = asio::co_spawn(ex, std::move(task), asio::use_future);
  if (fut.wait_for(kHangLimit) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: task did not finish: lost wake-up or blocked thread\n");
    std::abort();
  }
  return fut.get();
}

// Spins (yielding) until pred() holds; fails the test after kHangLimit.
inline bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "condition never held";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Suspends the coroutine and resumes it later on the same executor.
inline Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace kivo::platform::rt::testing
