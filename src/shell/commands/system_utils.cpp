// which, uname, nproc, whoami, id, hostname, printenv: what a script asks about the system it
// runs on. The interpreter is its own small system: one user ("user", uid and gid 1000, as `ls
// -l` and $UID show), the host name of $HOSTNAME's default ("localhost"), Linux on x86_64, and
// the programs of its utility table, found in /usr/bin and /bin.
#include <thread>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// The only user: whoami prints it, id accepts it as an operand and prints it for -n.
constexpr std::string_view kUser = "user";
// id accepts this as an operand and prints it for -u, -g and -G without -n, so the uid and the gid
// are the same text.
constexpr std::string_view kUid = "1000";
// Printed by uname -n and by hostname without -i, -I or -d.
constexpr std::string_view kHostName = "localhost";

// A sink that keeps what it is given (to ask the shell a question through ctx.run).
class Collect : public OutputSink {
 public:
  // Each write appends and reports success, so a command run through ctx.run never sees a failed
  // write.
  bool write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  // Collected bytes; is_table_program never reads them, since only the exit status of the question
  // counts.
  std::string text;
};

// Builtins that a real system also has as programs in /usr/bin.
bool is_program_builtin(std::string_view name) {
  // These names count as programs for which without asking the shell, even though they run as
  // builtins.
  for (std::string_view n : {"echo", "printf", "test", "[", "true", "false", "pwd", "kill"})
    if (name == n) return true;
  return false;
}

// Whether NAME runs as a program of the utility table (or a builtin real systems ship as one).
asio::awaitable<bool> is_table_program(CommandContext& ctx, const std::string& name) {
  if (is_program_builtin(name)) co_return true;
  // Without a way to run `type`, nothing beyond the listed builtins is known to be a table
  // program.
  if (!ctx.run) co_return false;
  Collect out, err;
  std::vector<std::string> ask{"type", "-P", name};  // functions and builtins aside
  // An exit status of 0 from `type -P NAME` means found; the captured output and errors are
  // dropped.
  co_return co_await ctx.run(ask, "", out, err) == 0;
}

