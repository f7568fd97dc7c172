// Randomised exponential backoff: the arithmetic only (no retry policy, no deadline).
//
// Each call to next() returns the current interval randomised by +/- randomization_factor,
// then multiplies the current interval by `multiplier`, capped at max_interval:
//
//   randomised = interval * (1 + randomization_factor * (2u - 1)),  u uniform in [0, 1)
//
// so the result lies in [interval * (1 - f), interval * (1 + f)]. The random source is a
// seeded std::mt19937_64, so tests pass a seed and get the same sequence every time. Not
// thread-safe: one instance per retry loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace kivo::platform {

struct BackoffConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(500);
  double multiplier = 1.5;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(60);
  double randomization_factor = 0.5;  // 0 gives exact intervals; clamped to [0, 1]
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffConfig config = {});  // seeded from std::random_device
  ExponentialBackoff(BackoffConfig config, std::uint64_t seed);

  // The next wait, randomised; advances the interval.
  std::chrono::nanoseconds next();
  // The interval the next call randomises (before randomisation).
  std::chrono::nanoseconds current_interval() const { return current_; }
  // Back to the initial interval.
  void reset() { current_ = config_.initial_interval; }
  const BackoffConfig& config() const { return config_; }

  // The randomisation itself: `u` in [0, 1).
  static std::chrono::nanoseconds randomize(std::chrono::nanoseconds interval, double factor, double u);
  // The interval after `interval`: interval * multiplier, at most max_interval.
  static std::chrono::nanoseconds grow(std::chrono::nanoseconds interval, double multiplier,
                                       std::chrono::nanoseconds max_interval);

 private:
  BackoffConfig config_;
  std::chrono::nanoseconds current_;
  std::mt19937_64 rng_;
};

}  // namespace kivo::platform
