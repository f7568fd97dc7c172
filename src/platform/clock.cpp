/*
 * Implements the process-wide SystemClock and ManualClock, which keeps each clock as a tick count
 * in an atomic so concurrent reads see whole values and only advance() or set_wall() move time.
 */
#include "platform/clock.hpp"

#include "platform/panic.hpp"

namespace kivo::platform {

using std::chrono::steady_clock;
using std::chrono::system_clock;

std::shared_ptr<Clock> SystemClock::shared() {
  // A function-local static is built once, even under concurrent first calls, so all callers share
  // one instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock() : ManualClock(steady_clock::now(), system_clock::now()) {}

ManualClock::ManualClock(steady_clock::time_point steady, system_clock::time_point wall)
    : steady_(steady.time_since_epoch().count()), wall_(wall.time_since_epoch().count()) {}

steady_clock::time_point ManualClock::now_steady() const {
  return steady_clock::time_point(steady_clock::duration(steady_.load()));
}

system_clock::time_point ManualClock::now_wall() const {
  return system_clock::time_point(system_clock::duration(wall_.load()));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  if (d.count() < 0) throw Panic("a clock cannot be advanced backwards");
  // duration_cast truncates, so a step finer than a clock's tick moves that clock less than d.
  steady_.fetch_add(std::chrono::duration_cast<steady_clock::duration>(d).count());
  wall_.fetch_add(std::chrono::duration_cast<system_clock::duration>(d).count());
}

void ManualClock::set_wall(system_clock::time_point wall) { wall_.store(wall.time_since_epoch().count()); }

}  // namespace kivo::platform
