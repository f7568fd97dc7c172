// Clock: the steady and wall clocks behind one small interface, so tests can drive time.
//
// Components that measure idle times or stamp records take a `std::shared_ptr<Clock>`;
// production passes SystemClock::shared(), tests a ManualClock they advance by hand. Both
// are thread-safe. Note that a ManualClock does not drive Asio timers: code that sleeps uses
// the runtime's timers; a Clock is for reading time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace kivo::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
  virtual std::chrono::system_clock::time_point now_wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point now_wall() const override { return std::chrono::system_clock::now(); }
  // One shared instance for the process.
  static std::shared_ptr<Clock> shared();
};

// Starts at the given instants (default: the real clocks at construction); moves only when told.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(std::chrono::steady_clock::time_point steady, std::chrono::system_clock::time_point wall);

  std::chrono::steady_clock::time_point now_steady() const override;
  std::chrono::system_clock::time_point now_wall() const override;

  // Moves both clocks forward by `d` (d >= 0).
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (it may jump backwards, as a real one can).
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  std::atomic<std::chrono::steady_clock::rep> steady_;
  std::atomic<std::chrono::system_clock::rep> wall_;
};

}  // namespace kivo::platform
