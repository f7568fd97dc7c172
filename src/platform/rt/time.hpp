// Timers for coroutines: sleeps, a periodic Interval, and a timeout wrapper.
//
// All waits use asio::steady_timer on the awaiting coroutine's own executor, so they hold
// no thread and are cancelled by Asio per-operation cancellation (cancelling the coroutine,
// the `||` operator, bind_cancellation_slot); a cancelled sleep throws
// asio::system_error(operation_aborted). An Interval belongs to one coroutine at a time.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>

#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

inline Task<void> sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline Task<void> sleep_for(Duration d) { co_return co_await sleep_until(SteadyClock::now() + d); }

// Ticks every `period`. The first tick completes at once; later ticks fall on start + k *
// period. Ticks missed because the consumer was late are skipped, not bunched: the next
// tick is the first multiple of the period after now.
class Interval {
 public:
  Interval(Executor ex, Duration period) : timer_(std::move(ex)), period_(period), next_(SteadyClock::now()) {}

  // Waits for the next tick; returns its scheduled time.
  Task<TimePoint> tick() {
    TimePoint deadline = next_;
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ = next_deadline(deadline, period_, SteadyClock::now());
    co_return deadline;
  }
  // The next tick is one period from now.
  void reset() { next_ = SteadyClock::now() + period_; }
  Duration period() const { return period_; }

  // The deadline after a tick scheduled at `last`, seen at `now`: last + period, or when that
  // is already past, the first last + k * period later than now.
  static TimePoint next_deadline(TimePoint last, Duration period, TimePoint now) {
    TimePoint next = last + period;
    if (next > now || period <= Duration::zero()) return next;
    auto missed = (now - last) / period;  // whole periods elapsed since `last`
    return last + (missed + 1) * period;
  }

 private:
  asio::steady_timer timer_;
  Duration period_;
  TimePoint next_;
};

// Awaits a race made with the `||` of awaitable_operators. When every side failed (a cancelled
// caller cancels each of them), the race throws asio::multiple_exceptions; this throws the first
// side's exception instead, as that side alone would have (a cancellation stays a cancellation).
template <class T>
Task<T> raced(Task<T> race) {
  std::exception_ptr first;
  try {
    co_return co_await std::move(race);
  } catch (const asio::multiple_exceptions& e) {
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

// Runs `task` with a deadline: its result, or nullopt (false for void tasks) if the time ran
// out first, in which case the task has been cancelled and has ended. A cancelled caller gets
// the task's exception (operation_aborted for a task that waits).
template <class T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(Duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await raced(std::move(task) || sleep_for(d));
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::optional<T>();
  }
}

// Runs `task` on `ex` and resumes the caller on its own executor with the result (or the
// exception). Cancelling the caller cancels the task.
template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  co_return co_await asio::co_spawn(std::move(ex), std::move(task), asio::use_awaitable);
}

}  // namespace kivo::platform::rt
