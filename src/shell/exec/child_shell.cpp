// `bash` and `sh` as commands: a child interpreter run inside the current run.
//
// The child starts as a new bash process would: the default variables, the parent's exported
// variables and exported functions (`export -f`), the parent's working directory, default
// options (changed by its own flags), no traps. Everything else of the parent's state is put
// back when it ends. It runs on the same Shell, so the run's limits (time, command count,
// output, nesting depth) hold across both, and its descriptors are the command's.
#include <algorithm>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

namespace {

constexpr const char* kVersionText =
    "GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)\n"
    "Copyright (C) 2022 Free Software Foundation, Inc.\n"
    "License GPLv3+: GNU GPL version 3 or later <http://gnu.org/licenses/gpl.html>\n"
    "\n"
    "This is free software; you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

constexpr const char* kUsageText =
    "Usage:\t{0} [GNU long option] [option] ...\n"
    "\t{0} [GNU long option] [option] script-file ...\n"
    "GNU long options:\n"
    "\t--debug\n\t--debugger\n\t--dump-po-strings\n\t--dump-strings\n\t--help\n\t--init-file\n"
    "\t--login\n\t--noediting\n\t--noprofile\n\t--norc\n\t--posix\n\t--pretty-print\n\t--rcfile\n"
    "\t--restricted\n\t--verbose\n\t--version\n"
    "Shell options:\n"
    "\t-ilrsD or -c command or -O shopt_option\t\t(invocation only)\n"
    "\t-abefhkmnptuvxBCEHPT or -o option\n";

std::string usage_text(const std::string& name) {
  std::string out;
  for (const char* p = kUsageText; *p; ++p) {
    if (p[0] == '{' && p[1] == '0' && p[2] == '}') {
      out += name;
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

// What the command line of a child shell asks for.
struct Invocation {
  bool command_string = false;  // -c
  bool read_stdin = false;      // -s, or no operand
  std::string set_on, set_off;  // single-letter `set` options
  std::vector<std::pair<std::string, bool>> set_names;    // -o NAME / +o NAME
  std::vector<std::pair<std::string, bool>> shopt_names;  // -O NAME / +O NAME
  std::vector<std::string> operands;                      // after the options
};

// Parses bash's invocation options; on a usage error prints bash's text and returns nullopt.
std::optional<Invocation> parse_invocation(const std::vector<std::string>& argv, OutputSink& err) {
  Invocation inv;
  const std::string& name = argv[0];
  std::size_t i = 1;
  auto invalid = [&](const std::string& opt) {
    err.write(name + ": " + opt + ": invalid option\n" + usage_text(name));
    return std::nullopt;
  };
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || a == "-") {
      ++i;
      break;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    if (a.rfind("--", 0) == 0) {
      static const char* kIgnored[] = {"--login", "--noprofile", "--norc", "--posix", "--noediting",
                                       "--restricted", "--debug", "--verbose"};
      if (std::find_if(std::begin(kIgnored), std::end(kIgnored), [&](const char* o) { return a == o; }) !=
          std::end(kIgnored)) {
        if (a == "--verbose") inv.set_on += 'v';
        continue;
      }
      if (a == "--rcfile" || a == "--init-file") {  // start-up files: a child shell reads none
        if (i + 1 < argv.size()) ++i;
        continue;
      }
      if (a == "--version" || a == "--help") {
        inv.operands = {a};
        return inv;
      }
      return invalid(a);
    }
    const bool on = a[0] == '-';
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'c' && on) {
        inv.command_string = true;
      } else if (c == 's' && on) {
        inv.read_stdin = true;
      } else if (c == 'i' || c == 'l' || c == 'r' || c == 'D' || c == 'p') {
        // interactive, login, restricted, privileged: nothing to change here
      } else if (c == 'o' || c == 'O') {
        if (i + 1 >= argv.size()) {
          // `bash -o` alone lists the options; a script has no use for it
          err.write(name + ": -" + std::string(1, c) + ": option requires an argument\n" + usage_text(name));
          return std::nullopt;
        }
        (c == 'o' ? inv.set_names : inv.shopt_names).emplace_back(argv[++i], on);
      } else if (std::string_view("abefhkmnptuvxBCEHPT").find(c) != std::string_view::npos) {
        (on ? inv.set_on : inv.set_off) += c;
      } else {
        return invalid(std::string(1, a[0]) + c);
      }
    }
  }
  inv.operands.assign(argv.begin() + static_cast<long>(std::min(i, argv.size())), argv.end());
  if (inv.command_string && inv.operands.empty()) {
    err.write(name + ": -c: option requires an argument\n");
    return std::nullopt;
  }
  if (!inv.command_string && inv.operands.empty()) inv.read_stdin = true;
  return inv;
}

// A state with nothing in it but the global scope (built outside the coroutine's frame).
ShellState fresh_state() {
  ShellState s;
  s.scopes.emplace_back();
  return s;
}

// Consumes what is left of standard input (a child reading its script from it).
std::string take_input(Io& io) {
  const auto& in = io.fd[0].in;
  if (!in) return {};
  std::string rest(in->rest());
  in->pos = in->text().size();
  return rest;
}

}  // namespace

