/*
 * Supplies the per-call backoff of the retry rule. CallBackoff wraps the platform backoff and
 * measures elapsed time from construction with an injectable clock. Its jitter comes from an
 * injectable or per-thread random source, and debug_duration formats delays for the retry warning.
 */
#include "client/retry.hpp"

#include <random>

namespace kivo::client {

std::uint64_t thread_random_u64() {
  // Each thread seeds its own generator once from two random_device draws, so no lock is shared.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen();
}

std::string debug_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t whole;
  std::uint64_t frac;
  int frac_digits;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, frac_digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, frac_digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, frac_digits = 3, unit = "\xC2\xB5s";  // µs
  } else {
    whole = ns, frac = 0, frac_digits = 0, unit = "ns";
  }
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The fraction is left-padded to the unit's digits before trimming. For example, 1'005'000'000
    // ns gives "1.005s".
    digits.insert(0, static_cast<std::size_t>(frac_digits) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

// start_ is taken through now(), which reads clock_, so this relies on clock_ being declared
// before start_.
CallBackoff::CallBackoff(const RetryConfig& config, Clock clock, Random random)
    : backoff_(platform::BackoffConfig{.initial_interval = config.initial_interval,
                                       .multiplier = config.multiplier,
                                       .max_interval = config.max_interval,
                                       .randomization_factor = config.randomization_factor}),
      max_elapsed_time_(config.max_elapsed_time),
      clock_(std::move(clock)),
      random_(std::move(random)),
      start_(now()) {}

std::chrono::steady_clock::time_point CallBackoff::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::nanoseconds> CallBackoff::next_delay() {
  using std::chrono::nanoseconds;
  auto t = now();
  // A clock that steps back counts as no time elapsed.
  nanoseconds elapsed = t > start_ ? std::chrono::duration_cast<nanoseconds>(t - start_) : nanoseconds(0);
  if (max_elapsed_time_ && elapsed > *max_elapsed_time_) return std::nullopt;
  nanoseconds delay = backoff_.next(unit_interval(random_ ? random_() : thread_random_u64()));
  // Without max_elapsed_time the delay is always given. With it, 8s elapsed, a 10s limit and a 3s
  // delay return none.
  if (max_elapsed_time_ && elapsed + delay > *max_elapsed_time_) return std::nullopt;
  return delay;
}

}  // namespace kivo::client
