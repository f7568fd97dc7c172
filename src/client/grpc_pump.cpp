#include "client/grpc_pump.hpp"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include "platform/os/signal_stack.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kivo::client::detail {

namespace {
// The completion queue hands a tag from the thread that gave it to gRPC to the pump through
// gRPC's own synchronisation, which ThreadSanitizer cannot see (the library is not built with
// it): these two calls tell it of that edge, so the pump's first touch of an object made on
// another thread (a wake-up's alarm) is not taken for a race. Nothing in other builds.
void handing_to_queue([[maybe_unused]] void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(tag);
#endif
}
void taken_from_queue([[maybe_unused]] void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(tag);
#endif
}
}  // namespace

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

CallPump::CallPump() {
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
  handing_to_queue(wake_);
  // Set under the lock: the pump takes the batch (and forgets this wake-up) only after the
  // alarm fired, so no task is left behind without an alarm coming for it.
  wake_->alarm.Set(&queue_, gpr_time_0(GPR_CLOCK_MONOTONIC), wake_);
}

void CallPump::after_grace(std::weak_ptr<GraceWork> work) {
  const gpr_timespec due =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(kGraceMs, GPR_TIMESPAN));
  graced_.emplace_back(due, std::move(work));
}

void CallPump::run_due(gpr_timespec now) {
  while (!graced_.empty() && gpr_time_cmp(graced_.front().first, now) <= 0) {
    std::weak_ptr<GraceWork> due = std::move(graced_.front().second);
    graced_.pop_front();
    if (auto work = due.lock()) work->on_grace_end();  // may hand over more work: pushed at the back
  }
}

void CallPump::run() {
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    if (graced_.empty()) {
      if (!queue_.Next(&tag, &ok)) return;  // shut down (never, see global())
    } else {
      // Waits at most until the first grace ends. A pump kept busy by events never times out:
      // the graces are looked at after each event too.
      const auto status = queue_.AsyncNext(&tag, &ok, graced_.front().first);
      if (status == grpc::CompletionQueue::SHUTDOWN) return;
      if (status == grpc::CompletionQueue::TIMEOUT) {
        run_due(gpr_now(GPR_CLOCK_MONOTONIC));
        continue;
      }
    }
    taken_from_queue(tag);
    static_cast<PumpEvent*>(tag)->on_event(ok);
    if (!graced_.empty()) run_due(gpr_now(GPR_CLOCK_MONOTONIC));
  }
}

}  // namespace kivo::client::detail
