// Processes taking turns (see process.hpp): the queue of a host's stage jobs, parking, the
// swap of the per-process state, and the waits built on them (room in a pipe, more input).
#include "shell/exec/process.hpp"

#include <asio/use_awaitable.hpp>

#include "platform/rt/asio_compat.hpp"
#include "platform/rt/yield.hpp"

namespace kivo::shell {

using platform::rt::detail::Waiter;

// ---------- Process

Process::~Process() {
  // Waiters and jobs still here belong to stages given up: neither run nor destroyed.
  for (Queued& q : jobs_) q.job.leak();
}

void Process::post(std::shared_ptr<Stage> stage, ProcessJob job) {
  Waiter<ParkWait>* w = nullptr;
  {
    std::lock_guard lk(mu_);
    if (given_up_) {
      job.leak();
      return;
    }
    jobs_.push_back(Queued{std::move(stage), std::move(job)});
    w = std::exchange(parked_, nullptr);
  }
  if (w) w->complete({}, {});
}

std::optional<Process::Queued> Process::take() {
  std::lock_guard lk(mu_);
  if (jobs_.empty()) return std::nullopt;
  Queued q = std::move(jobs_.front());
  jobs_.pop_front();
  return q;
}

bool Process::has_jobs() {
  std::lock_guard lk(mu_);
  return !jobs_.empty();
}

void Process::give_up() {
  std::lock_guard lk(mu_);
  given_up_ = true;
  for (Queued& q : jobs_) q.job.leak();
  jobs_.clear();
}

void Process::hand_on_jobs_of_ended_stages() {
  std::vector<Queued> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->stage->done.load()) {
        ended.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Queued& q : ended) asio::post(q.stage->outer, std::move(q.job));
}

void Process::wake() {
  Waiter<ParkWait>* w = nullptr;
  {
    std::lock_guard lk(mu_);
    w = std::exchange(parked_, nullptr);
    if (!w) woken_ = true;
  }
  if (w) w->complete({}, {});
}

void Process::enqueue_park(Waiter<ParkWait>* w) {
  {
    std::lock_guard lk(mu_);
    if (!woken_ && jobs_.empty() && !given_up_) {
      parked_ = w;
      return;
    }
    woken_ = false;
  }
  w->complete({}, {});
}

void Process::cancel_waiter(Waiter<ParkWait>* w) noexcept {
  {
    std::lock_guard lk(mu_);
    if (parked_ != w) return;
    parked_ = nullptr;
  }
  // What this process waits for is its stages: they are cancelled too, so that whatever they
  // wait for ends and they can stop.
  for (const auto& weak : started)
    if (auto s = weak.lock(); s && !s->done.load()) s->cancel.emit(asio::cancellation_type::terminal);
  w->complete(asio::error::operation_aborted, {});
}

void StageExecutor::post_job(ProcessJob job) const {
  if (stage_->done.load()) {
    asio::post(stage_->outer, std::move(job));
    return;
  }
  if (auto host = stage_->host.lock()) host->post(stage_, std::move(job));
  else job.leak();
}

// ---------- the shell's side

void Shell::reset_processes() {
  proc = std::make_shared<Process>();
  proc->is_run = true;
  full_pipe = nullptr;
  err_trap_exempt = nullptr;
}

