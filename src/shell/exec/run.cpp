// The run: the shell's start-up state, one script run from parse to EXIT trap, the run's
// limits and the text of its error messages.
#include <asio/this_coro.hpp>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

Shell::Shell(std::shared_ptr<Fs> f, ExecutionLimits l, UtilityRegistry u)
    : limits(l), utilities(std::move(u)), memory(l.max_memory_bytes, [this] { return count_held_values(); }) {
  // /dev/fd/N paths of process substitutions are served in front of the real filesystem, and
  // new files opened for output are shown before they are written
  fs = std::make_shared<ProcSubstFs>(std::make_shared<UnwrittenFilesFs>(std::move(f), unwritten), procsubs);
  st.scopes.emplace_back();
  reset_processes();
  set_default_variables();
  // The commands that need the shell itself, unless the host brought its own
  for (const char* name : {"bash", "sh"})
    if (!utilities.contains(name)) utilities.add(name, ShellCommand{this, &Shell::run_child_shell});
  if (!utilities.contains("timeout")) utilities.add("timeout", ShellCommand{this, &Shell::run_timeout});
}

void Shell::set_default_variables() {
  if (st.scopes.empty()) st.scopes.emplace_back();
  for (auto& [name, v] : initial_globals().vars) st.scopes[0].vars[name] = std::move(v);
}

Scope Shell::initial_globals() {
  Scope globals;
  auto setx = [&](const char* n, const char* v, bool exported) {
    Var var;
    var.value = v;
    var.has_value = true;
    var.exported = exported;
    globals.vars[n] = var;
  };
  setx("HOME", "/home/user", true);
  setx("USER", "user", true);
  setx("LOGNAME", "user", true);
  setx("SHELL", "/bin/bash", true);
  setx("PATH", "/usr/local/bin:/usr/bin:/bin", true);
  setx("TERM", "dumb", true);
  setx("LANG", "C.UTF-8", true);
  setx("HOSTNAME", "localhost", false);
  setx("PS4", "+ ", false);
  setx("OPTIND", "1", false);
  setx("BASH_VERSION", "5.2.15(1)-release", false);
  setx("MACHTYPE", "x86_64-pc-linux-gnu", false);
  setx("OSTYPE", "linux-gnu", false);
  setx("UID", "1000", false);
  setx("EUID", "1000", false);
  setx("PPID", "4241", false);
  for (const char* n : {"UID", "EUID", "PPID"}) globals.vars[n].readonly = true;  // as in bash
  setx("SHLVL", "1", true);
  setx("IFS", " \t\n", false);
  Var ver;
  ver.type = Var::Type::Indexed;
  ver.has_value = true;
  ver.arr = {{0, "5"}, {1, "2"}, {2, "15"}, {3, "1"}, {4, "release"}, {5, "x86_64-pc-linux-gnu"}};
  ver.readonly = true;
  globals.vars["BASH_VERSINFO"] = ver;
  return globals;
}

// ---------- errors, limits ----------

std::string Shell::script_name() const { return "bash"; }

void Shell::err(Io& io, const std::string& msg) {
  // bash names the file of the running commands: a sourced file, a script, "environment" for a
  // function of a -c string; the shell itself at a run's top level
  std::string line = (call_stack.empty() ? script_name() : call_stack.back().source) + ": ";
  if (current_line) line += "line " + std::to_string(current_line) + ": ";
  line += msg;
  line += '\n';
  io.err().write(line);
}

void Shell::check_limits() {
  if (deadline.check_now()) deadline_passed();
}

void Shell::deadline_passed() {
  if (deadline.cancelled()) fatal(Error::cancelled());
  // A `timeout` command's own deadline, unless the run's passed too (the last one checked)
  const auto now = Deadline::Clock::now();
  for (std::size_t level = 0; level < command_timeouts.size(); ++level)
    if (now > command_timeouts[level] && now <= run_deadline_at) throw TimeoutExpired{level};
  fatal(Error::limit("execution timeout exceeded (" + format_duration(limits.timeout) + ")"));
}

void Shell::count_command() {
  if (++commands_run > limits.max_commands)
    fatal(Error::limit("maximum command count exceeded (" + std::to_string(limits.max_commands) + ")"));
  if ((commands_run & 15) == 0) check_limits();
}

// ---------- the run ----------

