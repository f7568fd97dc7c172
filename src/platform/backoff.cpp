/*
 * Implements the backoff arithmetic. The constructor sanitizes the config once. next() randomizes
 * the current interval before growing it, so the first wait is centred on initial_interval.
 */
#include "platform/backoff.hpp"

#include <algorithm>
#include <cstdint>

namespace kivo::platform {

using std::chrono::nanoseconds;

namespace {
BackoffConfig sanitized(BackoffConfig c) {
  c.randomization_factor = std::clamp(c.randomization_factor, 0.0, 1.0);
  // Written as a negation so that a NaN multiplier, which fails every comparison, is also reset to
  // 1.
  if (!(c.multiplier >= 1.0)) c.multiplier = 1.0;
  if (c.initial_interval < nanoseconds::zero()) c.initial_interval = nanoseconds::zero();
  if (c.max_interval < c.initial_interval) c.max_interval = c.initial_interval;
  return c;
}
}  // namespace

ExponentialBackoff::ExponentialBackoff(BackoffConfig config)
    : config_(sanitized(config)), current_(config_.initial_interval) {}

nanoseconds ExponentialBackoff::next(double u) {
  nanoseconds out = randomize(current_, config_.randomization_factor, u);
  current_ = grow(current_, config_.multiplier, config_.max_interval);
  return out;
}

nanoseconds ExponentialBackoff::randomize(nanoseconds interval, double factor, double u) {
  double base = static_cast<double>(interval.count());
  double delta = factor * base;
  // For an interval of 1000 ns and factor 0.5: lo is 500 and hi is 1500, and u = 0.5 gives 500 +
  // 0.5 * 1001 = 1000.5, truncated to 1000.
  double lo = base - delta;
  double hi = base + delta;
  // Every value of [lo, hi] is reachable; u = 0 gives lo.
  return nanoseconds(static_cast<std::int64_t>(lo + u * (hi - lo + 1)));
}

nanoseconds ExponentialBackoff::grow(nanoseconds interval, double multiplier, nanoseconds max_interval) {
  double next = static_cast<double>(interval.count()) * multiplier;
  // A product at or above the cap returns max_interval exactly. For example, 40 s * 1.5 = 60 s
  // returns the 60 s cap.
  if (next >= static_cast<double>(max_interval.count())) return max_interval;
  return nanoseconds(static_cast<std::int64_t>(next));
}

}  // namespace kivo::platform
