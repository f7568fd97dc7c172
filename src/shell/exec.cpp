// The executor: runs the syntax tree (commands, pipelines, compound commands, redirections),
// the shell's variables and the run's limits.
#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>

#include <asio/this_coro.hpp>

#include "shell/textproc/regex.hpp"
#include "shell/parser.hpp"
#include "shell/shell_state.hpp"

namespace kivo::shell {

using ast::Command;
using ast::Redirect;

// Runs a parsed script tree against an in-memory shell state. run_script parses the text, resets
// the per-run counters and wires the caller's sinks into an Io table; exec then dispatches each
// node by kind to the list, pipeline, and-or, loop, conditional and simple-command runners. Simple
// commands expand their words, apply redirections to a copy of the Io, apply prefix assignments
// temporarily and pass argv to run_argv, which resolves it to a function, builtin, utility or
// script file. Variables live in a stack of scopes searched from the innermost outward, and
// subshells and script files snapshot and restore the whole state through StateRestore. File
// output is buffered in FileSink objects and appended to the filesystem after each command, while
// the command count, deadline and cancellation are checked along the way and end the run by
// throwing.
bool BufferSink::write(std::string_view bytes) {
  // Once the cap would be exceeded, only the prefix that still fits is kept and overflow is
  // recorded; e.g. with cap 10 and 8 bytes held, writing 5 bytes appends 2 and returns false.
  if (data.size() + bytes.size() > cap_) {
    overflowed = true;
    // The conditional keeps the subtraction from underflowing, so when data already fills cap_
    // nothing is appended.
    data.append(bytes.substr(0, cap_ > data.size() ? cap_ - data.size() : 0));
    return false;
  }
  data.append(bytes);
  return true;
}

namespace {

template <class T>
std::shared_ptr<T> borrow(T* p) {
  // The aliasing constructor with an empty owner gives a pointer that never deletes its target, so
  // the caller must keep the object alive longer than every copy, as run_script does with its out
  // and errs sinks.
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// Restores the shell state when a subshell ends (also when its coroutine is destroyed).
struct StateRestore {
  Shell& sh;
  ShellState saved;
  Shell::Flow flow;
  int loop_depth;
  // Copies the entire ShellState at construction and bumps subshell_depth; the destructor moves
  // the copy back, so every change to st made in between is discarded, including variables, cd and
  // last_status.
  StateRestore(Shell& s) : sh(s), saved(s.st), flow(s.flow), loop_depth(s.loop_depth) { ++sh.subshell_depth; }
  ~StateRestore() {
    sh.st = std::move(saved);
    sh.flow = flow;
    sh.loop_depth = loop_depth;
    --sh.subshell_depth;
  }
};

// A counter rather than a flag, so nested conditions re-enable errexit only when the outermost
// guard ends; after_command ignores errexit while it is nonzero.
struct SuppressErrexit {
  Shell& sh;
  explicit SuppressErrexit(Shell& s) : sh(s) { ++sh.errexit_suppressed; }
  ~SuppressErrexit() { --sh.errexit_suppressed; }
};

}  // namespace

// Creates the single global scope and seeds it with fixed values; only the ones flagged exported
// reach exported_env and so the environment given to utilities.
Shell::Shell(std::shared_ptr<Fs> f, ExecutionLimits l, UtilityRegistry u)
    : fs(std::move(f)), limits(l), utilities(std::move(u)) {
  // Scope 0 is the global scope that var_for_write falls back to, so it must exist before any
  // variable is set.
  st.scopes.emplace_back();
  auto setx = [&](const char* n, const char* v, bool exported) {
    Var var;
    var.value = v;
    var.has_value = true;
    var.exported = exported;
    st.scopes[0].vars[n] = var;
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
  setx("SHLVL", "1", true);
  setx("IFS", " \t\n", false);
  // BASH_VERSINFO is an indexed array whose elements mirror the parts of BASH_VERSION.
  Var ver;
  ver.type = Var::Type::Indexed;
  ver.has_value = true;
  ver.arr = {{0, "5"}, {1, "2"}, {2, "15"}, {3, "1"}, {4, "release"}, {5, "x86_64-pc-linux-gnu"}};
  st.scopes[0].vars["BASH_VERSINFO"] = ver;
}

// ---------- errors, limits ----------

std::string Shell::script_name() const { return "bash"; }

void Shell::err(Io& io, const std::string& msg) {
  std::string line = "bash: ";
  if (current_line) line += "line " + std::to_string(current_line) + ": ";
  line += msg;
  line += '\n';
  io.err().write(line);
}

void Shell::check_limits() {
  // Both checks end the run by throwing through fatal; cancel_check is only set while run_script
  // is active, and deadline is fixed at the start of the run.
  if (cancel_check && cancel_check()) fatal(Error::cancelled());
  if (std::chrono::steady_clock::now() > deadline)
    fatal(Error::limit("execution timeout exceeded (" + format_duration(limits.timeout) + ")"));
}

void Shell::count_command() {
  // Counts simple commands, subshells, (( )) and [[ ]]; the clock and cancellation are polled only
  // when the low four bits are zero, i.e. at commands 16, 32, 48 and so on.
  if (++commands_run > limits.max_commands)
    fatal(Error::limit("maximum command count exceeded (" + std::to_string(limits.max_commands) + ")"));
  if ((commands_run & 15) == 0) check_limits();
}

// ---------- variables ----------

Var* Shell::find_var(const std::string& name) {
  // Searching from the innermost scope outward makes a function local shadow a global of the same
  // name.
  for (auto it = st.scopes.rbegin(); it != st.scopes.rend(); ++it) {
    auto f = it->vars.find(name);
    if (f != it->vars.end()) return &f->second;
  }
  return nullptr;
}
// The const overload reuses the mutable search, which does not modify anything.
const Var* Shell::find_var(const std::string& name) const { return const_cast<Shell*>(this)->find_var(name); }

std::string Shell::resolve_nameref(const std::string& name) const {
  std::string n = name;
  // At most 10 hops are followed and the last name reached is returned, so a cycle such as a->b->a
  // ends; a nameref that is unset or empty resolves to its own name.
  for (int i = 0; i < 10; ++i) {
    const Var* v = find_var(n);
    if (!v || !v->nameref || !v->has_value || v->value.empty()) return n;
    n = v->value;
  }
  return n;
}

bool Shell::is_special_param(const std::string& name) const {
  if (name.empty()) return false;
  char c = name[0];
  // Matches the one-character parameters ? $ ! # - 0, and any name whose first character is a
  // digit, such as 1 or 10.
  if (name.size() == 1 && std::strchr("?$!#-0", c)) return true;
  return std::isdigit(static_cast<unsigned char>(c));
}

std::optional<std::string> Shell::special_param(const std::string& name) {
  // Callers pass a nonempty name, as is_special_param already rejects the empty one.
  char c = name[0];
  switch (c) {
    case '?': return std::to_string(st.last_status);
    case '$': return std::to_string(pid);
    case '!':
      // $! stays unset until a background command has run.
      if (last_bg_pid == 0) return std::nullopt;
      return std::to_string(last_bg_pid);
    case '#': return std::to_string(st.positional.size());
    // $- is built from the enabled options, with h and B always reported.
    case '-': {
      std::string f;
      if (st.opt.errexit) f += 'e';
      if (st.opt.noglob) f += 'f';
      f += 'h';
      if (st.opt.nounset) f += 'u';
      if (st.opt.xtrace) f += 'x';
      if (st.opt.noclobber) f += 'C';
      f += 'B';
      return f;
    }
  }
  if (name == "0") return st.arg0;
  // Names longer than nine characters are clamped to 999999999 so stoul cannot overflow; such an
  // index exceeds any positional count and reads as unset.
  std::size_t n = std::stoul(name.size() > 9 ? std::string("999999999") : name);
  if (n >= 1 && n <= st.positional.size()) return st.positional[n - 1];
  return std::nullopt;
}

std::optional<std::string> Shell::get_var(const std::string& name0) {
  // Reads the scalar value after nameref resolution; for an array this is element 0, or key "0"
  // for an associative array, as $arr reads arr[0].
  std::string name = resolve_nameref(name0);
  Var* v = find_var(name);
  // Dynamic values are produced only when no stored variable of that name exists, so assigning
  // RANDOM or LINENO hides the generated value.
  if (!v) {
    if (name == "LINENO") return std::to_string(current_line);
    if (name == "RANDOM") {
      // Advances a linear congruential state and returns bits 16 to 30, giving a value from 0 to
      // 32767.
      random_state = random_state * 1103515245 + 12345;
      return std::to_string((random_state >> 16) & 0x7fff);
    }
    if (name == "SECONDS") return "0";
    // BASHPID differs per subshell level by adding subshell_depth to pid.
    if (name == "BASHPID") return std::to_string(pid + subshell_depth);
    if (name == "FUNCNAME" && !funcname_stack.empty()) return funcname_stack.back();
    if (name == "_") return last_arg;
    return std::nullopt;
  }
  if (v->type == Var::Type::Str) {
    if (!v->has_value) return std::nullopt;
    return v->value;
  }
  if (v->type == Var::Type::Indexed) {
    auto it = v->arr.find(0);
    if (it == v->arr.end()) return std::nullopt;
    return it->second;
  }
  auto it = v->assoc.find("0");
  if (it == v->assoc.end()) return std::nullopt;
  return it->second;
}

Var& Shell::var_for_write(const std::string& name, bool local) {
  // A local write creates or reuses the entry in the innermost scope; otherwise the nearest
  // existing binding is written and a new name goes to the global scope. No nameref resolution
  // happens here, so callers pass an already resolved name.
  if (local) return st.scopes.back().vars[name];
  if (Var* v = find_var(name)) return *v;
  return st.scopes.front().vars[name];
}

bool Shell::set_var(const std::string& name0, std::string value, Io* io, bool local) {
  std::string name = resolve_nameref(name0);
  // Assigning BASH_ARGV0 also changes $0, and the variable is still stored below as usual.
  if (name == "BASH_ARGV0") st.arg0 = value;
  Var& v = var_for_write(name, local);
  // Returns false only for a readonly target, reporting it only when an Io is given.
  if (v.readonly) {
    if (io) err(*io, name + ": readonly variable");
    return false;
  }
  // Integer evaluation needs an Io for arithmetic errors, so calls without one store the text
  // unevaluated; case conversion runs after it.
  if (v.integer && io) value = std::to_string(eval_arith_string(value, *io));
  if (v.lower) for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.upper) for (auto& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (v.type == Var::Type::Indexed) v.arr[0] = std::move(value);
  else if (v.type == Var::Type::Assoc) v.assoc["0"] = std::move(value);
  else v.value = std::move(value);
  v.has_value = true;
  // With set -a every assignment also marks the variable exported.
  if (st.opt.allexport) v.exported = true;
  return true;
}

bool Shell::unset_var(const std::string& name0) {
  // Only the innermost binding is removed, so unsetting a local uncovers a global of the same
  // name; an unknown name still counts as success and only readonly returns false.
  std::string name = resolve_nameref(name0);
  for (auto it = st.scopes.rbegin(); it != st.scopes.rend(); ++it) {
    auto f = it->vars.find(name);
    if (f != it->vars.end()) {
      if (f->second.readonly) return false;
      if (it != st.scopes.rbegin() || st.scopes.size() == 1) {
        it->vars.erase(f);
      } else if (it->is_function) {
        // a local of the current function: unset but still local
        it->vars.erase(f);
      } else {
        it->vars.erase(f);
      }
      return true;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> Shell::exported_env() {
  std::map<std::string, std::string> env;
  // Walks the scopes from global to innermost so an inner binding decides; one that is unexported,
  // unset or an array removes the name, e.g. a non-exported local PATH hides an exported global
  // PATH.
  for (auto& sc : st.scopes)
    for (auto& [k, v] : sc.vars) {
      if (v.exported && v.has_value && v.type == Var::Type::Str) env[k] = v.value;
      else env.erase(k);
    }
  // The result is sorted by name because it comes from a std::map.
  return {env.begin(), env.end()};
}

std::string Shell::ifs() {
  Var* v = find_var("IFS");
  // An unset IFS reads as space, tab and newline, while an IFS set to empty returns empty.
  if (!v) return " \t\n";
  if (!v->has_value) return " \t\n";
  return v->value;
}

std::string Shell::positional_joined(char sep) {
  // Joins the positional parameters with sep, so no parameters give an empty string.
  std::string out;
  for (std::size_t i = 0; i < st.positional.size(); ++i) {
    if (i) out += sep;
    out += st.positional[i];
  }
  return out;
}

// No Io is passed, so an integer attribute on PWD is not evaluated and a readonly PWD is not
// reported.
void Shell::sync_pwd_vars() { set_var("PWD", st.cwd); }

// Answers -v: 'name[idx]' tests one element, '@' or '*' test for any element, negative indices
// count from the end, and a plain array name tests element 0.
bool Shell::var_is_set(const std::string& spec, Io& io) {
  auto lb = spec.find('[');
  if (lb != std::string::npos && spec.back() == ']') {
    Var* var = find_var(resolve_nameref(spec.substr(0, lb)));
    if (!var) return false;
    // The subscript is the text between the first '[' and the final ']', e.g. 'a[x[1]]' gives
    // 'x[1]'.
    std::string idx = spec.substr(lb + 1, spec.size() - lb - 2);
    if (var->type == Var::Type::Assoc) return var->assoc.count(assoc_key(idx)) > 0;
    if (idx == "@" || idx == "*") return var->type == Var::Type::Indexed ? !var->arr.empty() : var->has_value;
    std::int64_t i = eval_arith_string(idx, io);
    if (var->type == Var::Type::Str) return i == 0 && var->has_value;
    // A negative index counts from one past the highest key: with keys 0 to 4, -1 becomes 4.
    if (i < 0 && !var->arr.empty()) i += var->arr.rbegin()->first + 1;
    return var->arr.count(i) > 0;
  }
  if (is_special_param(spec)) return special_param(spec).has_value();
  const Var* v = find_var(resolve_nameref(spec));
  // A name with no stored variable may still be dynamic, such as RANDOM or LINENO, which get_var
  // answers.
  if (!v) return get_var(spec).has_value();
  if (v->type == Var::Type::Indexed) return v->arr.count(0) > 0;
  if (v->type == Var::Type::Assoc) return v->assoc.count("0") > 0;
  return v->has_value;
}

// ---------- the run ----------

asio::awaitable<Result<int>> Shell::run_script(const std::string& script, OutputSink& out, OutputSink& errs) {
  // Parse depth and parse time come from the run's limits, so a pathological script fails during
  // parsing with the parser's error.
  ParseOptions po;
  po.max_depth = limits.max_parse_depth;
  po.timeout = limits.parser_timeout;
  auto tree = parse_script(script, po);
  if (!tree) co_return tree.error();
  // current_root keeps the tree alive; function definitions hold aliasing pointers into it, so it
  // must outlive every stored function.
  current_root = *tree;

  auto cs = co_await asio::this_coro::cancellation_state;
  // The cancellation state is captured once; check_limits and utilities poll it through
  // cancel_check.
  cancel_check = [cs]() { return cs.cancelled() != asio::cancellation_type::none; };
  // The deadline is fixed here, so the timeout covers the whole run, including the EXIT trap and
  // the file flush.
  deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.timeout);
  // Per-run counters are reset so a reused Shell starts each run fresh, while variables, functions
  // and cwd carry over from earlier runs.
  commands_run = 0;
  call_depth = 0;
  flow = Flow::None;
  flow_count = 0;
  loop_depth = 0;
  errexit_suppressed = 0;
  funcname_stack.clear();
  // An abandoned earlier run may have left function scopes behind.
  if (st.scopes.size() > 1) st.scopes.resize(1);
  if (st.cwd.empty()) st.cwd = "/";

  // A zero or negative timeout fails before any command runs, after the state reset above.
  if (limits.timeout <= std::chrono::nanoseconds::zero())
    co_return Error::limit("execution timeout exceeded (" + format_duration(limits.timeout) + ")");

  Io io;
  // Standard input starts empty; stdout and stderr borrow the caller's sinks, which outlive this
  // coroutine's use of them.
  io.fd[0].in = std::make_shared<Input>();
  io.fd[1].out = borrow(&out);
  io.fd[2].out = borrow(&errs);
  int status = 0;
  std::optional<Error> failure;
  try {
    // The inner handler catches exit in the main script, so the EXIT trap and the flush of
    // exec-redirected files still run afterward.
    try {
      status = co_await exec(**tree, io);
    } catch (ExitSignal& e) {
      status = e.status;
    }
    st.last_status = status;
    co_await run_exit_trap(io);
    // The trap leaves last_status as the script's status unless the trap itself exits with another
    // one.
    status = st.last_status;
    if (!persistent_files.empty()) co_await flush_files(persistent_files, io);
  } catch (ExitSignal& e) {
    status = e.status;
  } catch (FatalSignal& f) {
    // Limit, cancellation and internal errors become the Result's error instead of a status;
    // output already written to the sinks stays written.
    failure = std::move(f.error);
  } catch (asio::system_error& e) {
    // An aborted asio operation means the coroutine was cancelled.
    if (e.code() == asio::error::operation_aborted) failure = Error::cancelled();
    else failure = Error::internal(e.what());
  } catch (std::bad_alloc&) {
    failure = Error::limit("out of memory");
  } catch (std::exception& e) {
    failure = Error::internal(e.what());
  }
  // Cleanup runs after success and failure alike, so the cancel hook, leftover function scopes and
  // buffered exec files do not carry into the next run.
  cancel_check = nullptr;
  persistent_files.clear();
  st.scopes.resize(1);
  flow = Flow::None;
  // On failure last_status is left as the run left it and the error is returned.
  if (failure) co_return *failure;
  st.last_status = status;
  co_return status;
}

asio::awaitable<void> Shell::run_exit_trap(Io& io) {
  auto it = st.traps.find("EXIT");
  if (it == st.traps.end()) co_return;
  std::string text = it->second;
  // The trap is erased before it runs, so it can run only once even if it calls exit.
  st.traps.erase(it);
  int saved = st.last_status;
  try {
    co_await run_text(text, io, "trap");
  } catch (ExitSignal& e) {
    saved = e.status;
  }
  st.last_status = saved;
}

// Parses and runs text as a nested tree; parse limits are fatal for the whole run, while an
// ordinary syntax error is printed and returned as an error value.
asio::awaitable<Result<int>> Shell::run_text(const std::string& text, Io& io, const std::string& where) {
  (void)where;
  ParseOptions po;
  po.max_depth = limits.max_parse_depth;
  po.timeout = limits.parser_timeout;
  auto tree = parse_script(text, po);
  if (!tree) {
    if (tree.error().kind == ErrorKind::Limit) fatal(tree.error());
    err(io, tree.error().message);
    co_return tree.error();
  }
  // RootGuard restores the previous current_root on every exit path, while functions defined in
  // this text keep its tree alive through their aliasing pointers.
  struct RootGuard {
    Shell& sh;
    ast::CommandPtr saved;
    ~RootGuard() { sh.current_root = std::move(saved); }
  } guard{*this, current_root};
  current_root = *tree;
  int status = co_await exec(**tree, io);
  co_return status;
}

// ---------- commands ----------

void Shell::after_command(int status, const Command&) {
  // A nonzero status ends the shell with ExitSignal under set -e, except inside a condition
  // (errexit_suppressed) or while break, continue or return is unwinding.
  st.last_status = status;
  if (status != 0 && st.opt.errexit && errexit_suppressed == 0 && flow == Flow::None) throw ExitSignal{status};
}

Task Shell::exec(const Command& cmd, Io& io) {
  // These four kinds are dispatched before redirection handling; exec_simple applies its own
  // redirections.
  switch (cmd.kind) {
    case Command::Kind::Simple: co_return co_await exec_simple(cmd, io);
    case Command::Kind::List: co_return co_await exec_list(cmd, io);
    case Command::Kind::Pipeline: co_return co_await exec_pipeline(cmd, io);
    case Command::Kind::AndOr: co_return co_await exec_and_or(cmd, io);
    default: break;
  }
  if (cmd.kind == Command::Kind::Function) {
    // The aliasing pointer shares ownership of the whole current tree, so the body stays valid
    // after run_text's tree goes out of scope.
    st.functions[cmd.name] = ast::CommandPtr(current_root, const_cast<Command*>(&cmd));
    st.last_status = 0;
    co_return 0;
  }
  // Redirections go to a copy of io, so they affect only this compound command; files collects the
  // FileSinks whose buffered data is appended after the body.
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  if (!cmd.redirects.empty()) {
    current_line = cmd.line;
    // A failed redirection skips the body entirely and gives status 1.
    if (!co_await apply_redirects(cmd.redirects, local, files)) {
      after_command(1, cmd);
      co_return 1;
    }
  }
  int status = 0;
  switch (cmd.kind) {
    case Command::Kind::Subshell:
      count_command();
      // exec_subshell discards the subshell's state, so after_command runs in the parent and set
      // -e applies there.
      status = co_await exec_subshell(*cmd.body, local);
      if (!files.empty()) co_await flush_files(files, io);
      after_command(status, cmd);
      co_return status;
    case Command::Kind::Group: status = co_await exec(*cmd.body, local); break;
    case Command::Kind::If: status = co_await exec_if(cmd, local); break;
    case Command::Kind::While: status = co_await exec_while(cmd, local); break;
    case Command::Kind::For: status = co_await exec_for(cmd, local); break;
    case Command::Kind::ArithFor: status = co_await exec_arith_for(cmd, local); break;
    case Command::Kind::Case: status = co_await exec_case(cmd, local); break;
    case Command::Kind::Arith: {
      count_command();
      current_line = cmd.line;
      try {
        // A nonzero value means success, e.g. (( 0 )) gives 1; an arithmetic error thrown as
        // ExitSignal gives status 1 instead of ending the shell.
        std::int64_t v = co_await eval_arith_word(cmd.arith_parts[0], local);
        status = v != 0 ? 0 : 1;
      } catch (ExitSignal&) {
        status = 1;
      }
      // The trace line shows the raw text kept in cmd.init, not the evaluated value.
      if (st.opt.xtrace) local.err().write(get_var("PS4").value_or("+ ") + "(( " + cmd.init + " ))\n");
      if (!files.empty()) co_await flush_files(files, io);
      after_command(status, cmd);
      co_return status;
    }
    case Command::Kind::Cond:
      count_command();
      current_line = cmd.line;
      status = co_await exec_cond(cmd, local);
      if (!files.empty()) co_await flush_files(files, io);
      after_command(status, cmd);
      co_return status;
    case Command::Kind::Background: {
      // No jobs: the command runs to completion, in a subshell, before the shell goes on.
      last_bg_status = co_await exec_subshell(*cmd.body, local);
      // $! becomes a synthetic number built from pid and the command count; the status of the &
      // command itself is always 0.
      last_bg_pid = pid + 1000 + commands_run;
      status = 0;
      break;
    }
    default:
      break;
  }
  // Kinds other than subshell, (( )) and [[ ]] don't call after_command here, so set -e is decided
  // by the commands inside them.
  if (!files.empty()) co_await flush_files(files, io);
  st.last_status = status;
  co_return status;
}

Task Shell::exec_list(const Command& cmd, Io& io) {
  // Starting from the previous status lets an empty list keep $?; a pending break, continue or
  // return stops the rest of the list.
  int status = st.last_status;
  for (const auto& child : cmd.children) {
    status = co_await exec(*child, io);
    st.last_status = status;
    if (flow != Flow::None) break;
  }
  co_return status;
}

Task Shell::exec_condition(const Command& cmd, Io& io) {
  SuppressErrexit guard(*this);
  co_return co_await exec(cmd, io);
}

// ops[i-1] == 1 selects &&, which runs on success, and any other value selects ||, which runs on
// failure. Every element except the last runs with errexit suppressed, so the last element that
// runs keeps normal set -e behaviour.
Task Shell::exec_and_or(const Command& cmd, Io& io) {
  int status = 0;
  std::size_t n = cmd.children.size();
  {
    SuppressErrexit guard(*this);
    status = co_await exec(*cmd.children[0], io);
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (flow != Flow::None) co_return status;
    bool run = cmd.ops[i - 1] == 1 ? status == 0 : status != 0;
    // A skipped element leaves status unchanged, so 'false && a && b' ends with false's status 1.
    if (!run) continue;
    if (i + 1 < n) {
      SuppressErrexit guard(*this);
      status = co_await exec(*cmd.children[i], io);
    } else {
      status = co_await exec(*cmd.children[i], io);
    }
  }
  st.last_status = status;
  co_return status;
}

Task Shell::exec_pipeline(const Command& cmd, Io& io) {
  std::size_t n = cmd.children.size();
  // A one-element pipeline runs in the current shell; with '!' its status is inverted and errexit
  // is suppressed for it.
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
  // Stages run one after another, not concurrently: each stage's stdout is captured in a
  // BufferSink capped at max_output_bytes and becomes the next stage's stdin, so a stage sees its
  // predecessor's complete, possibly truncated, output.
  std::shared_ptr<Input> input = io.fd[0].in;
  for (std::size_t i = 0; i < n; ++i) {
    Io stage = io;
    stage.fd[0].in = input;
    BufferSink buf(limits.max_output_bytes);
    bool last = i + 1 == n;
    if (!last) {
      stage.fd[1].out = borrow<OutputSink>(&buf);
      // With |& the stage's stderr goes into the same buffer as its stdout.
      if (i < cmd.pipe_stderr.size() && cmd.pipe_stderr[i]) stage.fd[2].out = borrow<OutputSink>(&buf);
    }
    int status;
    // With lastpipe the final stage runs in the current shell so its assignments persist; every
    // other stage runs in a subshell whose changes are discarded.
    if (last && st.opt.lastpipe) {
      status = co_await exec(*cmd.children[i], stage);
    } else {
      status = co_await exec_subshell(*cmd.children[i], stage);
    }
    statuses.push_back(status);
    if (!last) {
      input = std::make_shared<Input>();
      input->data = std::move(buf.data);
    }
  }
  // pipefail takes the rightmost nonzero status, e.g. statuses 1, 2, 0 give 2; otherwise the last
  // stage's status counts.
  int status = statuses.back();
  if (st.opt.pipefail)
    for (int s : statuses)
      if (s != 0) status = s;
  Var ps;
  ps.type = Var::Type::Indexed;
  ps.has_value = true;
  for (std::size_t i = 0; i < statuses.size(); ++i) ps.arr[static_cast<std::int64_t>(i)] = std::to_string(statuses[i]);
  // PIPESTATUS always lands in the global scope, even during a function call.
  st.scopes.front().vars["PIPESTATUS"] = ps;
  if (cmd.negate) status = status == 0 ? 1 : 0;
  // A negated pipeline never triggers set -e.
  if (cmd.negate) {
    st.last_status = status;
    co_return status;
  }
  after_command(status, cmd);
  co_return status;
}

Task Shell::exec_subshell(const Command& body, Io& io) {
  // Clearing flow and loop_depth keeps break, continue and return inside from reaching the
  // parent's loops or functions, and exit is turned into the subshell's status.
  StateRestore restore(*this);
  flow = Flow::None;
  loop_depth = 0;
  int status = 0;
  try {
    status = co_await exec(body, io);
  } catch (ExitSignal& e) {
    status = e.status;
  }
  co_return status;
}

Task Shell::exec_if(const Command& cmd, Io& io) {
  // Conditions run with errexit suppressed; a pending break, continue or return from a condition
  // stops evaluation, and no match with no else gives 0.
  for (std::size_t i = 0; i < cmd.conds.size(); ++i) {
    int c = co_await exec_condition(*cmd.conds[i], io);
    if (flow != Flow::None) co_return c;
    if (c == 0) co_return co_await exec(*cmd.bodies[i], io);
  }
  if (cmd.else_body) co_return co_await exec(*cmd.else_body, io);
  co_return 0;
}

namespace {
std::string loop_limit_text(std::uint64_t n) {
  return "maximum loop iterations exceeded (" + std::to_string(n) + ")";
}
}  // namespace

// Returns true when the loop must end after handling break/continue.
#define KIVO_LOOP_FLOW()                       \
  if (flow == Flow::Break) {                   \
    if (--flow_count <= 0) flow = Flow::None;  \
    break;                                     \
  }                                            \
  if (flow == Flow::Continue) {                \
    if (--flow_count <= 0) flow = Flow::None;  \
    else break;                                \
  }                                            \
  if (flow == Flow::Return) break;

Task Shell::exec_while(const Command& cmd, Io& io) {
  int status = 0;
  std::uint64_t iterations = 0;
  ++loop_depth;
  // LoopGuard lowers loop_depth on every exit, including exceptions and coroutine destruction.
  struct LoopGuard { int& d; ~LoopGuard() { --d; } } lg{loop_depth};
  for (;;) {
    // The limit and the deadline are checked before every test of the condition, so even a loop
    // with an empty body is bounded.
    if (++iterations > limits.max_loop_iterations) fatal(Error::limit(loop_limit_text(limits.max_loop_iterations)));
    check_limits();
    int c = co_await exec_condition(*cmd.conds[0], io);
    if (flow != Flow::None) {
      // flow_count counts levels: 'break 2' sets it to 2, this loop lowers it to 1 and stops, and
      // the enclosing loop lowers it to 0 and clears flow. A continue that only reaches this level
      // re-tests the condition.
      KIVO_LOOP_FLOW();
      continue;
    }
    // until inverts the test; the result is the last body status, or 0 if the body never ran.
    if (cmd.until ? c == 0 : c != 0) break;
    status = co_await exec(*cmd.body, io);
    KIVO_LOOP_FLOW();
  }
  co_return status;
}

Task Shell::exec_for(const Command& cmd, Io& io) {
  current_line = cmd.line;
  std::vector<std::string> items;
  // Words are expanded once before the first pass, so changing their sources in the body does not
  // change the items; without 'in' a copy of the positional parameters is used.
  if (cmd.for_has_in) items = co_await expand_words(cmd.for_words, io);
  else items = st.positional;
  int status = 0;
  std::uint64_t iterations = 0;
  ++loop_depth;
  struct LoopGuard { int& d; ~LoopGuard() { --d; } } lg{loop_depth};
  for (auto& item : items) {
    if (++iterations > limits.max_loop_iterations) fatal(Error::limit(loop_limit_text(limits.max_loop_iterations)));
    check_limits();
    // A readonly loop variable ends the loop with status 1.
    if (!set_var(cmd.var, item, &io)) {
      status = 1;
      break;
    }
    status = co_await exec(*cmd.body, io);
    KIVO_LOOP_FLOW();
  }
  co_return status;
}

Task Shell::exec_arith_for(const Command& cmd, Io& io) {
  current_line = cmd.line;
  int status = 0;
  std::uint64_t iterations = 0;
  ++loop_depth;
  struct LoopGuard { int& d; ~LoopGuard() { --d; } } lg{loop_depth};
  // An empty part counts as absent, so for ((;;)) loops until break or a limit; the step runs
  // after the body and after continue, but not after break or return.
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\n") == std::string::npos; };
  if (!blank(cmd.init)) co_await eval_arith_word(cmd.arith_parts[0], io);
  for (;;) {
    if (++iterations > limits.max_loop_iterations) fatal(Error::limit(loop_limit_text(limits.max_loop_iterations)));
    check_limits();
    if (!blank(cmd.cond)) {
      std::int64_t c = co_await eval_arith_word(cmd.arith_parts[1], io);
      if (c == 0) break;
    }
    status = co_await exec(*cmd.body, io);
    KIVO_LOOP_FLOW();
    if (!blank(cmd.step)) co_await eval_arith_word(cmd.arith_parts[2], io);
  }
  co_return status;
}

Task Shell::exec_case(const Command& cmd, Io& io) {
  current_line = cmd.line;
  // The subject is expanded once, and each item's patterns are expanded only until one matches.
  std::string word = co_await expand_string(cmd.case_word, io);
  int status = 0;
  bool fall = false;
  for (std::size_t i = 0; i < cmd.items.size(); ++i) {
    const auto& item = cmd.items[i];
    bool match = fall;
    if (!match) {
      for (const auto& pw : item.patterns) {
        std::string pat = co_await expand_pattern(pw, io);
        if (glob_match(pat, word, st.opt.extglob, st.opt.nocasematch)) {
          match = true;
          break;
        }
      }
    }
    if (!match) continue;
    // A matched item with no body gives status 0.
    status = 0;
    if (item.body) status = co_await exec(*item.body, io);
    if (flow != Flow::None) break;
    // FallThrough runs the next item's body without testing its patterns, while Continue goes on
    // testing the following items.
    if (item.end == ast::CaseItem::End::FallThrough) {
      fall = true;
      continue;
    }
    fall = false;
    if (item.end == ast::CaseItem::End::Continue) continue;
    break;
  }
  co_return status;
}

// ---------- [[ ]] ----------

asio::awaitable<bool> Shell::eval_cond(const ast::CondExpr& e, Io& io) {
  using K = ast::CondExpr::Kind;
  switch (e.kind) {
    // And and Or short-circuit, so the right side is not expanded when the left decides.
    case K::And: {
      bool a = co_await eval_cond(*e.a, io);
      if (!a) co_return false;
      co_return co_await eval_cond(*e.b, io);
    }
    case K::Or: {
      bool a = co_await eval_cond(*e.a, io);
      if (a) co_return true;
      co_return co_await eval_cond(*e.b, io);
    }
    case K::Not: {
      bool a = co_await eval_cond(*e.a, io);
      co_return !a;
    }
    // A bare word is true when its expansion is nonempty.
    case K::Word: co_return !(co_await expand_string(e.left, io)).empty();
    case K::Unary: {
      std::string v = co_await expand_string(e.left, io);
      std::vector<std::string> args{"test", e.op, v};
      // -v is answered from the variable table; every other unary test goes to the test builtin as
      // {test, op, value}.
      if (e.op == "-v") co_return var_is_set(v, io);
      NullSink null;
      Io quiet = io;
      int s = co_await b_test(args, quiet);
      co_return s == 0;
    }
    case K::Binary: {
      std::string l = co_await expand_string(e.left, io);
      if (e.op == "==" || e.op == "=" || e.op == "!=") {
        std::string pat = co_await expand_pattern(e.right, io);
        // The right side is a pattern with extglob always on, e.g. [[ abc == a* ]] is true;
        // nocasematch makes it case-insensitive.
        bool m = glob_match(pat, l, true, st.opt.nocasematch);
        co_return e.op == "!=" ? !m : m;
      }
      if (e.op == "=~") {
        // expand_marked yields the text together with a parallel quoted string holding '1' for
        // each quoted character.
        Field re = co_await expand_marked(e.right, io);
        // Quoted characters match themselves; unquoted text is a POSIX extended expression, in
        // which a '{' that does not open an interval is a literal brace (as glibc reads it).
        std::string ere;
        bool in_bracket = false;
        for (std::size_t i = 0; i < re.text.size(); ++i) {
          char c = re.text[i];
          if (re.quoted[i] == '1') {
            // A quoted character inside brackets gets a backslash only when it is ']' or '\\';
            // outside brackets each ERE metacharacter is escaped, so a quoted '.' matches only a
            // dot.
            if (in_bracket) {
              if (c == ']' || c == '\\') ere += '\\';
              ere += c;
            } else if (std::strchr(".[(){*+?^$|\\", c)) {
              ere += '\\';
              ere += c;
            } else {
              ere += c;
            }
            continue;
          }
          if (in_bracket) {
            if (c == ']') in_bracket = false;
            ere += c;
            continue;
          }
          // An unquoted backslash escapes the next character, and '\]' and '\}' are emitted as the
          // plain character alone.
          if (c == '\\' && i + 1 < re.text.size()) {
            char q = re.text[++i];
            if (q != ']' && q != '}') ere += c;  // "\]" and "\}" are plain characters already
            ere += q;
            continue;
          }
          if (c == '[') {
            in_bracket = true;
            ere += c;
            // A leading '^' and a ']' right after '[' or '[^' belong to the set, so '[]a]' does
            // not close at its first ']'.
            if (i + 1 < re.text.size() && re.text[i + 1] == '^') ere += re.text[++i];
            if (i + 1 < re.text.size() && re.text[i + 1] == ']') ere += re.text[++i];
            continue;
          }
          if (c == '{') {
            // A '{' stays an interval only when digits, an optional comma and more digits are
            // followed by '}' and something precedes it: 'a{2}' is kept, while '{x', 'a{,3}' and a
            // leading '{2}' get a literal brace.
            std::size_t j = i + 1;
            bool digits = false;
            while (j < re.text.size() && std::isdigit(static_cast<unsigned char>(re.text[j]))) ++j, digits = true;
            if (j < re.text.size() && re.text[j] == ',') {
              ++j;
              while (j < re.text.size() && std::isdigit(static_cast<unsigned char>(re.text[j]))) ++j;
            }
            if (!(digits && j < re.text.size() && re.text[j] == '}' && i > 0)) {
              ere += "\\{";
              continue;
            }
          }
          ere += c;
        }
        // Validity is std::regex's verdict (it rejects what bash rejects, e.g. a leading `*`).
        // Matching goes through textproc::Pattern, whose NFA never recurses per subject character
        // (std::regex would overflow the stack on a long subject and take the process down).
        auto flags = std::regex::extended;
        if (st.opt.nocasematch) flags |= std::regex::icase;
        std::string rx_error;
        std::optional<textproc::Pattern> rx;
        try {
          // The std::regex object is built only so that it throws on a pattern it rejects; it is
          // then discarded.
          std::regex checked(ere, flags);
          rx = textproc::Pattern::compile(ere, textproc::RegexSyntax::Extended, st.opt.nocasematch, rx_error);
        } catch (std::regex_error& ex) {
          (void)ex;
        }
        // An invalid pattern, whether rejected by std::regex or by Pattern::compile, is fatal for
        // the whole run, not just a false test.
        if (!rx) {
          err(io, "regular expression `" + ere + "': invalid pattern");
          fatal(Error::regex("invalid regular expression `" + ere + "'"));
        }
        textproc::Match m;
        const bool ok = rx->search(l, 0, m, true);
        Var arr;
        arr.type = Var::Type::Indexed;
        arr.has_value = true;
        if (ok) {
          // Element 0 is the whole match; groups that took no part become empty strings, and no
          // match leaves BASH_REMATCH an empty array.
          for (std::size_t i = 0; i < m.groups.size(); ++i) {
            auto [b, e2] = m.groups[i];
            arr.arr[static_cast<std::int64_t>(i)] =
                b == std::string::npos || e2 == std::string::npos ? std::string() : l.substr(b, e2 - b);
          }
          if (m.groups.empty()) arr.arr[0] = l.substr(m.begin, m.end - m.begin);
        }
        // BASH_REMATCH always lands in the global scope.
        st.scopes.front().vars["BASH_REMATCH"] = arr;
        co_return ok;
      }
      std::string r = co_await expand_string(e.right, io);
      // < and > compare bytewise as std::string, not by locale.
      if (e.op == "<") co_return l < r;
      if (e.op == ">") co_return l > r;
      if (e.op[0] == '-' && (e.op == "-eq" || e.op == "-ne" || e.op == "-lt" || e.op == "-le" || e.op == "-gt" || e.op == "-ge")) {
        // Both sides are evaluated as arithmetic expressions, so [[ 2+2 -eq 4 ]] is true.
        std::int64_t a = eval_arith_string(l, io), b = eval_arith_string(r, io);
        if (e.op == "-eq") co_return a == b;
        if (e.op == "-ne") co_return a != b;
        if (e.op == "-lt") co_return a < b;
        if (e.op == "-le") co_return a <= b;
        if (e.op == "-gt") co_return a > b;
        co_return a >= b;
      }
      // All remaining binary operators are delegated to the test builtin.
      std::vector<std::string> args{"test", l, e.op, r};
      co_return (co_await b_test(args, io)) == 0;
    }
  }
  co_return false;
}

Task Shell::exec_cond(const Command& cmd, Io& io) {
  try {
    bool r = co_await eval_cond(*cmd.cond_expr, io);
    if (st.opt.xtrace) io.err().write(get_var("PS4").value_or("+ ") + "[[ ... ]]\n");
    co_return r ? 0 : 1;
  } catch (ExitSignal& e) {
    // An ExitSignal from expansion or arithmetic becomes a status, with 1 turned into 2 so an
    // error differs from a false test.
    co_return e.status == 1 ? 2 : e.status;
  }
}

// ---------- simple commands ----------

void Shell::trace(const std::vector<std::string>& argv, Io& io) {
  // Each argument is shell-quoted after the PS4 prefix, so arguments containing spaces stay
  // distinguishable.
  std::string line = get_var("PS4").value_or("+ ");
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    line += shell_quote(argv[i]);
  }
  line += '\n';
  io.err().write(line);
}

asio::awaitable<bool> Shell::assign(const ast::Assignment& a, Io& io, bool local, bool export_it, bool declare_ctx) {
  (void)declare_ctx;
  // Handles array literals, subscripted elements and plain or += assignments; a readonly target or
  // bad subscript prints an error and returns false.
  std::string name = resolve_nameref(a.name);
  if (a.is_array) {
    // A local array looks only at the innermost scope, so 'local a=(...)' neither reads nor
    // changes an outer a.
    Var* existing = local ? nullptr : find_var(name);
    if (local) {
      auto it = st.scopes.back().vars.find(name);
      if (it != st.scopes.back().vars.end()) existing = &it->second;
    }
    if (existing && existing->readonly) {
      err(io, name + ": readonly variable");
      co_return false;
    }
    // A literal builds an associative array only when the existing variable already has that type.
    bool assoc = existing && existing->type == Var::Type::Assoc;
    std::map<std::int64_t, std::string> arr;
    std::map<std::string, std::string> amap;
    // += starts from the current contents, and a scalar becomes element 0, e.g. s=x; s+=(y) gives
    // (x y).
    if (a.append && existing) {
      if (existing->type == Var::Type::Indexed) arr = existing->arr;
      else if (existing->type == Var::Type::Assoc) amap = existing->assoc;
      else if (existing->has_value) arr[0] = existing->value;
    }
    std::int64_t next = arr.empty() ? 0 : arr.rbegin()->first + 1;
    // When no element of an associative literal has a key, they are read as alternating key/value
    // pairs, and an odd trailing key gets an empty value.
    bool pairs = assoc && !a.elements.empty() &&
                 std::none_of(a.elements.begin(), a.elements.end(), [](const auto& el) { return el.key != nullptr; });
    if (pairs) {
      // declare -A m=(k1 v1 k2 v2 ...)
      for (std::size_t q = 0; q < a.elements.size(); q += 2) {
        std::string k = co_await expand_string(a.elements[q].value, io);
        std::string v;
        if (q + 1 < a.elements.size()) v = co_await expand_string(a.elements[q + 1].value, io);
        amap[k] = v;
      }
    }
    for (const auto& el : a.elements) {
      if (pairs) break;
      if (assoc) {
        // Mixing keyed and unkeyed elements in an associative literal aborts with status 1 through
        // ExitSignal.
        if (!el.key) {
          std::string k = co_await expand_string(el.value, io);
          err(io, name + ": " + k + ": must use subscript when assigning associative array");
          throw ExitSignal{1};
        }
        std::string k = co_await expand_string(*el.key, io);
        std::string v = co_await expand_string(el.value, io);
        if (el.append) amap[k] += v;
        else amap[k] = v;
        continue;
      }
      if (el.key) {
        std::string ks = co_await expand_string(*el.key, io);
        std::int64_t k = eval_arith_string(ks, io);
        // Negative keys count from the end of the elements built so far; with keys 0 to 2, [-1]=v
        // writes key 2.
        if (k < 0 && !arr.empty()) k += arr.rbegin()->first + 1;
        std::string v = co_await expand_string(el.value, io);
        if (el.append) arr[k] += v;
        else arr[k] = v;
        // Unkeyed elements continue after the last key: (a [5]=b c) gives keys 0, 5 and 6.
        next = k + 1;
        continue;
      }
      std::vector<ast::Word> one_word;
      one_word.push_back(el.value);
      // One unkeyed element may expand to several fields, stored at consecutive keys.
      auto vals = co_await expand_words(one_word, io);
      for (auto& v : vals) arr[next++] = std::move(v);
    }
    // The variable is fetched only after all expansions, since expansion can run code that adds or
    // removes entries.
    Var& v = var_for_write(name, local);
    v.has_value = true;
    if (assoc || v.type == Var::Type::Assoc) {
      v.type = Var::Type::Assoc;
      v.assoc = std::move(amap);
    } else {
      v.type = Var::Type::Indexed;
      v.arr = std::move(arr);
      // The integer attribute evaluates each element arithmetically.
      if (v.integer)
        for (auto& [k, x] : v.arr) x = std::to_string(eval_arith_string(x, io));
    }
    // The scalar text is cleared so a former string value does not linger beside the array.
    v.value.clear();
    if (export_it) v.exported = true;
    co_return true;
  }
  std::string value = co_await expand_string(a.value, io);
  if (a.index) {
    // Expanding the subscript may run code that moves the variable: look it up again after
    // every expansion instead of keeping a reference across it.
    Var* v = &var_for_write(name, local);
    if (v->readonly) {
      err(io, name + ": readonly variable");
      co_return false;
    }
    if (v->type == Var::Type::Assoc) {
      std::string k = co_await expand_string(*a.index, io);
      v = &var_for_write(name, local);
      if (a.append) v->assoc[k] += value;
      else v->assoc[k] = value;
    } else {
      std::string ks = co_await expand_string(*a.index, io);
      std::int64_t k = eval_arith_string(ks, io);
      v = &var_for_write(name, local);
      // Assigning an element of a scalar turns it into an indexed array with the old value at key
      // 0.
      if (v->type == Var::Type::Str) {
        v->type = Var::Type::Indexed;
        if (v->has_value) v->arr[0] = v->value;
        v->value.clear();
      }
      if (k < 0) {
        // With keys 0 to 2, -3 maps to key 0 but -4 is a bad subscript.
        if (v->arr.empty() || k + v->arr.rbegin()->first + 1 < 0) {
          err(io, name + "[" + ks + "]: bad array subscript");
          co_return false;
        }
        k += v->arr.rbegin()->first + 1;
      }
      if (v->integer) {
        std::int64_t n = eval_arith_string(value, io);
        // += on an integer element adds numerically, e.g. 5 and +=3 store 8.
        if (a.append) n += eval_arith_string(v->arr[k], io);
        v->arr[k] = std::to_string(n);
      } else if (a.append) {
        v->arr[k] += value;
      } else {
        v->arr[k] = value;
      }
    }
    v->has_value = true;
    co_return true;
  }
  if (a.append) {
    Var* v = find_var(name);
    if (local) {
      auto it = st.scopes.back().vars.find(name);
      v = it == st.scopes.back().vars.end() ? nullptr : &it->second;
    }
    // Integer += adds arithmetically, treating an empty current value as 0.
    if (v && v->integer) {
      value = std::to_string(eval_arith_string(v->value.empty() ? "0" : v->value, io) + eval_arith_string(value, io));
    } else if (v && v->type == Var::Type::Indexed) {
      if (v->readonly) {
        err(io, name + ": readonly variable");
        co_return false;
      }
      // name+=v on an indexed array appends to element 0's text.
      v->arr[0] += value;
      co_return true;
    } else if (v && v->has_value && v->type == Var::Type::Str && !v->readonly && !v->lower && !v->upper) {
      v->value += value;  // in place: repeated += stays linear
      if (export_it) v->exported = true;
      if (st.opt.allexport) v->exported = true;
      co_return true;
    } else if (v && v->has_value) {
      // Every remaining case concatenates here and lets set_var apply case conversion or report
      // readonly.
      value = v->value + value;
    }
  }
  bool ok = set_var(name, value, &io, local);
  // export_it marks the binding that set_var wrote, in the same scope choice.
  if (ok && export_it) var_for_write(name, local).exported = true;
  co_return ok;
}

Task Shell::exec_simple(const Command& cmd, Io& io) {
  current_line = cmd.line;
  count_command();
  std::vector<std::string> argv;
  int cmdsub_status = -1;
  if (!cmd.words.empty()) argv = co_await expand_words(cmd.words, io);
  // No command word after expansion: assignments are permanent in the current scope, and
  // redirections only create or truncate their files.
  if (argv.empty()) {
    // assignments only (or redirections only)
    last_arg.clear();
    int status = 0;
    bool track = false;
    for (const auto& a : cmd.assigns) {
      int before = st.last_status;
      // -1 is a sentinel: a command substitution in the value overwrites it, and that status
      // becomes the command's, e.g. x=$(false) gives 1; otherwise the previous $? is put back.
      st.last_status = -1;
      bool ok = co_await assign(a, io, false, false, false);
      if (st.last_status != -1) {
        cmdsub_status = st.last_status;
        track = true;
      } else {
        st.last_status = before;
      }
      // A failed assignment goes through after_command right away, so set -e can end the shell
      // before later assignments.
      if (!ok) {
        status = 1;
        if (subshell_depth == 0 || true) {
          after_command(1, cmd);
        }
      }
    }
    if (st.opt.xtrace && !cmd.assigns.empty()) {
      std::string line = get_var("PS4").value_or("+ ");
      for (std::size_t i = 0; i < cmd.assigns.size(); ++i) {
        if (i) line += ' ';
        line += cmd.assigns[i].name + "=" + shell_quote(get_var(cmd.assigns[i].name).value_or(""));
      }
      io.err().write(line + "\n");
    }
    // A failed assignment gives 1, otherwise the last command substitution's status, otherwise 0.
    if (track && status == 0) status = cmdsub_status;
    if (!cmd.redirects.empty()) {
      Io local = io;
      std::vector<std::shared_ptr<FileSink>> files;
      if (!co_await apply_redirects(cmd.redirects, local, files)) status = 1;
      co_await flush_files(files, io);
    } else if (cmd.assigns.empty() && !cmd.words.empty()) {
      // words that expanded to nothing: status of the last command substitution
      status = st.last_status;
    }
    after_command(status, cmd);
    co_return status;
  }

  if (argv.size() == 1 && argv[0] == "exec" && !st.functions.count("exec")) {
    // `exec` with redirections only: they stay for the rest of the shell
    if (!co_await apply_redirects(cmd.redirects, io, persistent_files)) {
      after_command(1, cmd);
      co_return 1;
    }
    st.last_status = 0;
    co_return 0;
  }
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  if (!cmd.redirects.empty()) {
    if (!co_await apply_redirects(cmd.redirects, local, files)) {
      after_command(1, cmd);
      co_return 1;
    }
  }

  // prefix assignments: temporary for the command
  struct Saved {
    std::string name;
    std::optional<Var> old;
  };
  std::vector<Saved> saved;
  // Before a special builtin not shadowed by a function, prefix assignments persist and are not
  // exported; before anything else they are exported and undone after the command.
  bool special = is_special_builtin(argv[0]) && !st.functions.count(argv[0]);
  for (const auto& a : cmd.assigns) {
    if (!special) {
      Saved s{a.name, std::nullopt};
      // A missing old value is recorded as nullopt, which means unset on restore.
      if (Var* v = find_var(a.name)) s.old = *v;
      saved.push_back(std::move(s));
    }
    // The assignment uses the redirected Io, so its errors go to the redirected stderr.
    if (!co_await assign(a, local, false, !special, false)) {
      co_await flush_files(files, io);
      after_command(1, cmd);
      co_return 1;
    }
  }
  if (st.opt.xtrace) trace(argv, local);

  // Declaration builtins see the assignments found among the words through pending_decl_assigns,
  // which is cleared on every exit path.
  pending_decl_assigns = cmd.assigns_in_words.empty() ? nullptr : &cmd.assigns_in_words;
  std::string last_word = argv.back();
  // $_ becomes the last argument, or only the name when that argument is a declaration assignment.
  if (const ast::Assignment* a = decl_assign_for(last_word)) last_word = a->name;
  int status;
  try {
    status = co_await run_argv(std::move(argv), local, &cmd);
  } catch (...) {
    pending_decl_assigns = nullptr;
    for (auto& s : saved) {
      if (s.old) var_for_write(s.name) = *s.old;
      else unset_var(s.name);
    }
    throw;
  }
  pending_decl_assigns = nullptr;
  last_arg = last_word;
  for (auto& s : saved) {
    if (s.old) {
      Var* v = find_var(s.name);
      // If the variable disappeared during the command, the saved value is put back in the global
      // scope.
      if (v) *v = *s.old;
      else st.scopes.front().vars[s.name] = *s.old;
    } else {
      unset_var(s.name);
    }
  }
  if (!files.empty()) co_await flush_files(files, io);
  // Output sent to exec-redirected files is appended after each simple command, but the sinks stay
  // open.
  if (!persistent_files.empty()) co_await write_out_files(persistent_files, io);
  {
    // A simple command resets PIPESTATUS to a single element.
    Var& ps = st.scopes.front().vars["PIPESTATUS"];
    ps.type = Var::Type::Indexed;
    ps.has_value = true;
    ps.arr.clear();
    ps.arr.emplace(0, std::to_string(status));
  }
  after_command(status, cmd);
  co_return status;
}

Task Shell::run_argv(std::vector<std::string> argv, Io& io, const Command* node) {
  (void)node;
  // The order is function, builtin, registered utility, a /bin-style path to a utility or builtin,
  // a path with '/', executables along PATH, then network commands; anything else gives 127.
  if (argv.empty()) co_return 0;
  const std::string& name = argv[0];
  auto fit = st.functions.find(name);
  if (fit != st.functions.end()) {
    // The copied pointer keeps the body alive even if the function redefines or unsets itself
    // while running.
    auto fn = fit->second;  // keep alive while running
    co_return co_await call_function(*fn, std::move(argv), io);
  }
  auto& table = builtins();
  auto bit = table.find(name);
  if (bit != table.end()) {
    Builtin b = bit->second;
    // Builtins are member function pointers called on this shell.
    int s = co_await (this->*b)(argv, io);
    co_return s;
  }
  if (const Utility* u = utilities.find(name)) co_return co_await run_utility(*u, std::move(argv), io);
  // /bin/NAME and friends: the utility or builtin of that name
  for (const char* dir : {"/bin/", "/usr/bin/", "/usr/local/bin/"}) {
    if (name.rfind(dir, 0) != 0) continue;
    std::string base = name.substr(std::strlen(dir));
    // Only a bare name directly under the directory is mapped: /usr/bin/sort runs sort, while
    // /usr/bin/x/sort leaves the loop.
    if (base.find('/') != std::string::npos) break;
    if (const Utility* u = utilities.find(base)) {
      argv[0] = base;
      co_return co_await run_utility(*u, std::move(argv), io);
    }
    auto b2 = table.find(base);
    if (b2 != table.end()) {
      argv[0] = base;
      Builtin b = b2->second;
      co_return co_await (this->*b)(argv, io);
    }
  }
  // a path to a script in the filesystem, or an executable file found along PATH
  if (name.find('/') != std::string::npos) co_return co_await run_script_file(resolve_path(st.cwd, name), std::move(argv), io);
  {
    std::string dirs = get_var("PATH").value_or("");
    std::size_t k = 0;
    // Empty entries mean the current directory, and 'k <= size' lets a trailing ':' give a final
    // empty entry: 'a:' yields 'a' and ''.
    while (k <= dirs.size() && !dirs.empty()) {
      std::size_t e = dirs.find(':', k);
      if (e == std::string::npos) e = dirs.size();
      std::string dir = dirs.substr(k, e - k);
      k = e + 1;
      std::string candidate = resolve_path(resolve_path(st.cwd, dir.empty() ? "." : dir), name);
      auto m = co_await fs->stat(candidate);
      // Only regular files with an execute bit qualify, and they run as shell scripts.
      if (m && m->is_file() && (m->mode & 0111) != 0) co_return co_await run_script_file(candidate, std::move(argv), io);
    }
  }
  // Known network clients go to b_network instead of being reported as not found.
  static const char* network[] = {"curl", "wget", "ssh", "scp", "nc", "telnet", "ftp", "rsync", "ping"};
  for (auto* n : network)
    if (name == n) {
      std::vector<std::string> a = argv;
      co_return co_await b_network(a, io);
    }
  // Written directly, so this message carries no line-number prefix.
  io.err().write("bash: " + name + ": command not found\n");
  co_return 127;
}

// File problems map to exit codes: missing gives 127, while a directory, missing execute bit or
// read error gives 126.
Task Shell::run_script_file(std::string path, std::vector<std::string> argv, Io& io) {
  const std::string name = argv[0];
  auto meta = co_await fs->stat(path);
  if (!meta) {
    err(io, name + ": No such file or directory");
    co_return 127;
  }
  if (meta->is_dir()) {
    err(io, name + ": Is a directory");
    co_return 126;
  }
  if (meta->is_file() && (meta->mode & 0111) == 0) {
    err(io, name + ": Permission denied");
    co_return 126;
  }
  auto text = co_await fs->read_file(path);
  if (!text) {
    err(io, name + ": " + io_error_strerror(text.error().io.kind));
    co_return 126;
  }
  // The script runs as a child shell would: in a copy of the state, with its own arguments.
  StateRestore restore(*this);
  st.positional.assign(argv.begin() + 1, argv.end());
  st.arg0 = name;
  // The script cannot see the caller's functions, and its positional parameters, $0 and every
  // other change are undone when restore is destroyed.
  st.functions.clear();
  try {
    auto r = co_await run_text(text->str(), io, name);
    // A parse error in the script gives status 2.
    co_return r ? *r : 2;
  } catch (ExitSignal& e) {
    co_return e.status;
  }
}

Task Shell::call_function(const Command& fn, std::vector<std::string> argv, Io& io) {
  // Depth is checked before any state changes.
  if (call_depth >= limits.max_function_depth)
    fatal(Error::limit("maximum function call depth exceeded (" + std::to_string(limits.max_function_depth) + ")"));
  ++call_depth;
  // The caller's positional parameters are saved and replaced by the call's arguments, and a new
  // function scope receives locals.
  std::vector<std::string> saved_pos = std::move(st.positional);
  st.positional.assign(argv.begin() + 1, argv.end());
  st.scopes.emplace_back();
  st.scopes.back().is_function = true;
  funcname_stack.push_back(argv[0]);
  // Frame undoes the call on any exit, including exceptions: it restores positional parameters,
  // drops the function scope and any left above it, pops FUNCNAME and lowers call_depth.
  struct Frame {
    Shell& sh;
    std::vector<std::string> pos;
    std::size_t scopes;
    ~Frame() {
      sh.st.positional = std::move(pos);
      if (sh.st.scopes.size() >= scopes) sh.st.scopes.resize(scopes - 1);
      if (!sh.funcname_stack.empty()) sh.funcname_stack.pop_back();
      --sh.call_depth;
    }
  } frame{*this, std::move(saved_pos), st.scopes.size()};
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  int status;
  int saved_loop = loop_depth;
  // loop_depth is zeroed so break and continue in the body do not count the caller's loops.
  loop_depth = 0;
  if (!fn.body->redirects.empty() && fn.body->kind != Command::Kind::Simple) {
    status = co_await exec(*fn.body, local);
  } else {
    status = co_await exec(*fn.body, local);
  }
  loop_depth = saved_loop;
  // After return, the function's status is taken from last_status.
  if (flow == Flow::Return) {
    flow = Flow::None;
    status = st.last_status;
  }
  // A break or continue escaping the body is dropped at the function boundary.
  if (flow == Flow::Break || flow == Flow::Continue) flow = Flow::None;
  co_return status;
}

Task Shell::run_utility(const Utility& u, std::vector<std::string> argv, Io& io) {
  std::shared_ptr<Input> in = io.fd[0].in;
  // The utility gets the unread rest of stdin as one view, plus the current stdout and stderr,
  // with a NullSink standing in for a closed descriptor.
  std::string_view input = in ? in->rest() : std::string_view();
  std::shared_ptr<OutputSink> out = io.fd[1].out ? io.fd[1].out : std::make_shared<NullSink>();
  std::shared_ptr<OutputSink> er = io.fd[2].out ? io.fd[2].out : std::make_shared<NullSink>();
  CommandContext ctx{std::move(argv), input, *out, *er, *fs, st.cwd};
  ctx.getenv = [this](std::string_view name) { return get_var(std::string(name)); };
  ctx.environment = [this]() { return exported_env(); };
  // should_stop lets a long-running utility poll cancellation and the deadline itself.
  ctx.should_stop = [this]() {
    if (cancel_check && cancel_check()) return true;
    return std::chrono::steady_clock::now() > deadline;
  };
  // ctx.run executes a nested argv with the given input and sinks; it counts as a command,
  // StateRestore discards its changes and exit ends only that command.
  ctx.run = [this, &io](std::vector<std::string> a, std::string_view in_text, OutputSink& o,
                        OutputSink& e) -> asio::awaitable<int> {
    count_command();
    Io sub = io;
    auto input = std::make_shared<Input>();
    input->data = std::string(in_text);
    sub.fd[0].in = input;
    sub.fd[1].out = borrow(&o);
    sub.fd[2].out = borrow(&e);
    StateRestore restore(*this);
    try {
      co_return co_await run_argv(std::move(a), sub, nullptr);
    } catch (ExitSignal& x) {
      co_return x.status;
    }
  };
  int status = co_await u(ctx);
  // Afterward stdin counts as fully consumed, since the utility was given all remaining input.
  if (in) in->pos = in->data.size();
  check_limits();
  co_return status;
}

// ---------- redirections ----------

asio::awaitable<bool> Shell::apply_redirects(const std::vector<Redirect>& rs, Io& io,
                                             std::vector<std::shared_ptr<FileSink>>& files) {
  // Redirections apply left to right, so order matters: '>f 2>&1' sends both streams to f, while
  // '2>&1 >f' sends only stdout.
  for (const Redirect& r : rs) {
    using K = Redirect::Kind;
    int fd = r.fd;
    bool input_kind = r.kind == K::In || r.kind == K::HereDoc || r.kind == K::HereString || r.kind == K::DupIn ||
                      r.kind == K::InOut;
    // A missing descriptor defaults to 0 for input kinds and 1 otherwise; only descriptors 0 to 9
    // exist.
    if (fd < 0) fd = input_kind ? 0 : 1;
    if (fd > 9) {
      err(io, std::to_string(fd) + ": Bad file descriptor");
      co_return false;
    }
    if (r.kind == K::HereDoc) {
      auto in = std::make_shared<Input>();
      in->data = co_await expand_heredoc(r, io);
      io.fd[fd].in = in;
      continue;
    }
    if (r.kind == K::HereString) {
      auto in = std::make_shared<Input>();
      // A here-string gets a trailing newline appended to its expansion.
      in->data = co_await expand_string(r.target, io) + "\n";
      io.fd[fd].in = in;
      continue;
    }
    std::vector<ast::Word> target_words;
    target_words.push_back(r.target);
    std::vector<std::string> words = co_await expand_words(target_words, io);
    // The target must expand to exactly one word; zero or several words are an ambiguous redirect.
    if (words.size() != 1) {
      err(io, r.target.raw + ": ambiguous redirect");
      co_return false;
    }
    std::string target = words[0];
    if (r.kind == K::DupOut || r.kind == K::DupIn) {
      // '>&-' and '<&-' close the descriptor by giving both directions empty endpoints.
      if (target == "-") {
        io.fd[fd].out = std::make_shared<NullSink>();
        io.fd[fd].in = std::make_shared<Input>();
        continue;
      }
      // A trailing '-', as in 3>&1-, moves the descriptor: the source slot is cleared after
      // copying.
      bool move = !target.empty() && target.back() == '-';
      std::string num = move ? target.substr(0, target.size() - 1) : target;
      bool digits = !num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!digits) {
        if (r.kind == K::DupOut && r.fd < 0) {
          // >&file is &>file
          ast::Redirect copy = r;
          copy.kind = K::OutErr;
          std::vector<ast::Redirect> one{copy};
          if (!co_await apply_redirects(one, io, files)) co_return false;
          continue;
        }
        err(io, target + ": ambiguous redirect");
        co_return false;
      }
      // More than two digits are forced to an invalid number, so '>&123' fails as a bad
      // descriptor.
      int src = num.size() > 2 ? 99 : std::stoi(num);
      // DupIn also accepts a source that is open only for output.
      if (src > 9 || (r.kind == K::DupOut && !io.fd[src].out) || (r.kind == K::DupIn && !io.fd[src].in && !io.fd[src].out)) {
        err(io, num + ": Bad file descriptor");
        co_return false;
      }
      if (r.kind == K::DupOut) io.fd[fd].out = io.fd[src].out;
      else io.fd[fd].in = io.fd[src].in;
      if (move && src != fd) io.fd[src] = FdSlot{};
      continue;
    }
    if (target == "/dev/null") {
      if (input_kind) io.fd[fd].in = std::make_shared<Input>();
      else {
        io.fd[fd].out = std::make_shared<NullSink>();
        if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = io.fd[fd].out;
      }
      continue;
    }
    // These device names reuse the current descriptor instead of touching the filesystem.
    if (target == "/dev/stdout" || target == "/dev/stderr" || target == "/dev/stdin" || target == "/dev/fd/0" ||
        target == "/dev/fd/1" || target == "/dev/fd/2") {
      int src = (target == "/dev/stdout" || target == "/dev/fd/1") ? 1 : (target == "/dev/stderr" || target == "/dev/fd/2") ? 2 : 0;
      if (input_kind) io.fd[fd].in = io.fd[src].in;
      else {
        io.fd[fd].out = io.fd[src].out;
        if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = io.fd[src].out;
      }
      continue;
    }
    std::string path = resolve_path(st.cwd, target);
    // An empty target prints only the bare message.
    if (target.empty()) {
      err(io, ": No such file or directory");
      co_return false;
    }
    if (r.kind == K::In || r.kind == K::InOut) {
      auto data = co_await fs->read_file(path);
      if (!data) {
        // '<>' creates a missing file and reads it as empty; input files are read completely up
        // front.
        if (r.kind == K::InOut && data.error().io.kind == IoErrorKind::NotFound) {
          auto w = co_await fs->write_file(path, "");
          if (!w) {
            err(io, target + ": " + io_error_strerror(w.error().io.kind));
            co_return false;
          }
          data = SharedBytes();
        } else {
          err(io, target + ": " + io_error_strerror(data.error().io.kind));
          co_return false;
        }
      }
      auto in = std::make_shared<Input>();
      in->data = data->str();
      io.fd[fd].in = in;
      continue;
    }
    // output to a file
    auto meta = co_await fs->stat(path);
    if (meta && meta->is_dir()) {
      err(io, target + ": Is a directory");
      co_return false;
    }
    // A new file's parent must exist and be a directory or a symlink.
    if (!meta) {
      // The parent is the text before the last '/', and '/f' gives the empty string, which becomes
      // '/'.
      std::string parent = path.substr(0, path.rfind('/'));
      if (parent.empty()) parent = "/";
      auto pm = co_await fs->stat(parent);
      if (!pm) {
        err(io, target + ": No such file or directory");
        co_return false;
      }
      if (!pm->is_dir() && !pm->is_symlink()) {
        err(io, target + ": Not a directory");
        co_return false;
      }
    }
    bool append = r.kind == K::Append || r.kind == K::AppendOutErr;
    // '>' truncates at once unless noclobber forbids it for an existing regular file, with '>|'
    // exempt; '>>' only creates a missing file.
    if (!append) {
      if (meta && meta->is_file() && st.opt.noclobber && r.kind != K::Clobber) {
        err(io, target + ": cannot overwrite existing file");
        co_return false;
      }
      auto w = co_await fs->write_file(path, "");
      if (!w) {
        err(io, target + ": " + io_error_strerror(w.error().io.kind));
        co_return false;
      }
    } else if (!meta) {
      auto w = co_await fs->append_file(path, "");
      if (!w) {
        err(io, target + ": " + io_error_strerror(w.error().io.kind));
        co_return false;
      }
    }
    // Redirections to the same path within this call share one FileSink, so their writes keep
    // their order instead of overwriting each other.
    std::shared_ptr<FileSink> sink;
    for (auto& f : files)
      if (f->path == path) sink = f;
    if (!sink) {
      sink = std::make_shared<FileSink>(limits.max_output_bytes, path);
      files.push_back(sink);
    }
    io.fd[fd].out = sink;
    // The &> kinds point fd 2 at the same sink.
    if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = sink;
  }
  co_return true;
}

// Appends the buffered data and forgets the sinks; write_out_files alone keeps them, as
// exec-redirected files need.
asio::awaitable<void> Shell::flush_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io) {
  co_await write_out_files(files, io);
  files.clear();
}

asio::awaitable<void> Shell::write_out_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io) {
  for (auto& f : files) {
    if (f->data.empty()) continue;
    // The buffer is taken out before the await, so data written meanwhile starts a new chunk and
    // nothing is appended twice.
    std::string data = std::move(f->data);
    f->data.clear();
    auto r = co_await fs->append_file(f->path, std::move(data));
    // A failed append is reported but changes no status and does not stop the loop.
    if (!r) err(io, f->path + ": " + io_error_strerror(r.error().io.kind));
  }
}

}  // namespace kivo::shell