Shell::ProcessState Shell::copy_process_state() const {
  ProcessState s;
  s.st = st;
  s.proc = proc;
  s.full_pipe = full_pipe;
  s.err_trap_exempt = err_trap_exempt;
  s.deadline = deadline;
  s.command_timeouts = command_timeouts;
  s.call_depth = call_depth;
  s.child_depth = child_depth;
  s.subshell_depth = subshell_depth;
  s.flow = flow;
  s.flow_count = flow_count;
  s.loop_depth = loop_depth;
  s.in_condition = in_condition;
  s.errexit_suppressed = errexit_suppressed;
  s.call_stack = call_stack;
  s.current_line = current_line;
  s.last_bg_pid = last_bg_pid;
  s.last_bg_status = last_bg_status;
  s.last_optind = last_optind_;
  s.split_operand_literals = split_operand_literals;
  s.last_arg = last_arg;
  s.cmdsubs_run = cmdsubs_run;
  s.last_cmdsub_status = last_cmdsub_status;
  s.varredir_fds = varredir_fds;
  s.path_cache = path_cache;
  s.path_cache_for = path_cache_for;
  s.active_procsubs = active_procsubs;
  s.prefix_assigning = prefix_assigning;
  s.pending_decl_assigns = pending_decl_assigns;
  s.redirecting_external = redirecting_external;
  s.status_before_return = status_before_return;
  s.in_err_trap = in_err_trap;
  s.trap_depth = trap_depth;
  s.in_ps4 = in_ps4;
  s.trace_depth = trace_depth;
  s.arith_where = arith_where;
  s.current_root = current_root;
  return s;
}

void Shell::swap_process_state(ProcessState& s) {
  using std::swap;
  swap(st, s.st);
  swap(proc, s.proc);
  swap(full_pipe, s.full_pipe);
  swap(err_trap_exempt, s.err_trap_exempt);
  swap(deadline, s.deadline);
  swap(command_timeouts, s.command_timeouts);
  swap(call_depth, s.call_depth);
  swap(child_depth, s.child_depth);
  swap(subshell_depth, s.subshell_depth);
  swap(flow, s.flow);
  swap(flow_count, s.flow_count);
  swap(loop_depth, s.loop_depth);
  swap(in_condition, s.in_condition);
  swap(errexit_suppressed, s.errexit_suppressed);
  swap(call_stack, s.call_stack);
  swap(current_line, s.current_line);
  swap(last_bg_pid, s.last_bg_pid);
  swap(last_bg_status, s.last_bg_status);
  swap(last_optind_, s.last_optind);
  swap(split_operand_literals, s.split_operand_literals);
  swap(last_arg, s.last_arg);
  swap(cmdsubs_run, s.cmdsubs_run);
  swap(last_cmdsub_status, s.last_cmdsub_status);
  swap(varredir_fds, s.varredir_fds);
  swap(path_cache, s.path_cache);
  swap(path_cache_for, s.path_cache_for);
  swap(active_procsubs, s.active_procsubs);
  swap(prefix_assigning, s.prefix_assigning);
  swap(pending_decl_assigns, s.pending_decl_assigns);
  swap(redirecting_external, s.redirecting_external);
  swap(status_before_return, s.status_before_return);
  swap(in_err_trap, s.in_err_trap);
  swap(trap_depth, s.trap_depth);
  swap(in_ps4, s.in_ps4);
  swap(trace_depth, s.trace_depth);
  swap(arith_where, s.arith_where);
  swap(current_root, s.current_root);
}

namespace {

// How long the run may run its stages' work before it lets its executor run something else.
constexpr auto kYieldEvery = std::chrono::microseconds(200);

// Runs one job of a stage in the stage's own state, then puts the host's back. A stage that has
// ended lets go of its state, its descriptors and its pipes (their ends were closed as it
// ended): whatever still holds its executor (work it started) may outlive the shell, and must
// not keep anything of it.
void run_job(Shell& sh, Process::Queued& q) {
  Stage& s = *q.stage;
  if (s.done.load() && !s.state.proc) {
    asio::post(s.outer, std::move(q.job));  // no part of the stage: see Stage::outer
    return;
  }
  sh.swap_process_state(s.state);
  {
    ScopeExit back([&] { sh.swap_process_state(s.state); });
    q.job();
  }
  if (s.done.load() && s.state.proc) {
    s.state = Shell::ProcessState();
    s.io = Io();
    s.input = nullptr;
    s.output = nullptr;
    s.charge.set(0);
  }
}

}  // namespace

