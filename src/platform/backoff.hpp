// Randomised exponential backoff: the arithmetic only (no retry policy, no deadline, no random
// source of its own).
//
// Each call to next(u) randomises the current interval with the caller's uniform draw u in [0, 1),
// then multiplies the current interval by `multiplier`, capped at max_interval:
//
//   randomised = lo + u * (hi - lo + 1),  lo = interval * (1 - f),  hi = interval * (1 + f)
//
// with f the randomization_factor, so every value of [lo, hi] is reachable and u = 0 gives lo.
// The caller owns the random source (tests pass chosen draws). Not thread-safe: one instance per
// retry loop. The service client's retry policy (client/retry.hpp) is built on it.
#pragma once

#include <chrono>

namespace kivo::platform {

struct BackoffConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(500);
  double multiplier = 1.5;  // below 1 counts as 1
  std::chrono::nanoseconds max_interval = std::chrono::seconds(60);  // at least initial_interval
  double randomization_factor = 0.5;  // 0 gives exact intervals; clamped to [0, 1]
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffConfig config = {});

  // The next wait for the uniform draw `u` in [0, 1); advances the interval.
  std::chrono::nanoseconds next(double u);
  // The interval the next call randomises (before randomisation).
  std::chrono::nanoseconds current_interval() const { return current_; }
  // Back to the initial interval.
  void reset() { current_ = config_.initial_interval; }

  // The randomisation itself: `u` in [0, 1).
  static std::chrono::nanoseconds randomize(std::chrono::nanoseconds interval, double factor, double u);
  // The interval after `interval`: interval * multiplier, at most max_interval.
  static std::chrono::nanoseconds grow(std::chrono::nanoseconds interval, double multiplier,
                                       std::chrono::nanoseconds max_interval);

 private:
  BackoffConfig config_;
  std::chrono::nanoseconds current_;
};

}  // namespace kivo::platform
