// `timeout DURATION COMMAND [ARG]...`: runs a command under a deadline of its own.
//
// There are no processes to signal: while the command runs, the run's deadline is narrowed to
// the command's, and when it passes, the first deadline check inside the command (every command
// boundary, every utility loop) throws TimeoutExpired up to this frame, which answers 124 as GNU
// timeout does for a command it had to stop. What the command did until then stays done.
#include <cmath>

#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

namespace {

const char* const kOpen = "\xE2\x80\x98";   // the quotes GNU puts around names in messages
const char* const kClose = "\xE2\x80\x99";

// Seconds of a GNU duration ("1.5", "2m", "1h", "1d"); nullopt when it is not one.
std::optional<double> parse_duration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || std::isnan(v) || v < 0) return std::nullopt;  // "inf" waits for ever
  std::string_view unit(end);
  if (unit.size() > 1) return std::nullopt;
  if (unit == "m") v *= 60;
  else if (unit == "h") v *= 3600;
  else if (unit == "d") v *= 86400;
  else if (!unit.empty() && unit != "s") return std::nullopt;
  return v;
}

// The number of a signal named by NAME, SIGNAME or its number; 0 when unknown.
int signal_number(std::string name) {
  static const std::pair<const char*, int> kSignals[] = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},    {"TRAP", 5},   {"ABRT", 6},  {"BUS", 7},
      {"FPE", 8},   {"KILL", 9},  {"USR1", 10}, {"SEGV", 11},  {"USR2", 12},  {"PIPE", 13}, {"ALRM", 14},
      {"TERM", 15}, {"CHLD", 17}, {"CONT", 18}, {"STOP", 19},  {"TSTP", 20},  {"TTIN", 21}, {"TTOU", 22}};
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::atoi(name.c_str());
    return n > 0 && n < 65 ? n : 0;
  }
  if (name.rfind("SIG", 0) == 0) name = name.substr(3);
  for (auto& [n, v] : kSignals)
    if (name == n) return v;
  return 0;
}

}  // namespace

bool is_program_builtin(const std::string& name) {
  for (const char* n : {"echo", "printf", "test", "[", "true", "false", "pwd", "kill"})
    if (name == n) return true;
  return false;
}

Task Shell::run_timeout(std::vector<std::string> argv, Io& io) {
  auto usage = [&](const std::string& message) {
    if (!message.empty()) io.err().write("timeout: " + message + "\n");
    io.err().write("Try 'timeout --help' for more information.\n");
    return 125;
  };
  bool preserve = false, verbose = false;
  int signal = 15;
  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    auto value = [&](const std::string& opt, std::size_t at) -> std::optional<std::string> {
      if (at < a.size()) return a.substr(at);  // attached: -sKILL, --signal=KILL
      if (i + 1 < argv.size()) return argv[++i];
      usage("option requires an argument -- '" + opt + "'");
      return std::nullopt;
    };
    if (a == "--preserve-status") {
      preserve = true;
    } else if (a == "--foreground") {
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a.rfind("-s", 0) == 0 || a.rfind("--signal", 0) == 0) {
      bool long_form = a[1] == '-';
      auto v = long_form ? (a.size() > 8 && a[8] == '=' ? std::optional(a.substr(9)) : value("signal", a.size()))
                         : value("s", 2);
      if (!v) co_return 125;
      signal = signal_number(*v);
      if (!signal) co_return usage(kOpen + *v + kClose + ": invalid signal");
    } else if (a.rfind("-k", 0) == 0 || a.rfind("--kill-after", 0) == 0) {
      bool long_form = a[1] == '-';
      auto v = long_form ? (a.size() > 12 && a[12] == '=' ? std::optional(a.substr(13)) : value("kill-after", a.size()))
                         : value("k", 2);
      if (!v) co_return 125;
      if (!parse_duration(*v)) co_return usage("invalid time interval " + std::string(kOpen) + *v + kClose);
    } else if (a[1] == '-') {
      co_return usage("unrecognized option '" + a + "'");
    } else {
      co_return usage("invalid option -- '" + std::string(1, a[1]) + "'");
    }
  }
  if (i + 1 >= argv.size()) co_return usage("");
  auto seconds = parse_duration(argv[i]);
  if (!seconds) co_return usage("invalid time interval " + std::string(kOpen) + argv[i] + kClose);
  std::vector<std::string> command(argv.begin() + static_cast<long>(i) + 1, argv.end());
  const std::string name = command[0];  // a copy: the command is handed on

  // Only what a real system could run as a program: utilities, script files and the builtins
  // that exist as programs too; not functions or other builtins.
  bool runnable = utilities.contains(name) || is_program_builtin(name);
  if (!runnable && name.find('/') != std::string::npos) {
    runnable = (co_await fs->stat(resolve_path(st.cwd, name))).has_value();
  } else if (!runnable) {
    runnable = (co_await find_in_path(name)).has_value();
  }
  if (!runnable) {
    io.err().write("timeout: failed to run command " + std::string(kOpen) + name + kClose +
                   ": No such file or directory\n");
    co_return 127;
  }

  // The command runs as a child process would: nothing it changes in the shell stays.
  StateRestore restore(*this);
  if (*seconds <= 0) co_return co_await run_argv(std::move(command), io);

  const auto until = Deadline::Clock::now() + std::chrono::duration_cast<Deadline::Clock::duration>(
                                                 std::chrono::duration<double>(std::min(*seconds, 1e9)));
  const std::size_t level = command_timeouts.size();
  ScopeExit restore_deadline([this, saved = deadline, level]() mutable {
    deadline = std::move(saved);
    command_timeouts.resize(level);
  });
  command_timeouts.push_back(until);
  deadline = deadline.narrowed_to(until);
  try {
    int status = co_await run_argv(std::move(command), io);
    co_return status;
  } catch (TimeoutExpired& t) {
    if (t.level != level) throw;  // an outer timeout's: it is not ours to catch
  } catch (ExitSignal& e) {
    co_return e.status;
  }
  if (verbose) {
    static const char* kNames[] = {"", "HUP", "INT", "QUIT", "ILL", "TRAP", "ABRT", "BUS", "FPE", "KILL", "USR1",
                                   "SEGV", "USR2", "PIPE", "ALRM", "TERM", "16", "CHLD", "CONT", "STOP", "TSTP",
                                   "TTIN", "TTOU"};
    std::string sig = signal < 23 ? kNames[signal] : std::to_string(signal);
    io.err().write("timeout: sending signal " + sig + " to command " + kOpen + name + kClose + "\n");
  }
  // KILL cannot be caught, so GNU timeout reports 128+9 for it even without --preserve-status
  co_return preserve || signal == 9 ? 128 + signal : 124;
}

}  // namespace kivo::shell
