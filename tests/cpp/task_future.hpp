// Test support: starts a coroutine on a runtime worker and hands back a std::future of its result.
//
// The result is handed over on the worker itself, not through Asio's system executor (as
// `asio::use_future` would), whose threads may still be busy when the test binary exits.
// Thread-safe: each call has its own promise.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/rt/runtime.hpp"

namespace kivo::core::testing {

// On the given executor (a test that pauses a task decides which worker it blocks).
template <class T>
std::future<T> start_on(platform::rt::Executor ex, platform::rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
  }
  return future;
}

template <class T>
std::future<T> start(platform::rt::Task<T> task) {
  return start_on(platform::rt::Runtime::global().executor(), std::move(task));
}

}  // namespace kivo::core::testing
