// Pipelines and subshells: stages run one after the other in copies of the shell state, each
// stage's output held in memory as the next stage's input.
#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

using ast::Command;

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
  std::vector<int> statuses;
  std::shared_ptr<Input> input = io.fd[0].in;
  // What a stage wrote stays counted on the memory budget until the next stage has read it.
  struct Piped {
    MemoryBudget& memory;
    std::uint64_t bytes = 0;
    void set(std::uint64_t n) {
      memory.release_buffer(bytes);
      bytes = n;
    }
    ~Piped() { memory.release_buffer(bytes); }
  } piped{memory};
  for (std::size_t i = 0; i < n; ++i) {
    Io stage = io;
    stage.fd[0].in = input;
    PipeSink buf(limits.max_buffer_bytes, &memory);
    buf.pipe = true;
    bool last = i + 1 == n;
    if (!last) {
      stage.fd[1].out = borrow<OutputSink>(&buf);
      if (i < cmd.pipe_stderr.size() && cmd.pipe_stderr[i]) stage.fd[2].out = borrow<OutputSink>(&buf);
    }
    // bash names each stage in the shell itself as it starts it: after the pipeline,
    // $BASH_COMMAND is its last stage
    using CK = Command::Kind;
    const CK kind = cmd.children[i]->kind;
    if (kind == CK::Simple || kind == CK::Subshell || kind == CK::Cond || kind == CK::Arith) note_command(*cmd.children[i]);
    int status;
    if (last && st.opt.lastpipe) {
      status = co_await exec(*cmd.children[i], stage);
    } else {
      status = co_await exec_subshell(*cmd.children[i], stage);
    }
    statuses.push_back(status);
    // a stage that read a cut stream to its end (a builtin such as mapfile; a utility checks
    // itself) would act on a shortened stream
    if (input && input->cut && !input->stopped_early && input->pos >= input->text().size()) stream_cut();
    check_buffer(buf);
    piped.set(0);
    if (!last) {
      input = std::make_shared<Input>();
      buf.take_into(*input);
      input->cut = buf.cut;
      if (!memory.hold_buffer(input->text().size())) memory_exhausted();
      piped.set(input->text().size());
    }
  }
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
