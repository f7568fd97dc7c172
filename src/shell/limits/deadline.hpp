// The point in time at which a run must stop, and its cancellation, as a value that pure code
// (pattern matchers, string expansions, text-processing cores) can poll in its inner loops.
//
// Owned by whoever runs the work (the interpreter holds one per run) and passed down by
// reference. `expired()` reads the clock only once every `kStride` calls, so a loop may call it
// on every step; once it has returned true it keeps returning true. Code that sees it expire
// stops early with whatever partial answer it has; the owner turns that into its error. Not
// thread-safe (one run at a time); calls only the standard library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kivo::shell {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kStride = 256;

  // Never expires.
  Deadline() = default;
  // Expires at `at`, or as soon as `cancelled` (when set) returns true.
  explicit Deadline(Clock::time_point at, std::function<bool()> cancelled = nullptr)
      : at_(at), cancelled_(std::move(cancelled)) {}

  bool expired() {
    if (expired_) return true;
    if (++ticks_ < kStride) return false;
    return check_now();
  }
  // Reads the clock (and the cancellation) now.
  bool check_now() {
    ticks_ = 0;
    if (Clock::now() > at_ || (cancelled_ && cancelled_())) expired_ = true;
    return expired_;
  }
  // A copy that expires no later than `at` (and on the same cancellation); not yet expired.
  Deadline narrowed_to(Clock::time_point at) const {
    Deadline d = *this;
    if (at < d.at_) d.at_ = at;
    d.ticks_ = 0;
    d.expired_ = false;
    return d;
  }
  // A copy that also counts as cancelled as soon as `also` returns true (a pipeline stage its
  // host ends); not yet expired.
  Deadline also_cancelled_by(std::function<bool()> also) const {
    Deadline d = *this;
    d.cancelled_ = [before = cancelled_, also = std::move(also)] { return (before && before()) || also(); };
    d.ticks_ = 0;
    d.expired_ = false;
    return d;
  }
  // True when it expired because of cancellation rather than time.
  bool cancelled() const { return cancelled_ && cancelled_(); }
  Clock::time_point at() const { return at_; }

 private:
  Clock::time_point at_ = Clock::time_point::max();
  std::function<bool()> cancelled_;
  std::uint32_t ticks_ = 0;
  bool expired_ = false;
};

}  // namespace kivo::shell
