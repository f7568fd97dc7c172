// The REST retry rule: runs one REST operation, and while it fails with a transient error
// (429, 502, 503, 504, a failure to send, an HTTP timeout or failure to connect) waits the next
// backoff delay on the runtime's timer and runs it again, until it succeeds, fails for good, or
// the backoff gives no further delay. Each retry emits the warning "retrying REST call after
// transient error". Stateless apart from the backoff of the call in progress; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "client/rest/api_error.hpp"
#include "client/retry.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::client {

// `make_attempt()` returns a fresh Task<Expected<T, rest::ApiError<E>>> for every attempt, so
// the request is rebuilt and resent each time.
// A cancellation of the awaiting task ends the loop with the last error: no further attempt.
template <class MakeAttempt>
auto retry_rest(const RetryConfig& config, MakeAttempt make_attempt) -> decltype(make_attempt()) {
  CallBackoff backoff(config);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  while (true) {
    auto outcome = co_await make_attempt();
    if (outcome || !rest::is_transient_rest_error(outcome.error())) co_return outcome;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return outcome;
    auto delay = backoff.next_delay();
    if (!delay) co_return outcome;
    KIVO_EVENT(platform::tracing::Level::Warn, "kivo_sdk::client::retry", "retrying REST call after transient error",
               {"error", rest::debug_string(outcome.error())}, {"retry_after", debug_duration(*delay)});
    asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
    auto [waited] = co_await timer.async_wait(platform::rt::compat::as_tuple(asio::use_awaitable));
    if (waited) co_return outcome;  // cancelled while waiting
  }
}

}  // namespace kivo::client