asio::awaitable<Result<int>> Shell::run_script(const std::string& script, OutputSink& out, OutputSink& errs) {
  ParseOptions po;
  po.max_depth = limits.max_parse_depth;
  po.timeout = limits.parser_timeout;
  // As bash reads a script: the lines before a syntax error run, then the error ends the run
  // (unless those lines exit first).
  const bool nul = script.find('\0') != std::string::npos;
  ScriptPrefix parsed = parse_script_prefix(nul ? without_nul_bytes(script) : script, po);
  if (parsed.error && parsed.error->kind != ErrorKind::Parse) co_return Unexpected(*parsed.error);
  if (parsed.error && parsed.list->children.empty()) co_return Unexpected(*parsed.error);
  const ast::CommandPtr tree = parsed.list;
  current_root = tree;

  auto cs = co_await asio::this_coro::cancellation_state;
  deadline = Deadline(Deadline::Clock::now() + std::chrono::duration_cast<Deadline::Clock::duration>(limits.timeout),
                      [cs]() { return cs.cancelled() != asio::cancellation_type::none; });
  run_deadline_at = deadline.at();
  command_timeouts.clear();
  commands_run = 0;
  memory.restart();
  reset_processes();
  call_depth = 0;
  child_depth = 0;
  flow = Flow::None;
  flow_count = 0;
  loop_depth = 0;
  errexit_suppressed = 0;
  call_stack.clear();
  varredir_fds.clear();
  // An abandoned earlier run may have left function scopes behind.
  if (st.scopes.size() > 1) st.scopes.resize(1);
  if (st.cwd.empty()) st.cwd = "/";

  if (limits.timeout <= std::chrono::nanoseconds::zero())
    co_return Unexpected(Error::limit("execution timeout exceeded (" + format_duration(limits.timeout) + ")"));

  Io io;
  io.fd[0].in = std::make_shared<Input>();
  io.fd[1].out = borrow(&out);
  io.fd[2].out = borrow(&errs);
  int status = 0;
  std::optional<Error> failure;
  try {
    bool exited = false;
    try {
      status = co_await exec_lines(*tree, io);
    } catch (ExitSignal& e) {
      status = e.status;
      exited = true;
    }
    if (parsed.error && !exited) failure = parsed.error;
    st.last_status = status;
    co_await run_exit_trap(io);
    status = st.last_status;
    // Output left to write out, and files opened for output and never written (bash made them at
    // the open): a run that could not write them does not end with 0.
    bool written = true;
    if (!persistent_files.empty()) {
      if (!co_await flush_files(persistent_files, io)) written = false;
    }
    if (!unwritten->empty()) {
      if (!co_await make_unwritten_files(io)) written = false;
    }
    if (fs->holds_writes()) {
      if (!co_await store_writes(io)) written = false;
    }
    if (!written && status == 0) status = 1;
  } catch (ExitSignal& e) {
    status = e.status;
  } catch (FatalSignal& f) {
    failure = std::move(f.error);
  } catch (TimeoutExpired&) {  // only a `timeout` command's frame throws and catches it
    failure = Error::internal("a command's timeout outlived its command");
  } catch (asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) failure = Error::cancelled();
    else failure = Error::internal(e.what());
  } catch (std::bad_alloc&) {
    failure = Error::limit("out of memory");
  } catch (std::exception& e) {
    failure = Error::internal(e.what());
  }
  if (failure && fs->holds_writes()) {
    // A cancelled run asks too: its waits stop refusing before the store is awaited, since while
    // they refuse, a co_await of a cancelled run throws before what it awaits has begun.
    // (Setting the flag answers nothing; the settings are named so that no value seems dropped.)
    const auto waits_go_on = asio::this_coro::throw_if_cancelled(false);
    const auto waits_refuse = asio::this_coro::throw_if_cancelled(true);
    co_await waits_go_on;
    co_await store_after_failure(io);
    co_await waits_refuse;
  }
  deadline = Deadline();
  command_timeouts.clear();
  persistent_files.clear();
  open_files.clear();
  unwritten->clear();  // a run that failed makes none of them
  drop_procsubs(0);
  st.scopes.resize(1);
  flow = Flow::None;
  if (failure) co_return Unexpected(*failure);
  st.last_status = status;
  co_return status;
}