asio::awaitable<void> Shell::wait_until(const std::function<bool()>& ready, Pipe* watch, bool tearing_down) {
  const std::shared_ptr<Process> me = proc;
  for (;;) {
    if (!tearing_down && me->failure) std::rethrow_exception(std::exchange(me->failure, nullptr));
    if (ready()) co_return;
    if (me->has_jobs()) {
      // The run itself goes through its executor before it first runs its stages' work, and
      // again every kYieldEvery while they keep each other busy: the run's cancellation, its
      // timers and the worker's other tasks get their turn, as they would if each stage's
      // resumption went through it.
      if (me->is_run && Deadline::Clock::now() - me->last_yield >= kYieldEvery) {
        co_await platform::rt::yield_now();
        me->last_yield = Deadline::Clock::now();
      }
      std::optional<Process::Queued> job = me->take();
      if (job) run_job(*this, *job);
      continue;
    }
    // before parking: a process that must stop (cancelled, killed, out of time) stops here
    if (!tearing_down) check_limits();
    if (watch) watch->add_waiter(me);
    // a cancelled park only wakes it: what it waits for decides
    co_await me->park(platform::rt::compat::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Shell::wait_for_room() {
  std::shared_ptr<Pipe> pipe = std::move(full_pipe);
  full_pipe = nullptr;
  if (!pipe || !pipe->full() || pipe->reader_gone()) co_return;
  const std::function<bool()> ready = [&pipe] { return !pipe->full() || pipe->reader_gone(); };
  co_await wait_until(ready, pipe.get());
}

asio::awaitable<bool> Shell::pull_input(Input& in) {
  std::shared_ptr<Pipe> pipe = in.pipe;
  if (!pipe) co_return false;
  if (!pipe->has_data() && !pipe->writer_gone() && !pipe->reader_gone()) {
    const std::function<bool()> ready = [&pipe] {
      return pipe->has_data() || pipe->writer_gone() || pipe->reader_gone();
    };
    co_await wait_until(ready, pipe.get());
  }
  if (!pipe->has_data() || pipe->reader_gone()) {
    in.pipe = nullptr;  // the end of the stream
    co_return false;
  }
  // What was read goes; the rest and the new bytes are what the input holds now: one piece is
  // taken as it is (the writes gathered in it, or another owner's bytes: cat of a whole file),
  // anything else is copied together, counted before the copy is made.
  const bool drained = in.pos >= in.text().size();
  const std::uint64_t kept = drained ? 0 : in.text().size() - in.pos;
  const std::uint64_t size = kept + pipe->held();
  if (size > limits.max_buffer_bytes)
    fatal(Error::limit("maximum buffered output exceeded (" + std::to_string(limits.max_buffer_bytes) + " bytes)"));
  in.charge.budget = &memory;
  const bool as_it_is = drained && pipe->pieces() == 1;
  if (!as_it_is && !in.charge.set(std::max<std::uint64_t>(size, in.charge.bytes))) memory_exhausted();
  std::vector<Pipe::Piece> pieces = pipe->take_all();
  if (as_it_is) {
    in.shared = std::move(pieces[0].shared);
    in.data = std::move(pieces[0].own);
  } else {
    if (drained) {
      in.shared = SharedBytes();
      in.data.clear();
    } else {
      in.own();
      in.data.erase(0, in.pos);
    }
    in.data.reserve(size);
    for (const Pipe::Piece& p : pieces) in.data.append(p.view());
  }
  in.pos = 0;
  if (!in.charge.set(size)) memory_exhausted();
  co_return true;
}

asio::awaitable<void> Shell::gather_input(Input& in) {
  while (in.pipe) {
    if (in.pipe->endless()) {
      // it never ends: what came so far is all the reader gets, marked as cut there
      in.cut = true;
      in.pipe = nullptr;
      co_return;
    }
    const bool more = co_await pull_input(in);
    if (!more) co_return;
  }
}

}  // namespace kivo::shell
