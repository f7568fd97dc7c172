#include "client/grpc_pump.hpp"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include "platform/os/signal_stack.hpp"

namespace kivo::client::detail {

struct CallPump::Idle {
  std::vector<std::weak_ptr<IdleWork>> work;
};

// Wakes the pump for the tasks handed over: an alarm already due, whose event the queue hands
// out as soon as the pump polls. One is in flight at a time; tasks handed over meanwhile join
// its batch.
struct CallPump::Wake final : PumpEvent {
  CallPump* pump;
  grpc::Alarm alarm;
  explicit Wake(CallPump* p) : pump(p) {}
  void on_event(bool) override {
    std::vector<PumpEvent*> batch;
    {
      std::lock_guard lock(pump->handed_mu_);
      batch.swap(pump->handed_);
      pump->wake_ = nullptr;
    }
    delete this;
    for (PumpEvent* task : batch) task->on_event(true);
  }
};

CallPump& CallPump::global() {
  // Never destroyed: its thread may be inside the queue at exit (see the header).
  static CallPump* pump = new CallPump();
  return *pump;
}

CallPump::CallPump() : idle_(std::make_unique<Idle>()) {
  std::thread([this] {
    pthread_setname_np(pthread_self(), "kivo-grpc");
    // A crash handler must be able to run even when a handler overflowed this thread's stack.
    platform::AltSignalStack signal_stack;
    run();
  }).detach();
}

void CallPump::run_on_pump(PumpEvent* task) {
  std::lock_guard lock(handed_mu_);
  handed_.push_back(task);
  if (wake_) return;
  wake_ = new Wake(this);
  // Set under the lock: the pump takes the batch (and forgets this wake-up) only after the
  // alarm fired, so no task is left behind without an alarm coming for it.
  wake_->alarm.Set(&queue_, gpr_time_0(GPR_CLOCK_MONOTONIC), wake_);
}

void CallPump::defer_until_idle(std::weak_ptr<IdleWork> work) {
  auto& pending = idle_->work;
  // A pump that is never idle would keep every entry: let go of those gone meanwhile.
  if (pending.size() >= 1024 && pending.size() % 1024 == 0)
    std::erase_if(pending, [](const std::weak_ptr<IdleWork>& w) { return w.expired(); });
  pending.push_back(std::move(work));
}

void CallPump::run() {
  const gpr_timespec now = gpr_time_0(GPR_CLOCK_MONOTONIC);
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    if (idle_->work.empty()) {
      if (!queue_.Next(&tag, &ok)) return;  // shut down (never, see global())
    } else {
      // A deadline in the past still polls the connection once: what has arrived is handed out
      // first, and the deferred work runs only when nothing has.
      const auto status = queue_.AsyncNext(&tag, &ok, now);
      if (status == grpc::CompletionQueue::SHUTDOWN) return;
      if (status == grpc::CompletionQueue::TIMEOUT) {
        std::vector<std::weak_ptr<IdleWork>> due;
        due.swap(idle_->work);
        for (auto& w : due) {
          if (auto work = w.lock()) work->on_idle();
        }
        continue;
      }
    }
    static_cast<PumpEvent*>(tag)->on_event(ok);
  }
}

}  // namespace kivo::client::detail
