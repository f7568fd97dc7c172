// The executor: walks the syntax tree (lists, compound commands, simple commands) and runs
// builtins, functions, utilities and script files.
#include <algorithm>
#include <cstring>
#include <optional>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/deparse.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

using ast::Command;
using ast::Redirect;

// ---------- commands ----------

void Shell::after_command(int status, const Command&) {
  st.last_status = status;
  if (status != 0 && st.opt.errexit && errexit_suppressed == 0 && flow == Flow::None) throw ExitSignal{status};
}

Task Shell::finish_command(int status, const Command& cmd, Io& io, std::vector<std::shared_ptr<FileSink>>* files) {
  // a command whose redirected output could not be written fails, as bash's open or write would
  // (no co_await inside && for GCC 12: the awaitable would be a conditional temporary; and a
  // local, not the parameter, takes the new status: GCC 12 made this frame unusable otherwise)
  int result = status;
  if (files && !files->empty()) {
    const bool written = co_await flush_files(*files, io);
    if (!written) result = 1;
  }
  // what the command wrote is kept before its status is known
  if (fs->holds_writes()) {
    const bool stored = co_await store_writes(io);
    if (!stored) result = 1;
  }
  if (err_trap_due(result) && &cmd != err_trap_exempt) co_await run_err_trap(result, io);
  after_command(result, cmd);
  co_return result;
}

// Not a coroutine itself: hands out the awaitable of the one that runs the command.
Task Shell::exec(const Command& cmd, Io& io) {
  if (cmd.has_procsubst) return exec_with_procsubst(cmd, io);
  return exec_command(cmd, io);
}

Task Shell::exec_with_procsubst(const Command& cmd, Io& io) {
  ProcSubScope scope(*this);
  int status = co_await exec_command(cmd, io);
  co_await finish_procsubs(scope.mark);
  scope.finished = true;
  co_return status;
}

Task Shell::exec_command(const Command& cmd, Io& io) {
  switch (cmd.kind) {
    case Command::Kind::Simple: co_return co_await exec_simple(cmd, io);
    case Command::Kind::List: co_return co_await exec_list(cmd, io);
    case Command::Kind::Pipeline: co_return co_await exec_pipeline(cmd, io);
    case Command::Kind::AndOr: co_return co_await exec_and_or(cmd, io);
    default: break;
  }
  if (cmd.kind == Command::Kind::Function) {
    st.functions[cmd.name] = ast::CommandPtr(current_root, const_cast<Command*>(&cmd));
    st.function_sources[cmd.name] = current_source();
    st.last_status = 0;
    co_return 0;
  }
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  if (!cmd.redirects.empty()) {
    current_line = cmd.line;
    if (!co_await apply_redirects(cmd.redirects, local, files)) co_return co_await finish_command(1, cmd, io);
    keep_named_descriptors(cmd.redirects, local, io);
  }
  int status = 0;
  switch (cmd.kind) {
    case Command::Kind::Subshell:
      count_command();
      note_command(cmd);
      status = co_await exec_subshell(*cmd.body, local);
      co_return co_await finish_command(status, cmd, io, &files);
    case Command::Kind::Group: status = co_await exec(*cmd.body, local); break;
    case Command::Kind::If: status = co_await exec_if(cmd, local); break;
    case Command::Kind::While: status = co_await exec_while(cmd, local); break;
    case Command::Kind::For: status = co_await exec_for(cmd, local); break;
    case Command::Kind::ArithFor: status = co_await exec_arith_for(cmd, local); break;
    case Command::Kind::Case: status = co_await exec_case(cmd, local); break;
    case Command::Kind::Arith: {
      count_command();
      note_command(cmd);
      current_line = cmd.line;
      try {
        ArithWhere where(*this, "((");
        std::int64_t v = co_await eval_arith_word(cmd.arith_parts[0], local);
        status = v != 0 ? 0 : 1;
      } catch (CommandAbort&) {
        status = 1;
      }
      if (st.opt.xtrace && !in_ps4) {
        std::string line = co_await ps4_prefix(local);
        local.err().write(line + "(( " + cmd.init + " ))\n");
      }
      co_return co_await finish_command(status, cmd, io, &files);
    }
    case Command::Kind::Cond:
      count_command();
      note_command(cmd);
      current_line = cmd.line;
      status = co_await exec_cond(cmd, local);
      co_return co_await finish_command(status, cmd, io, &files);
    case Command::Kind::Background: {
      // No jobs: the command runs to completion, in a subshell, before the shell goes on.
      last_bg_status = co_await exec_subshell(*cmd.body, local);
      last_bg_pid = pid + 1000 + commands_run;
      status = 0;
      break;
    }
    default:
      break;
  }
  if (!files.empty()) {
    if (!co_await flush_files(files, io)) co_return co_await finish_command(1, cmd, io);
  }
  if (fs->holds_writes()) {
    if (!co_await store_writes(io)) co_return co_await finish_command(1, cmd, io);
  }
  st.last_status = status;
  co_return status;
}

