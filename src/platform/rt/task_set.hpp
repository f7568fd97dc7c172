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
#include <memory>

#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt {

class TaskSet {
 public:
  TaskSet();
  ~TaskSet();  // cancels every member still running; does not wait
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Executor ex, Task<void> task);
  void spawn(Task<void> task);  // on a worker of the global runtime

  // Cancels every member running now; the set stays usable.
  void cancel_all();
  // Members that have not finished yet.
  std::size_t size() const;
  // Waits until no member is running. Cancellable (throws operation_aborted).
  Task<void> join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo::platform::rt
