// Retry policy of the service client: the five backoff settings, the backoff state of one call,
// and which gRPC codes count as transient.
//
// `RetryConfig` is copied into every client and never changed. `CallBackoff` is made when a call
// (or one page of a listing) starts and dies with it; it is not shared between threads. Its
// intervals are platform::ExponentialBackoff's; it adds the elapsed-time bound and the random
// source. The clock and the random source are injectable so tests can drive the bound and the
// randomised delays deterministically. No I/O; the waiting itself is the caller's (retry_grpc in
// call_frame.hpp for gRPC calls, retry_rest in rest_retry.hpp for REST calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/errors.hpp"
#include "platform/backoff.hpp"

namespace kivo::client {

struct RetryConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(100);
  double multiplier = 2.0;
  double randomization_factor = 0.25;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(10);
  std::optional<std::chrono::nanoseconds> max_elapsed_time = std::chrono::seconds(30);
};

// True exactly for deadline exceeded (4), resource exhausted (8), internal (13), unavailable (14).
constexpr bool is_transient_code(StatusCode code) {
  switch (code) {
    case StatusCode::kDeadlineExceeded:
    case StatusCode::kResourceExhausted:
    case StatusCode::kInternal:
    case StatusCode::kUnavailable:
      return true;
    default:
      return false;
  }
}

// The debug form of a duration as the retry event shows it: "102.345678ms", "1.5s", "10s", "750µs".
std::string debug_duration(std::chrono::nanoseconds d);

// A 64-bit random number of the current thread's generator.
std::uint64_t thread_random_u64();
// Uniform in [0, 1) with 53 bits of precision, from a 64-bit random number.
constexpr double unit_interval(std::uint64_t x) {
  return static_cast<double>(x >> 11) / 9007199254740992.0;  // 2^53
}

class CallBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Random = std::function<std::uint64_t()>;

  // Reads the clock now: the elapsed-time bound counts from here, attempts included.
  explicit CallBackoff(const RetryConfig& config, Clock clock = {}, Random random = {});

  // The delay before the next attempt, or nothing when the elapsed-time bound forbids another.
  std::optional<std::chrono::nanoseconds> next_delay();

  std::chrono::nanoseconds current_interval() const { return backoff_.current_interval(); }

 private:
  std::chrono::steady_clock::time_point now() const;

  platform::ExponentialBackoff backoff_;
  std::optional<std::chrono::nanoseconds> max_elapsed_time_;
  Clock clock_;
  Random random_;
  std::chrono::steady_clock::time_point start_;
};

// Makes the backoff state of each call from the settings and the (injectable) sources.
struct BackoffFactory {
  RetryConfig config;
  CallBackoff::Clock clock;
  CallBackoff::Random random;
  CallBackoff make() const { return CallBackoff(config, clock, random); }
};

}  // namespace kivo::client
