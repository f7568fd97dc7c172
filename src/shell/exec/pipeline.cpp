// Pipelines and subshells. The stages of a pipeline run together: each but the last in a
// process of its own (exec/process.hpp), the last in the process running the pipeline (in a
// subshell, or in the shell itself under lastpipe), joined by bounded pipes (exec/pipe.hpp).
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "shell/exec/process.hpp"

namespace kivo::shell {

using ast::Command;

// ---------- the writing end of a pipe

bool PipeSink::write(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (pipe_->held() + bytes.size() > sh_.limits.max_buffer_bytes)
    sh_.fatal(Error::limit("maximum buffered output exceeded (" + std::to_string(sh_.limits.max_buffer_bytes) +
                           " bytes)"));
  switch (pipe_->put(bytes)) {
    case Pipe::Put::ReaderGone: throw BrokenPipe{};
    case Pipe::Put::OverBudget: sh_.memory_exhausted();
    case Pipe::Put::Taken: break;
  }
  taken();
  return true;
}

bool PipeSink::adopt(const SharedBytes& bytes) {
  if (!bytes.owned()) return false;
  if (pipe_->held() + bytes.size() > sh_.limits.max_buffer_bytes) return false;  // the copy reports it
  switch (pipe_->adopt(bytes)) {
    case Pipe::Put::ReaderGone: throw BrokenPipe{};
    case Pipe::Put::OverBudget: sh_.memory_exhausted();
    case Pipe::Put::Taken: break;
  }
  taken();
  return true;
}

bool PipeSink::cut_endless_stream() {
  pipe_->mark_endless();
  return false;
}

// The writer waits for its reader at its next chance (the end of the command, or a flush).
void PipeSink::taken() {
  if (pipe_->full()) sh_.full_pipe = pipe_;
}

// ---------- pipelines

namespace {

// The stages a pipeline started in processes of their own. When it goes with stages still live
// (the coroutine running the pipeline was destroyed: an abandoned run), they are given up.
struct StageGroup {
  std::shared_ptr<Process> host;
  std::vector<std::shared_ptr<Stage>> stages;
  bool all_done() const {
    for (const auto& s : stages)
      if (!s->done.load()) return false;
    return true;
  }
  StageGroup(const StageGroup&) = delete;
  StageGroup& operator=(const StageGroup&) = delete;
  explicit StageGroup(std::shared_ptr<Process> h) : host(std::move(h)) {}
  ~StageGroup() {
    if (!all_done()) host->give_up();
    else host->hand_on_jobs_of_ended_stages();
    std::erase_if(host->started, [](const std::weak_ptr<Stage>& w) {
      auto s = w.lock();
      return !s || s->done.load();
    });
  }
};

// A stage's end, run as a job of its host: its status, or the failure that ends the host too.
struct StageDone {
  std::shared_ptr<Stage> stage;
  void operator()(std::exception_ptr e, int status) const {
    stage->status = status;
    stage->done.store(true);
    // a stage its host ended fails as expected: the host knows why
    if (!e || stage->proc->killed) return;
    if (auto host = stage->host.lock(); host && !host->failure) host->failure = e;
  }
};

bool runs_as_command(const Command& c) { return c.kind == Command::Kind::Simple; }

// Starts stage `i` of `cmd` (not the last) in a process of its own, with a copy of the running
// process's state and descriptors: its standard input is `io`'s (the first stage) or the pipe
// before it, its output the pipe after it.
std::shared_ptr<Stage> start_stage(Shell& sh, const Command& cmd, std::size_t i, const Io& io,
                                   const std::vector<std::shared_ptr<Pipe>>& pipes, const asio::any_io_executor& outer,
                                   asio::execution_context* context) {
  const Command& child = *cmd.children[i];
  auto s = std::make_shared<Stage>();
  s->host = sh.proc;
  s->proc = std::make_shared<Process>();
  s->context = context;
  s->outer = outer;
  s->charge.budget = &sh.memory;
  if (!s->charge.set(Shell::held_bytes(sh.st))) sh.memory_exhausted();
  s->state = sh.copy_process_state();
  s->state.proc = s->proc;
  s->state.full_pipe = nullptr;
  s->state.err_trap_exempt = runs_as_command(child) ? &child : nullptr;
  ++s->state.subshell_depth;
  s->state.deadline = sh.deadline.also_cancelled_by([p = s->proc] { return p->killed; });
  s->io = io;
  if (i > 0) {
    s->input = pipes[i - 1];
    auto in = std::make_shared<Input>();
    in->pipe = s->input;
    s->io.fd[0].in = in;
  }
  s->output = pipes[i];
  s->io.fd[1].out = std::make_shared<PipeSink>(sh, s->output);
  if (i < cmd.pipe_stderr.size() && cmd.pipe_stderr[i]) s->io.fd[2].out = s->io.fd[1].out;
  sh.proc->started.push_back(s);
  StageExecutor ex(s);
  asio::co_spawn(ex, sh.run_stage(s, &child),
                 asio::bind_cancellation_slot(s->cancel.slot(), asio::bind_executor(ex, StageDone{s})));
  return s;
}

}  // namespace

Task Shell::run_stage(std::shared_ptr<Stage> stage, const Command* cmd) {
  int status = 0;
  {
    // its ends of the pipes go with it: its reader sees the end of the stream, its writer a
    // broken pipe
    ScopeExit close_ends([&stage] {
      if (stage->output) stage->output->close_writer();
      if (stage->input) stage->input->close_reader();
    });
    const std::shared_ptr<Input> in = stage->io.fd[0].in;
    try {
      status = co_await run_subshell_body(*cmd, stage->io);
    } catch (BrokenPipe&) {
      status = 141;  // killed by SIGPIPE
    }
    // a stage that read an endless stream to where it was cut (a builtin such as mapfile; a
    // utility checks itself) would act on a shortened stream
    if (in && in->cut && !in->stopped_early && in->pos >= in->text().size()) stream_cut();
  }
  co_return status;
}

Task Shell::exec_pipeline(const Command& cmd, Io& io) {
  std::size_t n = cmd.children.size();
  if (n == 1) {
    int status;
    if (cmd.negate) {
      SuppressErrexit guard(*this);
      status = co_await exec(*cmd.children[0], io);
      status = status == 0 ? 1 : 0;
    } else {
      status = co_await exec(*cmd.children[0], io);
    }
    st.last_status = status;
    co_return status;
  }
  // bash names each stage in the shell itself as it starts it: after the pipeline,
  // $BASH_COMMAND is its last stage
  auto note_stage = [this](const Command& c) {
    using CK = Command::Kind;
    if (c.kind == CK::Simple || c.kind == CK::Subshell || c.kind == CK::Cond || c.kind == CK::Arith) note_command(c);
  };
  std::vector<std::shared_ptr<Pipe>> pipes;
  for (std::size_t i = 0; i + 1 < n; ++i) pipes.push_back(std::make_shared<Pipe>(memory));
  StageGroup group(proc);
  group.stages.reserve(n - 1);
  const auto executor = co_await asio::this_coro::executor;
  asio::execution_context* context = &asio::query(executor, asio::execution::context);

  const Command& last = *cmd.children[n - 1];
  Io stage = io;
  auto last_in = std::make_shared<Input>();
  last_in->pipe = pipes.back();
  stage.fd[0].in = last_in;
  const std::function<bool()> all_done = [&group] { return group.all_done(); };
  int last_status = 0;
  std::exception_ptr failure;
  bool fatal_failure = false;
  try {
    // Every stage but the last starts in a process of its own, with a copy of this one's state.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      note_stage(*cmd.children[i]);
      group.stages.push_back(start_stage(*this, cmd, i, io, pipes, executor, context));
    }
    note_stage(last);
    // The stages before the last run first, each until it waits (for its reader, a filesystem
    // call), as bash's would run ahead of their readers.
    const std::function<bool()> idle = [me = proc] { return !me->has_jobs(); };
    co_await wait_until(idle);
    if (st.opt.lastpipe) {
      last_status = co_await exec(last, stage);
    } else {
      const Command* exempt = err_trap_exempt;
      ScopeExit restore_exempt([this, exempt] { err_trap_exempt = exempt; });
      err_trap_exempt = runs_as_command(last) ? &last : nullptr;
      last_status = co_await exec_subshell(last, stage);
    }
    if (last_in->cut && !last_in->stopped_early && last_in->pos >= last_in->text().size()) stream_cut();
  } catch (ExitSignal&) {
    failure = std::current_exception();  // lastpipe: `exit` in the last stage; the others still end
  } catch (CommandAbort&) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
    fatal_failure = true;
  }
  // The last stage's end of its pipe goes with it: its writer ends at its next write.
  pipes.back()->close_reader();
  if (!fatal_failure) {
    try {
      co_await wait_until(all_done);
    } catch (...) {
      failure = std::current_exception();
      fatal_failure = true;
    }
  }
  if (fatal_failure) {
    // The run ends: every stage stops at its next check, and what it waits for is cancelled.
    // This process may be cancelled itself: waiting for them must not throw.
    // (The settings are named first: awaited as they are made, their void result would read as
    // a dropped one.)
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    const auto no_throw = asio::this_coro::throw_if_cancelled(false);
    const auto as_before = asio::this_coro::throw_if_cancelled(throws);
    co_await no_throw;
    for (const auto& s : group.stages) {
      if (s->done.load()) continue;
      s->proc->killed = true;
      s->cancel.emit(asio::cancellation_type::terminal);
      s->proc->wake();
    }
    co_await wait_until(all_done, nullptr, true);
    co_await as_before;
  }
  if (failure) std::rethrow_exception(failure);

  std::vector<int> statuses;
  for (const auto& s : group.stages) statuses.push_back(s->status);
  statuses.push_back(last_status);
  int status = statuses.back();
  if (st.opt.pipefail)
    for (int s : statuses)
      if (s != 0) status = s;
  Var ps;
  ps.type = Var::Type::Indexed;
  ps.has_value = true;
  for (std::size_t i = 0; i < statuses.size(); ++i) ps.arr[static_cast<std::int64_t>(i)] = std::to_string(statuses[i]);
  st.scopes.front().vars["PIPESTATUS"] = ps;
  if (cmd.negate) status = status == 0 ? 1 : 0;
  if (cmd.negate) {
    st.last_status = status;
    co_return status;
  }
  co_return co_await finish_command(status, cmd, io);
}

Task Shell::exec_subshell(const Command& body, Io& io, bool substitution) {
  StateRestore restore(*this);
  co_return co_await run_subshell_body(body, io, substitution);
}

Task Shell::run_subshell_body(const Command& body, Io& io, bool substitution) {
  flow = Flow::None;
  loop_depth = 0;
  // A subshell starts with the traps reset (ignored signals stay ignored; ERR stays with
  // errtrace), and a command substitution without inherit_errexit runs without set -e.
  if (!st.traps.empty()) st.parent_traps = st.traps;
  std::erase_if(st.traps, [&](const auto& t) { return !t.second.empty() && !(t.first == "ERR" && st.opt.errtrace); });
  if (substitution && !st.opt.inherit_errexit) st.opt.errexit = false;
  int status = 0;
  try {
    status = co_await exec(body, io);
  } catch (ExitSignal& e) {
    status = e.status;
  } catch (CommandAbort& a) {
    status = a.status;
  }
  st.last_status = status;
  if (st.traps.count("EXIT")) {
    try {
      co_await run_exit_trap(io);
    } catch (ExitSignal& e) {
      st.last_status = e.status;
    }
    status = st.last_status;
  }
  co_return status;
}

}  // namespace kivo::shell
