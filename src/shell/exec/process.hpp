// Processes: the interpreter's lines of execution. The run is one; every stage of a pipeline
// but the last runs in a process of its own (the last runs in the process that runs the
// pipeline, its host), so that the stages run together over the pipes between them
// (exec/pipe.hpp) and a reader that stops ends its writer.
//
// A stage is a coroutine of its own (co_spawn) on a StageExecutor: whatever resumes it (its
// start, the end of a filesystem call or a timer, a pipe it waits on) is posted as a job to its
// host's Process, from any thread. Jobs run only when the host runs them, in its own waits
// (Shell::wait_until), one at a time on the run's thread, each between two swaps of the shell's
// per-process state (Shell::ProcessState): so the processes take turns, each sees its own
// variables, options, traps and call stack, and no two ever run at once. When a host has no job
// to run and what it waits for has not happened, it parks: a new job or a change of the pipe it
// watches wakes it. A stage that hosts a pipeline of its own does the same in its turn.
//
// Ending: a stage ends by itself (its command ended, or a write into a pipe nobody reads
// ended it as SIGPIPE would); its host waits for every stage before the pipeline ends. When the
// run must end (a limit, cancellation) the host marks its stages killed and cancels what they
// wait for: each stops at its next check and unwinds. Cancelling a parked host forwards the
// cancellation to its stages. A host whose coroutine is destroyed while stages live (an
// abandoned run) gives them up: their jobs are never run nor destroyed, so that nothing of
// theirs runs on a shell that has moved on.
//
// Thread-safety: post() and wake() may be called from any thread (one mutex, held for a few
// instructions, never while a job runs); everything else belongs to the run's thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/rt/detail/wait_queue.hpp"
#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

// A move-only job (what Asio hands an executor): resumes a stage where it waited.
class ProcessJob {
 public:
  template <class F>
  explicit ProcessJob(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() {
    std::unique_ptr<Base> run = std::move(impl_);
    run->call();
  }
  // Gives the job up without running or destroying it: what it would resume never runs.
  void leak() { (void)impl_.release(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { std::move(fn)(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

using ParkWait = platform::rt::detail::Nothing;

class Process final : public platform::rt::detail::WaitOwner<ParkWait> {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  struct Queued {
    std::shared_ptr<Stage> stage;
    ProcessJob job;
  };
  // A job of one of its stages (any thread). Given up at once once this process gave up.
  void post(std::shared_ptr<Stage> stage, ProcessJob job);
  std::optional<Queued> take();
  bool has_jobs();
  // Gives up its stages (its coroutine is being destroyed): queued and later jobs are leaked.
  void give_up();
  // Hands the queued jobs of stages that have ended to those stages' outer executors.
  void hand_on_jobs_of_ended_stages();

  // Suspends until woken: a job posted, a watched pipe changed, wake() or cancellation. Returns
  // at once when one of those happened since the last park.
  template <class Token>
  auto park(Token&& token) {
    return platform::rt::detail::async_wait<ParkWait>(this, std::forward<Token>(token),
                                                      [this](platform::rt::detail::Waiter<ParkWait>* w) {
                                                        enqueue_park(w);
                                                      });
  }
  void wake();

  // The stages it started that may still run (cancellation of its park reaches them).
  std::vector<std::weak_ptr<Stage>> started;
  // A stage failed: its failure ends this process at its next wait.
  std::exception_ptr failure;
  // Its host ended it: it stops at its next check (its deadline reads as cancelled).
  bool killed = false;
  // The run's own process: it goes through the run's executor now and then between its stages'
  // jobs (Shell::wait_until).
  bool is_run = false;
  Deadline::Clock::time_point last_yield{};  // never: the first job goes after a yield

 private:
  void enqueue_park(platform::rt::detail::Waiter<ParkWait>* w);
  void cancel_waiter(platform::rt::detail::Waiter<ParkWait>* w) noexcept override;

  std::mutex mu_;
  std::deque<Queued> jobs_;
  platform::rt::detail::Waiter<ParkWait>* parked_ = nullptr;
  bool woken_ = false;
  bool given_up_ = false;
};

// A pipeline stage running in a process of its own. Shared by its executor (every handler that
// may resume it, and work it started that may outlive it and the shell), its host's pipeline and
// the host's Process. Once it has ended it keeps nothing of the shell: its host lets its state,
// descriptors and pipes go.
struct Stage {
  std::weak_ptr<Process> host;    // runs its jobs
  std::shared_ptr<Process> proc;  // its own process (its parking, and the stages it starts)
  asio::execution_context* context = nullptr;  // the run's, for its timers
  Shell::ProcessState state;  // its state while it does not run
  Io io;                      // its descriptors
  std::shared_ptr<Pipe> input;   // the pipe it reads (null for the first stage)
  std::shared_ptr<Pipe> output;  // the pipe it writes
  BufferCharge charge;           // its copy of the shell's variables
  asio::cancellation_signal cancel;
  // The executor of the process that started it. What is posted to the stage once it has ended
  // is no part of it (work it started that outlives it: a filesystem's fetch, its timers) and
  // goes there instead.
  asio::any_io_executor outer;
  std::atomic<bool> done{false};  // read from any thread by its executor
  int status = 0;
};

// Runs a stage's handlers as jobs of its host (see above), and once the stage has ended, on the
// executor of the process that started it. Never runs one inline.
class StageExecutor {
 public:
  explicit StageExecutor(std::shared_ptr<Stage> stage) noexcept : stage_(std::move(stage)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *stage_->context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  StageExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    post_job(ProcessJob(std::forward<F>(f)));
  }

  friend bool operator==(const StageExecutor& a, const StageExecutor& b) noexcept { return a.stage_ == b.stage_; }
  friend bool operator!=(const StageExecutor& a, const StageExecutor& b) noexcept { return !(a == b); }

 private:
  void post_job(ProcessJob job) const;
  std::shared_ptr<Stage> stage_;
};

}  // namespace kivo::shell
