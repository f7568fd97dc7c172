// CallPump: the one completion queue every gRPC call of the process is bound to, and the one
// thread that polls it.
//
// The thread that waits on a completion queue does gRPC's network work itself: it reads the
// connection, runs the transport and hands out the finished operations, with no hand-off to
// gRPC's own threads. One thread serves every call (calls share one connection per service,
// which gRPC works on one thread at a time anyway), so a burst of small calls costs no thread
// switches inside gRPC; the only switch per call is the hand-back to the awaiting coroutine.
// Measured against gRPC's callback API on 5,000 cold reads of 1 KiB (bench/cold_small_reads):
// about a third of the CPU per call.
//
// Operations are started from any thread with the queue and a tag that is a `PumpEvent*`; the
// pump thread calls its `on_event` when the operation finishes. An event handler runs on the
// pump thread and must return promptly (decode, append, post elsewhere): everything else in the
// process that talks to the service waits meanwhile. It may start further operations.
//
// Calls are started on the pump thread too (`run_on_pump`): gRPC then works on the connection
// from that one thread only. A call started on another thread contends for the connection with
// the pump, and gRPC hands the loser's work to threads of its own, a further thread switch or
// two per call. Starts handed over while the pump is busy are taken in one batch.
//
// Work that must wait a little for what gRPC may still bring (a stream whose reader has stopped
// and whose end is still to come) is handed to `after_grace` from an event handler: it runs on the
// pump thread once kGrace has passed, unless it is gone by then.
//
// Created on first use; never destroyed, like the runtime: the thread keeps polling until the
// process ends (a call still in flight at exit is simply never finished). Thread-safe.
// Internal to src/client; includes gRPC.
#pragma once

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kivo::client::detail {

// What an operation's tag points at.
class PumpEvent {
 public:
  // `ok` is the operation's outcome as gRPC reports it for the operation's kind.
  virtual void on_event(bool ok) = 0;

 protected:
  ~PumpEvent() = default;
};

// Work run on the pump thread once its grace has passed.
class GraceWork {
 public:
  virtual void on_grace_end() = 0;

 protected:
  ~GraceWork() = default;
};

class CallPump {
 public:
  static CallPump& global();

  grpc::CompletionQueue* queue() { return &queue_; }

  // From any thread: calls `task->on_event(true)` on the pump thread, soon, in the order handed
  // over. The task must stay alive until then.
  void run_on_pump(PumpEvent* task);

  // How long after_grace waits. A service that ends a stream right after its last message
  // has the end on the wire well within it, even on a loaded machine.
  static constexpr int kGraceMs = 5;

  // From an event handler (the pump thread) only: runs `work` on the pump thread once kGraceMs
  // have passed (or soon after, when the pump is busy then), unless it is gone by then.
  void after_grace(std::weak_ptr<GraceWork> work);

 private:
  CallPump();
  void run();

  grpc::CompletionQueue queue_;
  struct Wake;
  std::mutex handed_mu_;
  std::vector<PumpEvent*> handed_;  // under handed_mu_
  Wake* wake_ = nullptr;            // under handed_mu_: the wake-up event in flight, if any
  // Runs the work whose grace has passed.
  void run_due(gpr_timespec now);

  // Touched by the pump thread only. In the order of their deadlines, since every grace is as
  // long as the others.
  std::deque<std::pair<gpr_timespec, std::weak_ptr<GraceWork>>> graced_;
};

}  // namespace kivo::client::detail