// A run that ended with an error (a limit, a cancellation) may have left writes of its last
// command held back by the filesystem: it is asked to store them (a cancelled run asks too, its
// waits no longer refusing, see run_script; a filesystem may then carry the store on by itself
// rather than hold the run). What cannot be stored is told on standard error; the run's error
// stands.
asio::awaitable<void> Shell::store_after_failure(Io& io) {
  platform::discard(co_await store_writes(io), "the run already ends with its error; the failure is printed");
}

// Runs a script's top-level list one command line at a time: an arithmetic error abandons the
// rest of its line, and the script goes on with the next.
Task Shell::exec_lines(const ast::Command& list, Io& io) {
  if (list.kind != ast::Command::Kind::List) co_return co_await exec(list, io);
  int status = st.last_status;
  bool skipping = false;
  for (const auto& child : list.children) {
    if (skipping) {
      skipping = !child->ends_line;
      continue;
    }
    try {
      status = co_await exec(*child, io);
    } catch (CommandAbort& a) {
      if (a.exit_shell) throw ExitSignal{a.status};
      status = a.status;
      skipping = !child->ends_line;
    }
    st.last_status = status;
    if (flow != Flow::None) break;
  }
  co_return status;
}

asio::awaitable<void> Shell::run_exit_trap(Io& io) {
  auto it = st.traps.find("EXIT");
  if (it == st.traps.end()) co_return;
  std::string text = it->second;
  st.traps.erase(it);
  int saved = st.last_status;
  ++trap_depth;
  ScopeExit leave_trap([this] { --trap_depth; });
  try {
    // A trap's text that does not parse has its error printed by run_text; the run goes on.
    platform::discard(co_await run_text(text, io, "trap"), "its only error, a parse error, is printed by run_text");
  } catch (ExitSignal& e) {
    saved = e.status;
  }
  st.last_status = saved;
}

asio::awaitable<void> Shell::run_err_trap(int status, Io& io) {
  std::string text = st.traps["ERR"];
  const int saved = status;
  in_err_trap = true;
  ++trap_depth;
  ScopeExit reset([this] {
    in_err_trap = false;
    --trap_depth;
  });
  st.last_status = saved;
  // $LINENO in the trap is the line of the command that failed; a parse error is printed by
  // run_text and leaves $? as the failed command's
  platform::discard(co_await run_text(text, io, "trap", current_line),
                    "its only error, a parse error, is printed by run_text");
  st.last_status = saved;
}

asio::awaitable<void> Shell::run_return_trap(Io& io, int status) {
  auto it = st.traps.find("RETURN");
  if (it == st.traps.end() || it->second.empty()) co_return;
  if (st.return_trap_frame != st.frame && !set_option_value("functrace")) co_return;
  std::string text = it->second;
  const int saved = st.last_status;
  const Flow saved_flow = flow;
  flow = Flow::None;
  st.last_status = status;
  ++trap_depth;
  ScopeExit leave_trap([this] { --trap_depth; });
  platform::discard(co_await run_text(text, io, "trap", current_line),
                    "its only error, a parse error, is printed by run_text");
  flow = saved_flow;
  st.last_status = saved;
}

asio::awaitable<Result<int>> Shell::run_text(const std::string& text, Io& io, const std::string& where,
                                             std::uint32_t first_line) {
  ParseOptions po;
  po.max_depth = limits.max_parse_depth;
  po.timeout = limits.parser_timeout;
  // eval's lines count on from the line of the eval command, as $LINENO and messages show
  if (where == "eval" && current_line > 0) po.first_line = current_line;
  if (first_line > 0) po.first_line = first_line;
  auto tree = text.find('\0') == std::string::npos ? parse_script(text, po) : parse_script(without_nul_bytes(text), po);
  if (!tree) {
    if (tree.error().kind == ErrorKind::Limit) fatal(tree.error());
    err(io, tree.error().message);
    co_return Unexpected(tree.error());
  }
  // the caller's line is current again when the text ends (`. f; echo $LINENO` names the line of `.`)
  ScopeExit restore_root([this, root = current_root, line = current_line]() mutable {
    current_root = std::move(root);
    current_line = line;
  });
  current_root = *tree;
  // eval, source, script files and traps go on with their next line after an arithmetic error
  int status = co_await exec_lines(**tree, io);
  co_return status;
}


}  // namespace kivo::shell
