// TaskSet: a group of spawned tasks that is cancelled when dropped.
//
// spawn() starts a task on an executor at once. Dropping the set (or cancel_all()) emits a
// terminal cancellation to every member still running, on the member's own executor, so the
// cancellation reaches whatever the member is awaiting; members then unwind by themselves
// (the set does not wait for them; join() does). A member's failure other than cancellation
// is reported on stderr and to the tracing facade, and does not affect the others.
// Thread-safe: spawn, cancel_all, size and join may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>

#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt {

class TaskSet;

namespace detail {
struct TaskSetState;
struct TaskSetMember {
  explicit TaskSetMember(Executor e) : ex(std::move(e)) {}
  Executor ex;
  asio::cancellation_signal signal;  // emitted only on `ex`
};
// Completion of a member: reports a failure, removes the member, wakes join(). Holds the
// member (and so the signal its cancellation slot points into) until it has run.
struct TaskSetDone {
  std::shared_ptr<TaskSetState> state;
  std::shared_ptr<TaskSetMember> member;
  std::uint64_t id;
  void operator()(std::exception_ptr ep) const;
};
}  // namespace detail

// A handle that cancels one spawned task from any thread (see spawn_cancellable).
class CancelHandle {
 public:
  CancelHandle() = default;
  // Emits a terminal cancellation on the task's own executor. Thread-safe; a no-op once the
  // task has finished. Dropping the handle does not cancel the task.
  void cancel() const;

 private:
  template <class T, class Done>
  friend CancelHandle spawn_cancellable(Executor ex, Task<T> task, Done done);
  explicit CancelHandle(std::shared_ptr<detail::TaskSetMember> m) : member_(std::move(m)) {}
  std::shared_ptr<detail::TaskSetMember> member_;
};

// Starts `task` on `ex` and calls `done(std::exception_ptr, T)` (or `done(std::exception_ptr)`
// for void) on `ex` when it ends; a cancelled task ends with asio::system_error
// (operation_aborted) as its exception. The returned handle cancels it from any thread: the
// bridge for callers outside the runtime (Python awaitables, foreign callbacks).
template <class T, class Done>
CancelHandle spawn_cancellable(Executor ex, Task<T> task, Done done) {
  auto member = std::make_shared<detail::TaskSetMember>(ex);
  auto slot = member->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot, [member, done = std::move(done)](std::exception_ptr ep) mutable {
                     done(ep);
                   }));
  } else {
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(slot, [member, done = std::move(done)](std::exception_ptr ep, T v) mutable {
                     done(ep, std::move(v));
                   }));
  }
  return CancelHandle(std::move(member));
}

class TaskSet {
 public:
  TaskSet();
  ~TaskSet();  // cancels every member still running; does not wait
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on `ex` (default: a worker of the global runtime).
  void spawn(Executor ex, Task<void> task) {
    auto done = add_member(ex);
    auto slot = done.member->signal.slot();
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
  }
  void spawn(Task<void> task) { spawn(Runtime::global().executor(), std::move(task)); }
  // Starts the task made by `make()`, keeping `make` (a lambda and its captures) alive as
  // long as the task runs: the safe way to spawn a capturing lambda coroutine.
  template <class F>
    requires std::is_invocable_r_v<Task<void>, F&>
  void spawn(Executor ex, F make) {
    auto done = add_member(ex);
    auto slot = done.member->signal.slot();
    asio::co_spawn(ex, std::move(make), asio::bind_cancellation_slot(slot, std::move(done)));
  }

  // Cancels every member running now; the set stays usable.
  void cancel_all();
  // Members that have not finished yet.
  std::size_t size() const;
  // Waits until no member is running. Cancellable (throws operation_aborted).
  Task<void> join();


 private:
  detail::TaskSetDone add_member(const Executor& ex);
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace kivo::platform::rt