Task Shell::exec_list(const Command& cmd, Io& io) {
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

Task Shell::exec_if(const Command& cmd, Io& io) {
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

void Shell::next_iteration(std::uint64_t& iterations) {
  if (++iterations > limits.max_loop_iterations) fatal(Error::limit(loop_limit_text(limits.max_loop_iterations)));
  check_limits();
}

bool Shell::loop_ends_here() {
  switch (flow) {
    case Flow::None: return false;
    case Flow::Break:
      if (--flow_count <= 0) flow = Flow::None;
      return true;
    case Flow::Continue:
      if (--flow_count > 0) return true;  // `continue N` goes on with an outer loop
      flow = Flow::None;
      return false;
    case Flow::Return: return true;
  }
  return false;
}

Task Shell::exec_while(const Command& cmd, Io& io) {
  int status = 0;
  std::uint64_t iterations = 0;
  ++loop_depth;
  ScopeExit leave_loop([this] { --loop_depth; });
  for (;;) {
    next_iteration(iterations);
    int c = co_await exec_condition(*cmd.conds[0], io);
    if (flow != Flow::None) {
      if (loop_ends_here()) break;
      continue;
    }
    if (cmd.until ? c == 0 : c != 0) break;
    status = co_await exec(*cmd.body, io);
    if (loop_ends_here()) break;
  }
  co_return status;
}

Task Shell::exec_for(const Command& cmd, Io& io) {
  current_line = cmd.line;
  std::vector<std::string> items;
  if (cmd.for_has_in) items = co_await expand_words(cmd.for_words, io);
  else items = st.positional;
  int status = 0;
  std::uint64_t iterations = 0;
  ++loop_depth;
  ScopeExit leave_loop([this] { --loop_depth; });
  for (auto& item : items) {
    next_iteration(iterations);
    if (!set_var(cmd.var, item, &io)) {
      if (posix_mode()) expansion_exit();
      status = 1;
      break;
    }
    status = co_await exec(*cmd.body, io);
    if (loop_ends_here()) break;
  }
  co_return status;
}

Task Shell::exec_arith_for(const Command& cmd, Io& io) {
  current_line = cmd.line;
  int status = 0;
  std::uint64_t iterations = 0;
  ++loop_depth;
  ScopeExit leave_loop([this] { --loop_depth; });
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\n") == std::string::npos; };
  // the loop's own expressions report their errors as "((: ..."; the body's commands do not
  auto where = [this]() { return ArithWhere(*this, "(("); };
  // an error in the loop's own expressions ends the loop with status 1 (the body's errors
  // abandon the command line as usual)
  try {
    if (!blank(cmd.init)) {
      auto w = where();
      co_await eval_arith_word(cmd.arith_parts[0], io);
    }
  } catch (CommandAbort& a) {
    co_return a.status;
  }
  for (;;) {
    next_iteration(iterations);
    current_line = cmd.line;  // the expressions count as the loop's line, also after the body ran
    if (!blank(cmd.cond)) {
      std::int64_t c = 0;
      try {
        auto w = where();
        c = co_await eval_arith_word(cmd.arith_parts[1], io);
      } catch (CommandAbort& a) {
        co_return a.status;
      }
      if (c == 0) break;
    }
    status = co_await exec(*cmd.body, io);
    if (loop_ends_here()) break;
    try {
      if (!blank(cmd.step)) {
        current_line = cmd.line;
        auto w = where();
        co_await eval_arith_word(cmd.arith_parts[2], io);
      }
    } catch (CommandAbort& a) {
      co_return a.status;
    }
  }
  co_return status;
}

Task Shell::exec_case(const Command& cmd, Io& io) {
  current_line = cmd.line;
  std::string word = co_await expand_string(cmd.case_word, io);
  int status = 0;
  bool fall = false;
  for (std::size_t i = 0; i < cmd.items.size(); ++i) {
    const auto& item = cmd.items[i];
    bool match = fall;
    if (!match) {
      for (const auto& pw : item.patterns) {
        std::string pat = co_await expand_pattern(pw, io);
        if (pattern_matches(pat, word, st.opt.nocasematch, false)) {
          match = true;
          break;
        }
      }
    }
    if (!match) continue;
    status = 0;
    if (item.body) status = co_await exec(*item.body, io);
    if (flow != Flow::None) break;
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

// ---------- simple commands ----------

asio::awaitable<std::string> Shell::ps4_prefix(Io& io) {
  std::string ps4 = get_var("PS4").value_or("+ ");
  if (!in_ps4 && ps4.find_first_of("$`\\") != std::string::npos) {
    in_ps4 = true;
    ScopeExit reset([this] { in_ps4 = false; });
    ps4 = co_await prompt_expand(ps4, io);
  }
  if (!ps4.empty() && trace_depth > 0) ps4.insert(0, static_cast<std::size_t>(trace_depth), ps4[0]);
  co_return ps4;
}

asio::awaitable<void> Shell::trace(const std::vector<std::string>& argv, Io& io) {
  if (in_ps4) co_return;  // the commands PS4 runs are not traced
  std::string line = co_await ps4_prefix(io);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    // an array assignment among declare's arguments shows as its name
    const ast::Assignment* a = !argv[i].empty() && argv[i][0] == '\x01' ? decl_assign_for(argv[i]) : nullptr;
    line += a ? a->name : shell_quote(argv[i]);
  }
  line += '\n';
  io.err().write(line);
}

void Shell::note_command(const Command& cmd) {
  if (trap_depth > 0) return;
  if (!cmd.printed) cmd.printed = std::make_shared<const std::string>(command_text(cmd));
  st.bash_command = cmd.printed;
}

Task Shell::exec_simple(const Command& cmd, Io& io) {
  current_line = cmd.line;
  count_command();
  note_command(cmd);
  if (st.opt.noexec) co_return 0;  // set -n: commands are read, not run
  std::vector<std::string> argv;
  // The status of a command without a command name is that of its last command substitution
  // (0 when it ran none); $? inside the assignments still sees the previous command's status.
  const std::uint64_t subs_before = cmdsubs_run;
  if (!cmd.words.empty()) argv = co_await expand_words(cmd.words, io);
  if (argv.empty()) {
    // assignments only (or redirections only)
    last_arg.clear();
    int status = 0;
    // the trace's prefix is PS4 as it was before the assignments
    // (named first: GCC 12 frees a conditional's temporary twice inside co_await)
    std::string prefix;
    if (st.opt.xtrace && !in_ps4 && !cmd.assigns.empty()) prefix = co_await ps4_prefix(io);
    for (const auto& a : cmd.assigns) {
      // a failed assignment (a readonly variable, a bad subscript) abandons the rest of the
      // command line, as an arithmetic error does
      if (!co_await assign(a, io, false, false, false)) abandon_failed_assignment();
    }
    if (st.opt.xtrace && !in_ps4 && !cmd.assigns.empty()) {
      std::string line = prefix;
      for (std::size_t i = 0; i < cmd.assigns.size(); ++i) {
        if (i) line += ' ';
        line += cmd.assigns[i].name + "=" + shell_quote(get_var(cmd.assigns[i].name).value_or(""));
      }
      io.err().write(line + "\n");
    }
    if (status == 0 && cmdsubs_run != subs_before) status = last_cmdsub_status;
    if (!cmd.redirects.empty()) {
      Io local = io;
      std::vector<std::shared_ptr<FileSink>> files;
      if (!co_await apply_redirects(cmd.redirects, local, files)) status = 1;
      else keep_named_descriptors(cmd.redirects, local, io);
      if (!co_await flush_files(files, io)) status = 1;
      if (!co_await store_writes(io)) status = 1;
    }
    co_return co_await finish_command(status, cmd, io);
  }

  // The words stay in memory while the command runs (a utility or builtin has them as its
  // arguments), and the last one twice (kept for $_): long ones count on the budget until it
  // ends.
  std::uint64_t held_words = 0;
  ScopeExit release_words([&] { memory.release_buffer(held_words); });
  {
    std::uint64_t bytes = 0;
    for (const auto& w : argv) bytes += w.size();
    bytes += argv.back().size();
    if (bytes >= kCheckedGrowth) {
      if (!memory.hold_buffer(bytes)) memory_exhausted();
      held_words = bytes;
    }
  }

  if (argv.size() == 1 && argv[0] == "exec" && !st.functions.count("exec")) {
    // `exec` with redirections only: they stay for the rest of the shell
    if (!co_await apply_redirects(cmd.redirects, io, persistent_files)) co_return co_await finish_command(1, cmd, io);
    // a file it truncated is kept so before the command's status is known
    if (!co_await store_writes(io)) co_return co_await finish_command(1, cmd, io);
    st.last_status = 0;
    co_return 0;
  }
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  if (!cmd.redirects.empty()) {
    ScopeExit restore_external([this, saved = redirecting_external] { redirecting_external = saved; });
    redirecting_external = !st.functions.count(argv[0]) && !builtins().count(argv[0]);
    if (!co_await apply_redirects(cmd.redirects, local, files)) co_return co_await finish_command(1, cmd, io);
    keep_named_descriptors(cmd.redirects, local, io);
  }

  // Prefix assignments live in a scope of their own, exported, for the command's duration, also
  // for special builtins (bash keeps them only in POSIX mode): a function sees them as its
  // caller's variables (unsetting one there reveals the outer variable), and `local` or
  // `declare` run with them declare below them.
  std::size_t temp_depth = 0;  // scopes.size() with the temporary scope, 0 when none
  ScopeExit drop_temp_scope([&] {
    if (temp_depth && st.scopes.size() >= temp_depth) st.scopes.resize(temp_depth - 1);
  });
  const bool special = false;
  if (!cmd.assigns.empty()) {
    st.scopes.emplace_back();
    st.scopes.back().is_temp = true;
    temp_depth = st.scopes.size();
  }
  for (const auto& a : cmd.assigns) {
    prefix_assigning = true;
    ScopeExit assigned([this] { prefix_assigning = false; });
    const Var* visible = find_var(resolve_nameref(a.name));
    if (visible && visible->readonly) {
      // the command still runs, without this assignment (a POSIX shell ends instead)
      err(local, a.name + ": readonly variable");
      if (posix_mode()) throw ExitSignal{1};
      continue;
    }
    if (!special && a.append && visible && !st.scopes.back().vars.count(a.name))
      st.scopes.back().vars[a.name] = *visible;  // NAME+=value appends to what the command would see
    bool ok = co_await assign(a, local, !special, !special, false);
    if (!ok) co_return co_await finish_command(1, cmd, io, &files);
  }
  pending_decl_assigns = cmd.assigns_in_words.empty() ? nullptr : &cmd.assigns_in_words;
  if (st.opt.xtrace) co_await trace(argv, io);  // before the command's own redirections, as bash does

  std::string last_word = argv.back();
  if (const ast::Assignment* a = decl_assign_for(last_word)) last_word = a->name;
  const std::string name = argv.front();
  int status;
  try {
    status = co_await run_argv(std::move(argv), local);
  } catch (...) {
    pending_decl_assigns = nullptr;
    throw;
  }
  pending_decl_assigns = nullptr;
  last_arg = last_word;
  // output that could not be written fails the command that wrote it
  if (!files.empty()) {
    if (!co_await flush_files(files, io)) status = 1;
  }
  if (!persistent_files.empty()) {
    if (!co_await write_out_files(persistent_files, io)) status = 1;
  }
  if (!open_files.empty()) {
    if (!co_await flush_large_files(io)) status = 1;
  }
  // the command's writes are kept before its status is known
  if (fs->holds_writes()) {
    if (!co_await store_writes(name, io, local)) status = 1;
  }
  {
    Var& ps = st.scopes.front().vars["PIPESTATUS"];
    ps.type = Var::Type::Indexed;
    ps.has_value = true;
    ps.arr.clear();
    ps.arr.emplace(0, std::to_string(status));
  }
  // it filled the pipe to a pipeline's next stage: that stage reads before this one goes on
  if (full_pipe) co_await wait_for_room();
  co_return co_await finish_command(status, cmd, io);
}

Task Shell::run_argv(std::vector<std::string> argv, Io& io) {
  if (argv.empty()) co_return 0;
  const std::string& name = argv[0];
  auto fit = st.functions.find(name);
  if (fit != st.functions.end()) {
    auto fn = fit->second;  // keep alive while running
    co_return co_await call_function(*fn, std::move(argv), io);
  }
  auto& table = builtins();
  auto bit = table.find(name);
  if (bit != table.end()) {
    Builtin b = bit->second;
    const std::uint64_t refused = refused_writes(io);
    int s = co_await (this->*b)(argv, io);
    co_return report_device_full(name, true, io, refused, s);
  }
  if (const Utility* u = utilities.find(name)) {
    remember_command(name, "/usr/bin/" + name, true);  // a utility stands for the program /usr/bin/NAME
    co_return co_await run_utility(*u, std::move(argv), io);
  }
  // /bin/NAME and friends: the utility or builtin of that name
  for (const char* dir : {"/bin/", "/usr/bin/", "/usr/local/bin/"}) {
    if (name.rfind(dir, 0) != 0) continue;
    std::string base = name.substr(std::strlen(dir));
    if (base.find('/') != std::string::npos) break;
    if (const Utility* u = utilities.find(base)) {
      if (!u->target<ShellCommand>()) argv[0] = base;  // a child shell's $0 is the name as invoked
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
  // an executable file found along PATH (remembered, like bash's hash table)
  forget_commands_if_path_changed();
  if (auto it = path_cache.find(name); it != path_cache.end()) {
    ++it->second.hits;
    std::string cached = it->second.path;
    co_return co_await run_script_file(cached, std::move(argv), io);
  }
  if (auto found = co_await find_in_path(name)) {
    path_cache[name] = PathEntry{*found, 1};
    co_return co_await run_script_file(*found, std::move(argv), io);
  }
  static const char* network[] = {"curl", "wget", "ssh", "scp", "nc", "telnet", "ftp", "rsync", "ping"};
  for (auto* n : network)
    if (name == n) {
      std::vector<std::string> a = argv;
      co_return co_await b_network(a, io);
    }
  err(io, name + ": command not found");
  co_return 127;
}

asio::awaitable<std::optional<std::string>> Shell::find_in_path(const std::string& name) {
  std::string dirs = get_var("PATH").value_or("");
  std::size_t k = 0;
  while (k <= dirs.size() && !dirs.empty()) {
    std::size_t e = dirs.find(':', k);
    if (e == std::string::npos) e = dirs.size();
    std::string dir = dirs.substr(k, e - k);
    k = e + 1;
    std::string candidate = resolve_path(resolve_path(st.cwd, dir.empty() ? "." : dir), name);
    auto m = co_await fs->stat(candidate);
    if (m && m->is_file() && (m->mode & 0111) != 0) co_return candidate;
  }
  co_return std::nullopt;
}

Task Shell::run_script_file(std::string path, std::vector<std::string> argv, Io& io) {
  const std::string name = argv[0];
  auto meta = co_await fs->stat(path);
  if (!meta) {
    const auto kind = meta.error().io.kind;
    err(io, name + ": " + io_error_reason(meta.error().io));
    co_return kind == IoErrorKind::NotFound ? 127 : 126;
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
    err(io, name + ": " + io_error_reason(text.error().io));
    co_return 126;
  }
  if (binary_script(text->view())) {
    // the kernel refuses it
    err(io, name + ": cannot execute binary file: Exec format error");
    co_return 126;
  }
  // The script runs as a new bash would: it sees the exported variables only, with its own
  // arguments; the caller's state comes back when it ends.
  StateRestore restore(*this);
  become_child_shell();
  st.positional.assign(argv.begin() + 1, argv.end());
  st.arg0 = name;
  // The script's own level is the bottom frame, named as the kernel hands the script to bash.
  std::vector<CallFrame> caller_stack = std::move(call_stack);
  ScopeExit restore_stack([&] { call_stack = std::move(caller_stack); });
  call_stack = {CallFrame{CallFrame::Kind::Main, "main", name.find('/') != std::string::npos ? name : path, 0}};
  try {
    auto r = co_await run_text(text->str(), io, name);
    co_return r ? *r : 2;
  } catch (ExitSignal& e) {
    co_return e.status;
  }
}

Task Shell::call_function(const Command& fn, std::vector<std::string> argv, Io& io) {
  if (nesting_full())
    fatal(Error::limit("maximum function call depth exceeded (" + std::to_string(limits.max_function_depth) + ")"));
  ++call_depth;
  std::vector<std::string> saved_pos = std::move(st.positional);
  st.positional.assign(argv.begin() + 1, argv.end());
  st.scopes.emplace_back();
  st.scopes.back().is_function = true;
  {
    auto src = st.function_sources.find(argv[0]);
    call_stack.push_back({CallFrame::Kind::Function, argv[0],
                          src == st.function_sources.end() ? "environment" : src->second, current_line});
  }
  const std::uint64_t caller_frame = st.frame;
  st.frame = ++frame_serial;
  ScopeExit leave_frame([this, &saved_pos, scopes = st.scopes.size(), caller_frame, call_line = current_line] {
    st.frame = caller_frame;
    st.positional = std::move(saved_pos);
    st.positional_set = false;
    if (st.scopes.size() >= scopes) st.scopes.resize(scopes - 1);
    if (!call_stack.empty()) call_stack.pop_back();
    // $LINENO is the call's line again (an ERR trap for the call names it)
    current_line = call_line;
    --call_depth;
  });
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  int status;
  int saved_loop = loop_depth;
  loop_depth = 0;
  status = co_await exec(*fn.body, local);
  loop_depth = saved_loop;
  int trap_status = status;
  if (flow == Flow::Return) {
    flow = Flow::None;
    status = st.last_status;
    trap_status = status_before_return;
  }
  if (flow == Flow::Break || flow == Flow::Continue) flow = Flow::None;
  st.last_status = status;
  co_await run_return_trap(local, trap_status);
  co_return status;
}

namespace {

// Standard input still arriving through a pipe, for a utility that reads it as it comes.
class PipeStream final : public InputStream {
 public:
  PipeStream(Shell& sh, std::shared_ptr<Input> in) : sh_(sh), in_(std::move(in)) {}
  asio::awaitable<bool> next(std::size_t consumed) override {
    in_->pos += consumed;
    const bool got = co_await sh_.pull_input(*in_);
    co_return got;
  }
  asio::awaitable<bool> gather() override {
    co_await sh_.gather_input(*in_);
    co_return in_->cut;
  }
  std::string_view text() const override { return in_->rest(); }

 private:
  Shell& sh_;
  std::shared_ptr<Input> in_;
};

}  // namespace

Task Shell::run_utility(const Utility& u, std::vector<std::string> argv, Io& io) {
  if (const auto* own = u.target<ShellCommand>()) co_return co_await (this->*(own->run))(std::move(argv), io);
  std::shared_ptr<Input> in = io.fd[0].in;
  // A pipe from a stage running alongside: a utility that reads as it goes gets it as it comes,
  // any other its whole input.
  const bool streams = in && in->pipe && utilities.streams_input(argv.empty() ? std::string() : argv[0]);
  if (in && in->pipe && !streams) co_await gather_input(*in);
  PipeStream stream(*this, in);
  std::string_view input = in ? in->rest() : std::string_view();
  std::shared_ptr<OutputSink> out = io.fd[1].out ? io.fd[1].out : std::make_shared<NullSink>();
  std::shared_ptr<OutputSink> er = io.fd[2].out ? io.fd[2].out : std::make_shared<NullSink>();
  CommandContext ctx{std::move(argv), input, *out, *er, *fs, st.cwd};
  ctx.input.set_seekable(in && in->seekable);
  if (in) ctx.input.set_read_error(in->read_error);
  ctx.input.set_cut(in && in->cut);
  if (in) ctx.input.set_file_path(in->path);
  if (streams) ctx.input.set_stream(&stream);
  ctx.getenv = [this](std::string_view name) { return get_var(std::string(name)); };
  ctx.environment = [this]() { return exported_env(); };
  ctx.should_stop = [this]() { return memory.exceeded() || deadline.check_now(); };
  ctx.may_hold = [this](std::uint64_t bytes) { return memory.fits(bytes); };
  ctx.read_fd = [&io](int fd) -> std::optional<std::string> {
    const FdSlot* slot = fd >= 0 && fd <= Io::kMaxFd ? io.find(fd) : nullptr;
    if (!slot || !slot->in) return std::nullopt;
    std::string rest(slot->in->rest());
    slot->in->pos = slot->in->text().size();
    return rest;
  };
  ctx.deadline = &deadline;
  ctx.flush_output = [this]() { return wait_for_room(); };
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
      co_return co_await run_argv(std::move(a), sub);
    } catch (ExitSignal& x) {
      co_return x.status;
    }
  };
  const std::uint64_t refused = refused_writes(io);
  int status = co_await u(ctx);
  if (in) in->pos += ctx.input.consumed();
  if (memory.exceeded()) memory_exhausted();
  // it read an endless stream to where it was cut: its output would be wrong
  if (ctx.input.read_to_cut()) stream_cut();
  if (in && ctx.input.cut() && ctx.input.stopped_before_end()) in->stopped_early = true;
  check_limits();
  co_return report_device_full(ctx.args.empty() ? std::string() : ctx.args[0], false, io, refused, status);
}

int Shell::report_device_full(const std::string& name, bool builtin, const Io& io, std::uint64_t refused_before,
                              int status) {
  if (refused_writes(io) <= refused_before) return status;
  if (builtin) {
    err(const_cast<Io&>(io), name + ": write error: No space left on device");
    return 1;
  }
  const WriteFailure& failure = utilities.write_failure(name);
  io.err().write(name + ": " + failure.text + "\n");
  return failure.status;
}

asio::awaitable<int> ShellCommand::operator()(CommandContext& ctx) const {
  // Reached only when a host calls the utility outside the interpreter's own dispatch (which
  // hands the command's descriptors on directly): the context's input and sinks stand in.
  Io io;
  auto input = std::make_shared<Input>();
  input->data = std::string(ctx.input.peek());
  io.fd[0].in = input;
  io.fd[1].out = borrow(&ctx.out);
  io.fd[2].out = borrow(&ctx.err);
  int status = co_await (shell->*run)(ctx.args, io);
  ctx.input.consume(input->pos);
  co_return status;
}

}  // namespace kivo::shell
