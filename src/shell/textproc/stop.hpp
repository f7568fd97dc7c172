// StopCheck: how the long loops of the text algorithms (matchers, sed cycles, awk loops, sorts)
// notice that the run they belong to must end (its timeout passed, it was cancelled).
//
// The owner gives a probe (the command's `should_stop`); loops call tick() with the work they
// did, and only every kInterval units is the probe asked, so a tick costs a subtraction and a
// compare. Once the probe said stop, every later tick says stop too. Not thread-safe: one check
// belongs to one command's run. Calls only the standard library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace kivo::shell::textproc {

class StopCheck {
 public:
  // Never stops.
  StopCheck() = default;
  explicit StopCheck(std::function<bool()> probe) : probe_(std::move(probe)) {}
  // `room(bytes)` says whether the output being built may grow to `bytes` (the command's
  // CommandContext::can_hold_output).
  StopCheck(std::function<bool()> probe, std::function<bool(std::uint64_t)> room)
      : probe_(std::move(probe)), room_(std::move(room)) {}

  // Counts `work` units (a matcher step, a line, a comparison); true when the run must stop.
  bool tick(std::uint64_t work = 1) {
    if (left_ > work) {
      left_ -= work;
      return false;
    }
    return poll();
  }

  // Asks the probe now.
  bool poll() {
    if (!stopped_ && probe_ && probe_()) stopped_ = true;
    left_ = stopped_ ? 0 : kInterval;  // once stopped, every tick answers stop
    return stopped_;
  }

  bool stopped() const { return stopped_; }

  // The output being built is about to hold `bytes`. Past 1 MiB, each time it has grown by an
  // eighth the room probe is asked for the next eighth ahead; when there is no room the work
  // stops (the owner's run then ends with its memory limit error). True when it must stop.
  bool grow(std::uint64_t bytes) {
    if (bytes < next_room_check_ || !room_) return stopped_;
    next_room_check_ = bytes + std::max<std::uint64_t>(bytes / 8, kRoomStep);
    if (!room_(next_room_check_)) {
      stopped_ = true;
      left_ = 0;
    }
    return stopped_;
  }

  // Gives up: the work cannot be finished within the matcher's limits. The first text stays.
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    stopped_ = true;
    left_ = 0;
  }
  // Why the work was given up; empty when it was not (or only the run is ending).
  const std::string& failure() const { return failure_; }

  // A matcher step costs a few nanoseconds: asking every 16 Ki units keeps the probe (a clock
  // read) far below a percent of the work and the reaction well below a millisecond.
  static constexpr std::uint64_t kInterval = 1u << 14;
  static constexpr std::uint64_t kRoomStep = 1u << 20;

 private:
  std::function<bool()> probe_;
  std::function<bool(std::uint64_t)> room_;
  std::uint64_t next_room_check_ = kRoomStep;
  std::uint64_t left_ = kInterval;
  bool stopped_ = false;
  std::string failure_;
};

}  // namespace kivo::shell::textproc