// Follows symbolic links; true only for a regular file with at least one execute bit (owner, group
// or other), so mode 0644 gives false and 0744 gives true.
asio::awaitable<bool> is_executable_file(CommandContext& ctx, const std::string& path) {
  auto md = co_await stat_follow(ctx, path);
  co_return md && md->is_file() && (md->mode & 0111) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------- which

asio::awaitable<int> which(CommandContext& ctx) {
  // Debian's which: -a, no long options, its own usage text.
  bool all = false;
  // Starts after the command name; when the option loop ends, i is the index of the first name.
  std::size_t i = 1;
  for (; i < ctx.args.size(); ++i) {
    const std::string& a = ctx.args[i];
    // "--" ends the options and is itself consumed.
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" or any word not starting with '-' is the first name and is not consumed.
    if (a.size() < 2 || a[0] != '-') break;
    // Each letter of a cluster must be 'a': "-aa" is accepted, "-ab" fails at 'b' with status 2.
    for (char c : a.substr(1)) {
      if (c != 'a') {
        ctx.eprint("Illegal option -" + std::string(1, c) + "\nUsage: /usr/bin/which [-a] args\n");
        co_return 2;
      }
      all = true;
    }
  }
  // No names at all: status 1 and no output.
  if (i >= ctx.args.size()) co_return 1;
  // An unset PATH, or no getenv, gives the empty string, which the loop reads as the single entry
  // ".".
  const std::string path_var = ctx.getenv ? ctx.getenv("PATH").value_or("") : std::string();
  int status = 0;
  std::string out;
  for (; i < ctx.args.size(); ++i) {
    if (ctx.should_stop()) co_return 1;
    const std::string& name = ctx.args[i];
    bool found = false;
    // A name with a slash is tested directly, not searched in PATH, and printed as given.
    if (name.find('/') != std::string::npos) {
      found = co_await is_executable_file(ctx, ctx.resolve(name));
      if (found) out += name + "\n";
    } else if (!name.empty()) {
      const bool program = co_await is_table_program(ctx, name);
      std::size_t k = 0;
      // Walks every entry, but stops after the first hit unless -a was given.
      while (k <= path_var.size() && !(found && !all)) {
        // Splits at ':'; for PATH "/bin::/x" the entries are "/bin", "" (read as ".") and "/x".
        std::size_t e = path_var.find(':', k);
        if (e == std::string::npos) e = path_var.size();
        std::string dir = path_var.substr(k, e - k);
        k = e + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = join_path(dir, name);
        std::string absolute = ctx.resolve(dir);
        // The entry is resolved first, so a table program is found in any entry that leads to
        // /usr/bin or /bin, whatever files exist there.
        bool here = program && (absolute == "/usr/bin" || absolute == "/bin");
        if (!here) here = co_await is_executable_file(ctx, ctx.resolve(candidate));
        if (here) {
          // The printed path keeps the entry as written, so the entry "." prints "./name".
          out += candidate + "\n";
          found = true;
        }
        // The entry ending at the string's end is the last; a trailing ':' still yields one empty
        // entry (".") before this.
        if (e == path_var.size()) break;
      }
    }
    // A missing name sets status 1, but the later names are still searched and the found ones
    // printed.
    if (!found) status = 1;
  }
  // Output is printed once, after every name; a stop request during the loop returns 1 and prints
  // nothing.
  ctx.print(out);
  co_return status;
}

// ---------------------------------------------------------------------------------------- uname

asio::awaitable<int> uname(CommandContext& ctx) {
  static const OptSpec specs[] = {{'a', 'a', "all"},           {'s', 's', "kernel-name"},
                                  {'n', 'n', "nodename"},      {'r', 'r', "kernel-release"},
                                  {'v', 'v', "kernel-version"}, {'m', 'm', "machine"},
                                  {'p', 'p', "processor"},     {'i', 'i', "hardware-platform"},
                                  {'o', 'o', "operating-system"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (!args->operands.empty()) {
    usage_error(ctx, "extra operand " + curly(args->operands[0]));
    co_return 1;
  }
  struct Field {
    char flag;
    std::string_view value;
    bool in_all;  // -a leaves out the fields that are "unknown"
  };
  // Fields print in this order, whatever the order of the options; `uname -a` gives "Linux
  // localhost 6.1.0 #1 SMP PREEMPT_DYNAMIC x86_64 GNU/Linux", leaving out -p and -i.
  static const Field kFields[] = {{'s', "Linux", true},         {'n', kHostName, true},
                                  {'r', "6.1.0", true},         {'v', "#1 SMP PREEMPT_DYNAMIC", true},
                                  {'m', "x86_64", true},        {'p', "unknown", false},
                                  {'i', "unknown", false},      {'o', "GNU/Linux", true}};
  const bool all = args->has('a');
  bool any = all;
  for (const auto& f : kFields) any = any || args->has(f.flag);
  std::string out;
  for (const auto& f : kFields) {
    // With no field asked for, only the kernel name prints; a field named explicitly prints even
    // if -a leaves it out, so `uname -p` prints "unknown".
    bool want = any ? args->has(f.flag) || (all && f.in_all) : f.flag == 's';
    if (!want) continue;
    if (!out.empty()) out += ' ';
    out += f.value;
  }
  ctx.print(out + "\n");
  co_return 0;
}

// ---------------------------------------------------------------------------------------- nproc

asio::awaitable<int> nproc(CommandContext& ctx) {
  // Ids above the char range cannot clash with a short option letter; these options have long
  // forms only.
  enum { kAll = 256, kIgnore };
  static const OptSpec specs[] = {{kAll, 0, "all"}, {kIgnore, 0, "ignore", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (!args->operands.empty()) {
    usage_error(ctx, "extra operand " + curly(args->operands[0]));
    co_return 1;
  }
  // hardware_concurrency may report 0; the count never starts below 1.
  long long n = std::max(1u, std::thread::hardware_concurrency());
  if (!args->has(kAll) && ctx.getenv) {
    // as GNU nproc: OpenMP's variables bound the answer
    for (const char* var : {"OMP_NUM_THREADS", "OMP_THREAD_LIMIT"}) {
      auto v = ctx.getenv(var);
      if (!v) continue;
      // Only the text before the first comma counts: "4,2" gives 4.
      auto limit = textproc::parse_integer(v->substr(0, v->find(',')));
      // OMP_NUM_THREADS replaces the count, even above the hardware's; OMP_THREAD_LIMIT, read
      // after it, only lowers it. With 8 CPUs, 16 and 4 give 4; zero, negative or non-numeric
      // values are skipped.
      if (limit && *limit > 0) n = std::string_view(var) == "OMP_NUM_THREADS" ? *limit : std::min(n, *limit);
    }
  }
  // The last --ignore wins.
  if (auto ignore = args->last(kIgnore)) {
    auto k = textproc::parse_integer(*ignore);
    if (!k || *k < 0) {
      complain(ctx, "invalid number: " + curly(*ignore));
      co_return 1;
    }
    // Never below 1: 4 CPUs with --ignore=10 print 1.
    n = std::max(1LL, n - *k);
  }
  ctx.print(std::to_string(n) + "\n");
  co_return 0;
}

// ------------------------------------------------------------------------------- whoami, id

asio::awaitable<int> whoami(CommandContext& ctx) {
  // Takes no options at all.
  auto args = parse_or_complain(ctx, {});
  if (!args) co_return 1;
  if (!args->operands.empty()) {
    usage_error(ctx, "extra operand " + curly(args->operands[0]));
    co_return 1;
  }
  ctx.print(std::string(kUser) + "\n");
  co_return 0;
}

asio::awaitable<int> id(CommandContext& ctx) {
  static const OptSpec specs[] = {{'u', 'u', "user"}, {'g', 'g', "group"},   {'G', 'G', "groups"},
                                  {'n', 'n', "name"}, {'r', 'r', "real"},    {'z', 'z', "zero"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  for (const auto& who : args->operands) {
    // Only the user's name or its uid is accepted: "id user" and "id 1000" pass.
    if (who != kUser && who != kUid) {
      complain(ctx, curly(who) + ": no such user");
      co_return 1;
    }
  }
  // Counts the selection options given; the booleans add as 0 or 1.
  const int picked = args->has('u') + args->has('g') + args->has('G');
  if (picked > 1) {
    complain(ctx, "cannot print \"only\" of more than one choice");
    co_return 1;
  }
  if (picked == 0) {
    if (args->has('n') || args->has('r')) {
      complain(ctx, "cannot print only names or real IDs in default format");
      co_return 1;
    }
    ctx.print("uid=1000(user) gid=1000(user) groups=1000(user)\n");
    co_return 0;
  }
  // -u, -g and -G print the same text because uid and gid are equal; -z ends with a NUL instead of
  // a newline, and -r changes nothing.
  ctx.print(std::string(args->has('n') ? kUser : kUid) + (args->has('z') ? std::string(1, '\0') : "\n"));
  co_return 0;
}

// ---------------------------------------------------------------------------------- hostname

asio::awaitable<int> hostname(CommandContext& ctx) {
  static const OptSpec specs[] = {{'s', 's', "short"}, {'f', 'f', "fqdn"},       {'i', 'i', "ip-address"},
                                  {'I', 'I', "all-ip-addresses"}, {'d', 'd', "domain"}, {'A', 'A', "all-fqdns"}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  if (!args->operands.empty()) {
    // Any operand is taken as a request to set the name and is refused.
    complain(ctx, "you must be root to change the host name");
    co_return 1;
  }
  std::string out;
  // -i and -I give the loopback address, -d an empty line; -s, -f and -A print the plain host
  // name.
  if (args->has('i') || args->has('I')) out = "127.0.0.1";
  else if (args->has('d')) out = "";
  else out = std::string(kHostName);
  ctx.print(out + "\n");
  co_return 0;
}

// ---------------------------------------------------------------------------------- printenv

asio::awaitable<int> printenv(CommandContext& ctx) {
  static const OptSpec specs[] = {{'0', '0', "null"}};
  auto args = parse_or_complain(ctx, specs);
  // A bad option exits with 2, not 1.
  if (!args) co_return 2;
  const char end = args->has('0') ? '\0' : '\n';
  // Without an environment callback the list is empty: nothing prints, and every named variable
  // gives status 1.
  auto env = ctx.environment ? ctx.environment() : std::vector<std::pair<std::string, std::string>>{};
  std::string out;
  int status = 0;
  if (args->operands.empty()) {
    // Every pair prints in the order environment() returns them.
    for (const auto& [k, v] : env) out += k + "=" + v + end;
  } else {
    for (const auto& name : args->operands) {
      auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
      // A name containing '=' is refused even if such a key exists; a missing name sets status 1,
      // but the other names still print.
      if (it == env.end() || name.find('=') != std::string::npos) {
        status = 1;
        continue;
      }
      out += it->second + end;
    }
  }
  ctx.print(out);
  co_return status;
}

}  // namespace kivo::shell::commands