Task Shell::run_child_shell(std::vector<std::string> argv, Io& io) {
  if (argv.empty()) co_return 0;
  const std::string name = argv[0];  // as invoked: "/bin/bash -c ..." is "/bin/bash" in $0 and messages
  auto inv = parse_invocation(argv, io.err());
  if (!inv) co_return 2;
  if (!inv->operands.empty() && (inv->operands[0] == "--version" || inv->operands[0] == "--help") &&
      !inv->command_string && !inv->read_stdin) {
    io.out().write(inv->operands[0] == "--version" ? std::string(kVersionText) : usage_text(name));
    co_return 0;
  }

  // The script: the -c text, a file, or standard input.
  std::string script;
  std::string arg0 = name;
  std::vector<std::string> positional;
  auto& ops = inv->operands;
  if (inv->command_string) {
    script = ops[0];
    if (ops.size() > 1) arg0 = ops[1];
    if (ops.size() > 2) positional.assign(ops.begin() + 2, ops.end());
  } else if (inv->read_stdin) {
    if (io.fd[0].in && io.fd[0].in->pipe) co_await gather_input(*io.fd[0].in);
    script = take_input(io);
    positional = ops;
  } else {
    const std::string& file = ops[0];
    std::string path = resolve_path(st.cwd, file);
    auto meta = co_await fs->stat(path);
    if (!meta && file.find('/') == std::string::npos) {
      // not in the working directory: bash looks along PATH
      if (auto found = co_await find_in_path(file)) {
        path = *found;
        meta = co_await fs->stat(path);
      }
    }
    if (!meta) {
      io.err().write(name + ": " + file + ": " + io_error_reason(meta.error().io) + "\n");
      co_return 127;
    }
    if (meta->is_dir()) {
      io.err().write(file + ": " + file + ": Is a directory\n");
      co_return 126;
    }
    auto text = co_await fs->read_file(path);
    if (!text) {
      if (text.error().io.kind == IoErrorKind::InvalidData) {
        io.err().write(file + ": " + file + ": cannot execute binary file\n");
      } else {
        io.err().write(name + ": " + file + ": " + io_error_reason(text.error().io) + "\n");
      }
      co_return 126;
    }
    if (binary_script(text->view())) {
      io.err().write(file + ": " + file + ": cannot execute binary file\n");
      co_return 126;
    }
    script = text->str();
    arg0 = file;
    positional.assign(ops.begin() + 1, ops.end());
  }

  // A child counts as a level of nesting, so `bash -c 'bash -c ...'` and scripts that run
  // themselves end at the run's depth limit.
  if (nesting_full())
    fatal(Error::limit("maximum function call depth exceeded (" + std::to_string(limits.max_function_depth) + ")"));

  // The parent's environment, as a new process receives it.
  auto env = exported_env();
  std::unordered_map<std::string, ast::CommandPtr> functions;
  for (const auto& fn : st.exported_functions) {
    auto it = st.functions.find(fn);
    if (it != st.functions.end()) functions.emplace(fn, it->second);
  }
  const std::string cwd = st.cwd;
  const std::uint64_t parent_pid = pid;
  const int parent_level = static_cast<int>(parse_int_prefix(get_var("SHLVL").value_or("0"), nullptr));

  StateRestore restore(*this);
  struct Saved {
    Shell& sh;
    std::vector<CallFrame> call_stack;
    std::uint32_t call_depth;
    std::uint32_t child_depth;
    int errexit_suppressed;
    bool in_err_trap;
    std::uint32_t current_line;
    std::uint64_t pid;
    std::string last_arg;
    std::vector<ast::Assignment> const* pending;
    std::vector<std::shared_ptr<FileSink>> persistent_files;
    bool script_from_stdin;
    ~Saved() {
      sh.call_stack = std::move(call_stack);
      sh.call_depth = call_depth;
      sh.child_depth = child_depth;
      sh.errexit_suppressed = errexit_suppressed;
      sh.in_err_trap = in_err_trap;
      sh.current_line = current_line;
      sh.pid = pid;
      sh.last_arg = std::move(last_arg);
      sh.pending_decl_assigns = pending;
      sh.persistent_files = std::move(persistent_files);
      sh.script_from_stdin = script_from_stdin;
    }
  } saved{*this,        std::move(call_stack),     call_depth, child_depth,          errexit_suppressed,
          in_err_trap,  current_line,              pid,        last_arg,             pending_decl_assigns,
          std::move(persistent_files), script_from_stdin};
  call_stack.clear();
  // a script file's own level is the bottom frame ("main"; FUNCNAME shows it inside functions)
  if (!inv->command_string && !inv->read_stdin) call_stack.push_back({CallFrame::Kind::Main, "main", arg0, 0});
  // The child's functions count from 0 (it is at its top level); its depth adds to the limit.
  child_depth += call_depth + 1;
  call_depth = 0;
  errexit_suppressed = 0;
  in_err_trap = false;
  pending_decl_assigns = nullptr;
  persistent_files.clear();
  // A script read from a file or standard input, unlike a -c string, ends with status 1 on an
  // expansion error.
  script_from_stdin = !inv->command_string;
  pid = parent_pid + 1;
  flow = Flow::None;
  loop_depth = 0;

  st = fresh_state();
  set_default_variables();
  for (auto& [k, v] : env) {
    Var var;
    var.value = std::move(v);
    var.has_value = true;
    var.exported = true;
    st.scopes[0].vars[k] = std::move(var);
  }
  st.functions = std::move(functions);
  for (auto& [fn, body] : st.functions) st.exported_functions.insert(fn);
  st.cwd = cwd;
  // a fresh state: nothing in it is read-only yet
  platform::discard(set_var("PWD", cwd), "a fresh state holds nothing read-only");
  var_for_write("PWD").exported = true;
  platform::discard(set_var("SHLVL", std::to_string(parent_level + 1)), "a fresh state holds nothing read-only");
  {
    Var& ppid = st.scopes[0].vars["PPID"];
    ppid.value = std::to_string(parent_pid);
  }
  st.arg0 = arg0;
  st.positional = std::move(positional);

  Io child = io;
  // Options from the command line, as `set` and `shopt` would take them.
  for (auto& [opt, on] : inv->set_names) {
    if (!change_set_option(opt, on)) {
      io.err().write(name + ": " + name + ": " + opt + ": invalid option name\n");
      co_return 2;
    }
  }
  if (!inv->set_on.empty() || !inv->set_off.empty()) {
    std::vector<std::string> args{"set"};
    if (!inv->set_on.empty()) args.push_back("-" + inv->set_on);
    if (!inv->set_off.empty()) args.push_back("+" + inv->set_off);
    co_await b_set(args, child);
  }
  for (auto& [opt, on] : inv->shopt_names) {
    NullSink quiet;
    Io silent = child;
    silent.fd[1].out = borrow<OutputSink>(&quiet);
    silent.fd[2].out = borrow<OutputSink>(&quiet);
    std::vector<std::string> args{"shopt", on ? "-s" : "-u", opt};
    if (co_await b_shopt(args, silent) != 0 && on) {
      io.err().write(name + ": " + opt + ": invalid shell option name\n");
      co_return 2;
    }
  }

  ParseOptions po;
  po.max_depth = limits.max_parse_depth;
  po.timeout = limits.parser_timeout;
  auto tree = parse_script(without_nul_bytes(script), po);
  if (!tree) {
    if (tree.error().kind == ErrorKind::Limit) fatal(tree.error());
    // bash names where the text came from: "bash: -c: line 2: ..." or "script.sh: line 2: ..."
    std::string where = inv->command_string ? name + ": -c: " : inv->read_stdin ? name + ": " : arg0 + ": ";
    if (tree.error().line) where += "line " + std::to_string(tree.error().line) + ": ";
    io.err().write(where + tree.error().message + "\n");
    co_return 2;
  }
  ScopeExit restore_root([this, root = current_root]() mutable { current_root = std::move(root); });
  current_root = *tree;

  int status = 0;
  current_line = 0;
  try {
    try {
      status = co_await exec_lines(**tree, child);
    } catch (CommandAbort& a) {
      status = a.status;
    }
  } catch (ExitSignal& e) {
    status = e.status;
  }
  st.last_status = status;
  if (st.traps.count("EXIT")) {
    try {
      co_await run_exit_trap(child);
    } catch (ExitSignal& e) {
      st.last_status = e.status;
    }
    status = st.last_status;
  }
  if (!persistent_files.empty()) {
    if (!co_await flush_files(persistent_files, child) && status == 0) status = 1;
  }
  if (fs->holds_writes()) {
    if (!co_await store_writes(child) && status == 0) status = 1;
  }
  co_return status;
}

}  // namespace kivo::shell
