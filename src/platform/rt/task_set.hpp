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
