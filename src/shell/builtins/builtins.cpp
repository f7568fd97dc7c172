// Builtin commands: the commands that need the shell's own state.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/deparse.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {
namespace {

using Args = std::vector<std::string>;

}  // namespace

// A valid name starts with an ASCII letter or underscore, and every later character is a letter,
// digit or underscore. For example, "_a1" passes, while "1a" and "" fail. Each char is cast to
// unsigned char first, so bytes above 127 never reach isalpha/isalnum as negative values.
bool valid_shell_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Checks the name by a linear scan over a fixed list of 15 names. The match is exact and
// case-sensitive.
bool Shell::is_special_builtin(const std::string& n) {
  static const char* names[] = {":", ".", "source", "break", "continue", "eval", "exec", "exit", "export",
                                "readonly", "return", "set", "shift", "trap", "unset"};
  for (auto* x : names)
    if (n == x) return true;
  return false;
}

// The table is a function-local static, built once on the first call and shared after that.
// Several names map to one handler: typeset/declare, ./source, :/true, unalias/alias and
// readarray/mapfile. jobs, disown and ulimit map to b_true. A handler that needs to know which
// name was used reads a[0], as b_alias and b_source do.
const std::unordered_map<std::string, Shell::Builtin>& Shell::builtins() {
  static const std::unordered_map<std::string, Builtin> table = {
      {"echo", &Shell::b_echo},       {"printf", &Shell::b_printf},     {"test", &Shell::b_test},
      {"[", &Shell::b_bracket},       {"cd", &Shell::b_cd},             {"pwd", &Shell::b_pwd},
      {"export", &Shell::b_export},   {"unset", &Shell::b_unset},       {"readonly", &Shell::b_readonly},
      {"local", &Shell::b_local},     {"declare", &Shell::b_declare},   {"typeset", &Shell::b_declare},
      {"set", &Shell::b_set},         {"shopt", &Shell::b_shopt},       {"shift", &Shell::b_shift},
      {"read", &Shell::b_read},       {"eval", &Shell::b_eval},         {"source", &Shell::b_source},
      {".", &Shell::b_source},        {"true", &Shell::b_true},         {"false", &Shell::b_false},
      {":", &Shell::b_true},          {"return", &Shell::b_return},     {"exit", &Shell::b_exit},
      {"break", &Shell::b_break},     {"continue", &Shell::b_continue}, {"let", &Shell::b_let},
      {"getopts", &Shell::b_getopts}, {"type", &Shell::b_type},         {"command", &Shell::b_command},
      {"builtin", &Shell::b_builtin}, {"trap", &Shell::b_trap},         {"wait", &Shell::b_wait},
      {"exec", &Shell::b_exec},       {"mapfile", &Shell::b_mapfile},   {"readarray", &Shell::b_mapfile},
      {"pushd", &Shell::b_pushd},     {"popd", &Shell::b_popd},         {"dirs", &Shell::b_dirs},
      {"hash", &Shell::b_hash},       {"umask", &Shell::b_umask},       {"alias", &Shell::b_alias},
      {"unalias", &Shell::b_alias},   {"times", &Shell::b_times},       {"jobs", &Shell::b_true},
      {"disown", &Shell::b_true},     {"ulimit", &Shell::b_true},
  };
  return table;
}

Task Shell::b_true(Args&, Io&) { co_return 0; }
Task Shell::b_false(Args&, Io&) { co_return 1; }
// A bare `wait` returns 0. With any operand it returns last_bg_status, whatever the operand names.
Task Shell::b_wait(Args& a, Io&) { co_return a.size() > 1 ? last_bg_status : 0; }
// The table of commands found along PATH (names to paths, and how often each was used).
void Shell::forget_commands_if_path_changed() {
  // An unset PATH is treated the same as an empty one.
  std::string path = get_var("PATH").value_or("");
  // path_cache_for holds the PATH the cache was filled under. The cache is kept only while PATH
  // still has that exact text.
  if (path_cache_for == path) return;
  // Any change to PATH, even reordering, drops every remembered entry and its hit count.
  path_cache.clear();
  path_cache_for = std::move(path);
}

// Checks PATH first, so a new entry is never mixed with entries found under an older PATH.
// operator[] creates the entry if it is absent. Only a call with ran set counts a hit.
void Shell::remember_command(const std::string& name, const std::string& path, bool ran) {
  forget_commands_if_path_changed();
  PathEntry& e = path_cache[name];
  e.path = path;
  if (ran) ++e.hits;
}

Task Shell::b_hash(Args& a, Io& io) {
  std::size_t i = 1;
  // The option scan stops at the first word that does not start with '-' or is just "-". Options
  // other than -r and "--" are skipped silently.
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    // -r empties the cache at once. With no names after it, the loop below does nothing and status
    // stays 0.
    if (a[i] == "-r") path_cache.clear();
    else if (a[i] == "--") {
      ++i;
      break;
    }
  }
  // Only a bare `hash` lists the cache. `hash -r` alone does not reach this branch.
  if (a.size() == 1) {
    if (path_cache.empty()) {
      io.out().write("hash: hash table empty\n");
      co_return 0;
    }
    std::string out = "hits\tcommand\n";
    for (auto& [name, e] : path_cache) {
      std::string hits = std::to_string(e.hits);
      // Hit counts are right-aligned in four columns: 7 becomes "   7" and 123 becomes " 123".
      // Counts of five or more digits get no padding.
      out += std::string(hits.size() < 4 ? 4 - hits.size() : 0, ' ') + hits + "\t" + e.path + "\n";
    }
    io.out().write(out);
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    // Builtins and functions are skipped without error and leave status unchanged.
    if (builtins().count(a[i]) || st.functions.count(a[i])) continue;
    // A known utility given without a slash is recorded as /usr/bin/NAME, without a hit and
    // without a filesystem search.
    if (utilities.contains(a[i]) && a[i].find('/') == std::string::npos) {
      remember_command(a[i], "/usr/bin/" + a[i], false);
      continue;
    }
    // Any other name is searched along PATH. A miss reports the name and sets status 1, but the
    // remaining names are still processed.
    auto found = co_await find_in_path(a[i]);
    if (!found) {
      err(io, "hash: " + a[i] + ": not found");
      status = 1;
      continue;
    }
    // The found path is stored with a zero hit count, replacing any earlier entry for the name.
    path_cache[a[i]] = PathEntry{*found, 0};
  }
  co_return status;
}
namespace {

// `alias NAME='VALUE'` as bash lists it: the value always single-quoted, a name that looks like an
// option after "--".
std::string alias_line(const std::string& name, const std::string& value) {
  std::string out = "alias ";
  // A leading '-' in the name gets "-- " before it, so the listed line can be read back without
  // the name being taken as an option.
  if (!name.empty() && name[0] == '-') out += "-- ";
  out += name + "='";
  for (char c : value) {
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen). For example,
    // it's is listed as 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'\n";
}

bool valid_alias_name(const std::string& name) {
  // A name is rejected if it is empty or contains whitespace, a slash, $, a backquote, either
  // quote, a backslash, ;, |, &, parentheses, < or >, or '='.
  return !name.empty() && name.find_first_of(" \t\n/$`'\"\\;|&()<>=") == std::string::npos;
}

}  // namespace

Task Shell::b_alias(Args& a, Io& io) {
  // One handler serves both alias and unalias, told apart by the command name in a[0].
  const bool un = a[0] == "unalias";
  std::size_t i = 1;
  bool print = false, all = false;
  // Options may be grouped, as in "-pp". alias accepts only p and unalias only a. Any other letter
  // stops with status 2 and the usage line, before anything is changed.
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (std::size_t k = 1; k < a[i].size(); ++k) {
      const char c = a[i][k];
      if (!un && c == 'p') {
        print = true;
      } else if (un && c == 'a') {
        all = true;
      } else {
        err(io, a[0] + ": -" + std::string(1, c) + ": invalid option");
        io.err().write(un ? "unalias: usage: unalias [-a] name [name ...]\n"
                          : "alias: usage: alias [-p] [name[=value] ... ]\n");
        co_return 2;
      }
    }
  }
  if (un) {
    // -a clears every alias and ignores any names given with it.
    if (all) {
      st.aliases.clear();
      co_return 0;
    }
    // unalias with no names is a usage error, status 2.
    if (i == a.size()) {
      io.err().write("unalias: usage: unalias [-a] name [name ...]\n");
      co_return 2;
    }
    int status = 0;
    for (; i < a.size(); ++i) {
      // erase returns how many entries it removed. A name that was not defined gives status 1, but
      // the later names are still removed.
      if (st.aliases.erase(a[i]) == 0) {
        err(io, "unalias: " + a[i] + ": not found");
        status = 1;
      }
    }
    co_return status;
  }
  std::string listed;
  // Listing happens before any definitions below are applied. So `alias -p x=y` lists the aliases
  // as they were, without x.
  if (print || i == a.size()) {
    for (const auto& [name, value] : st.aliases) listed += alias_line(name, value);
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    const std::size_t eq = a[i].find('=');
    // A word with no '=', or one starting with '=', is a lookup. Its definition is listed if
    // present; otherwise it is reported and status becomes 1.
    if (eq == std::string::npos || eq == 0) {
      auto it = st.aliases.find(a[i]);
      if (it == st.aliases.end()) {
        err(io, "alias: " + a[i] + ": not found");
        status = 1;
      } else {
        listed += alias_line(it->first, it->second);
      }
      continue;
    }
    // Splits at the first '='. For example, "a=b=c" gives name "a" and value "b=c", and "ll=ls -l"
    // gives "ll" and "ls -l".
    std::string name = a[i].substr(0, eq);
    if (!valid_alias_name(name)) {
      err(io, "alias: `" + name + "': invalid alias name");
      status = 1;
      continue;
    }
    // The value is stored as given, replacing any earlier value for the name.
    st.aliases[std::move(name)] = a[i].substr(eq + 1);
  }
  // Every listed line goes out in one write at the end, after all error messages for this call.
  if (!listed.empty()) io.out().write(listed);
  co_return status;
}
Task Shell::b_times(Args&, Io& io) {
  // Always prints the same two lines of zero times; no clock is read.
  io.out().write("0m0.000s 0m0.000s\n0m0.000s 0m0.000s\n");
  co_return 0;
}
Task Shell::b_umask(Args& a, Io& io) {
  // With no operand it prints a fixed mask. With an operand it changes nothing and still returns
  // 0.
  if (a.size() == 1) io.out().write("0022\n");
  co_return 0;
}
// Named after the command used (a[0]), it hands a network error to fatal. It has no co_return of
// its own.
Task Shell::b_network(Args& a, Io&) {
  fatal(Error::network(a[0] + ": network access is not available"));
}

// ---------- directories ----------

asio::awaitable<std::string> Shell::physical_path(const std::string& path) {
  // symbolic links resolved one component at a time (a bounded number of them)
  std::vector<std::string> todo;
  // Splits the path on '/' and drops empty pieces, so "//a///b" yields "a" and "b". The loop runs
  // while k <= size so the last piece is caught.
  for (std::size_t k = 0; k <= path.size();) {
    std::size_t e = path.find('/', k);
    if (e == std::string::npos) e = path.size();
    if (e > k) todo.push_back(path.substr(k, e - k));
    k = e + 1;
  }
  std::reverse(todo.begin(), todo.end());
  // Resolution starts at "/", so the components are taken from the root whether or not the path
  // began with a slash.
  std::string done = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == ".") continue;
    // ".." is applied lexically to the part already resolved, which has had its own links followed
    // by then.
    if (comp == "..") {
      done = resolve_path(done, "..");
      continue;
    }
    std::string next = resolve_path(done, comp);
    auto m = co_await fs->stat(next);
    // A link is followed only while the count is 40 or less. After that, further links are kept as
    // they are (done = next). A failed stat also keeps the component unresolved.
    if (m && m->is_symlink() && ++links <= 40) {
      auto target = co_await fs->read_link(next);
      if (target) {
        // An absolute target restarts from "/". A relative one is resolved against done, the
        // directory that holds the link.
        if (!target->empty() && (*target)[0] == '/') done = "/";
        std::vector<std::string> parts;
        for (std::size_t k = 0; k <= target->size();) {
          std::size_t e = target->find('/', k);
          if (e == std::string::npos) e = target->size();
          if (e > k) parts.push_back(target->substr(k, e - k));
          k = e + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
        continue;
      }
    }
    done = next;
  }
  co_return done;
}

Task Shell::b_cd(Args& a, Io& io) {
  // pushd changes directory through here: its failures carry its own name
  const std::string name = a[0] == "pushd" ? "pushd" : "cd";
  std::size_t i = 1;
  bool physical = false;
  // Only the exact words -L, -P, -e and -@ count as options. The last of -L and -P wins, and -e
  // and -@ have no effect.
  for (; i < a.size() && (a[i] == "-L" || a[i] == "-P" || a[i] == "-e" || a[i] == "-@"); ++i) {
    if (a[i] == "-P") physical = true;
    if (a[i] == "-L") physical = false;
  }
  // Only one "--" is skipped, and only right after the options.
  if (i < a.size() && a[i] == "--") ++i;
  std::string dir;
  bool print = false;
  if (i >= a.size()) {
    auto home = get_var("HOME");
    if (!home) {
      err(io, "cd: HOME not set");
      co_return 1;
    }
    dir = *home;
  } else if (a.size() - i > 1) {
    err(io, "cd: too many arguments");
    co_return 1;
  } else if (a[i] == "-") {
    auto old = get_var("OLDPWD");
    if (!old) {
      err(io, "cd: OLDPWD not set");
      co_return 1;
    }
    dir = *old;
    print = true;
  } else {
    dir = a[i];
  }
  // An empty target, such as `cd ""` or an empty HOME, succeeds and changes nothing.
  if (dir.empty()) co_return 0;
  // This is the default target, relative to the current directory. The CDPATH search below may
  // replace it.
  std::string path = resolve_path(st.cwd, dir);
  // a relative name not starting with . or .. is looked for along CDPATH first
  if (dir[0] != '/' && dir != "." && dir != ".." && dir.rfind("./", 0) != 0 && dir.rfind("../", 0) != 0) {
    std::string cdpath = get_var("CDPATH").value_or("");
    // Empty CDPATH entries are skipped. A relative entry is resolved against the current
    // directory. The first entry under which the name can be listed as a directory wins: with
    // CDPATH=/srv:/opt, `cd x` tries /srv/x and then /opt/x.
    for (std::size_t k = 0; !cdpath.empty() && k <= cdpath.size();) {
      std::size_t e = cdpath.find(':', k);
      if (e == std::string::npos) e = cdpath.size();
      std::string base = cdpath.substr(k, e - k);
      k = e + 1;
      if (base.empty()) continue;
      std::string candidate = resolve_path(resolve_path(st.cwd, base), dir);
      if ((co_await fs->read_dir(candidate)).has_value()) {
        path = candidate;
        print = true;  // bash names the directory it found
        break;
      }
    }
  }
  // like bash, every directory named before a ".." must exist
  {
    // The walk follows the name as typed, not a CDPATH match. Before each ".." the directory
    // reached so far must be listable, so `cd nosuch/..` fails reading cwd/nosuch, even though the
    // lexical result would exist.
    std::string walked = dir[0] == '/' ? "/" : st.cwd;
    std::size_t k = 0;
    while (k <= dir.size()) {
      std::size_t e = dir.find('/', k);
      if (e == std::string::npos) e = dir.size();
      std::string comp = dir.substr(k, e - k);
      if (comp == "..") {
        auto ok = co_await fs->read_dir(walked);
        if (!ok) {
          err(io, name + ": " + dir + ": " + io_error_reason(ok.error().io));
          co_return 1;
        }
      }
      if (!comp.empty()) walked = resolve_path(walked, comp);
      k = e + 1;
    }
  }
  // The final target must be readable as a directory. The error names the operand as typed, under
  // "cd" or "pushd".
  auto entries = co_await fs->read_dir(path);
  if (!entries) {
    err(io, name + ": " + dir + ": " + io_error_reason(entries.error().io));
    co_return 1;
  }
  // The trailing slash is removed before storing, so "/tmp/" is stored as "/tmp".
  path = without_trailing_slash(path);
  // With -P the stored directory has its symbolic links resolved. Otherwise cwd keeps the logical
  // path.
  if (physical) path = co_await physical_path(path);
  // The directory changes even when a read-only OLDPWD or PWD refuses its value; cd then fails,
  // as bash's does.
  const bool old_set = set_var("OLDPWD", st.cwd, &io);
  // OLDPWD is marked exported even when set_var refused its new value.
  var_for_write("OLDPWD").exported = true;
  // cwd is assigned unconditionally, before PWD is set.
  st.cwd = path;
  const bool pwd_set = set_var("PWD", path, &io);
  // The directory is printed only for "cd -" or a CDPATH match.
  if (print) io.out().write(path + "\n");
  co_return old_set && pwd_set ? 0 : 1;
}

Task Shell::b_pwd(Args& a, Io& io) {
  bool physical = false;
  // Every argument is scanned and the last of -P or -L wins. Any other argument is ignored.
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-P") physical = true;
    else if (a[i] == "-L") physical = false;
  }
  // The logical directory comes from st.cwd. Only -P looks at the filesystem.
  std::string dir = st.cwd;
  if (physical) dir = co_await physical_path(dir);  // (no co_await inside ?: for GCC 12)
  io.out().write(dir + "\n");
  co_return 0;
}

Task Shell::b_pushd(Args& a, Io& io) {
  // pushd needs an operand. Only a[1] is used, and any later words are ignored.
  if (a.size() < 2) {
    err(io, "pushd: no other directory");
    co_return 1;
  }
  std::string old = st.cwd;
  // The name "pushd" in a[0] makes b_cd put "pushd" in its error messages.
  Args cd{"pushd", a[1]};
  int s = co_await b_cd(cd, io);
  // A failed change leaves the stack untouched and returns cd's status.
  if (s != 0) co_return s;
  // The front of dir_stack is its top. The directory left behind becomes the new top.
  st.dir_stack.insert(st.dir_stack.begin(), old);
  Args d{"dirs"};
  // Prints the new stack through dirs and returns its status.
  co_return co_await b_dirs(d, io);
}

Task Shell::b_popd(Args&, Io& io) {
  if (st.dir_stack.empty()) {
    err(io, "popd: directory stack empty");
    co_return 1;
  }
  // Copied, because the entry may be erased below while its value is still needed.
  std::string top = st.dir_stack.front();
  // as cd: the directory changes; a read-only OLDPWD or PWD fails popd, which keeps the entry
  const bool old_set = set_var("OLDPWD", st.cwd, &io);
  // cwd is set before the checks. A refused OLDPWD or PWD still moves the shell but returns 1 with
  // the stack unchanged.
  st.cwd = top;
  const bool pwd_set = set_var("PWD", top, &io);
  if (!old_set || !pwd_set) co_return 1;
  st.dir_stack.erase(st.dir_stack.begin());
  Args d{"dirs"};
  co_return co_await b_dirs(d, io);
}

Task Shell::b_dirs(Args&, Io& io) {
  std::string home = get_var("HOME").value_or("");
  auto show = [&](const std::string& p) {
    // HOME is replaced by "~" only at a path boundary. With HOME=/home/u, "/home/u/x" shows as
    // "~/x", while "/home/user" is left as is.
    if (!home.empty() && (p == home || p.rfind(home + "/", 0) == 0)) return "~" + p.substr(home.size());
    return p;
  };
  // The current directory comes first, then the stack from top to bottom.
  std::string line = show(st.cwd);
  for (auto& d : st.dir_stack) line += " " + show(d);
  io.out().write(line + "\n");
  co_return 0;
}

Task Shell::b_shift(Args& a, Io& io) {
  std::int64_t n = 1;
  if (a.size() > 1) {
    bool ok = false;
    // A count that does not parse is status 2.
    n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, "shift: " + a[1] + ": numeric argument required");
      co_return 2;
    }
  }
  // A negative count is status 1 and shifts nothing.
  if (n < 0) {
    err(io, "shift: " + a[1] + ": shift count out of range");
    co_return 1;
  }
  // Shifting more than there are parameters removes nothing and returns 1. A count equal to the
  // number of parameters empties them, and 0 changes nothing.
  if (static_cast<std::size_t>(n) > st.positional.size()) co_return 1;
  // For example, with parameters a b c and `shift 2`, only c is left.
  st.positional.erase(st.positional.begin(), st.positional.begin() + n);
  co_return 0;
}

// ---------- evaluation ----------

Task Shell::b_eval(Args& a, Io& io) {
  std::string text;
  // Any first word starting with '-' and longer than one character is rejected, except "--". Only
  // its first two characters are quoted: "-xy" is reported as "-x". A lone "-" is ordinary text.
  if (a.size() > 1 && a[1].size() > 1 && a[1][0] == '-' && a[1] != "--") {
    err(io, "eval: " + a[1].substr(0, 2) + ": invalid option");
    io.err().write("eval: usage: eval [arg ...]\n");
    co_return 2;
  }
  // Only one leading "--" is dropped.
  std::size_t first = a.size() > 1 && a[1] == "--" ? 2 : 1;
  for (std::size_t i = first; i < a.size(); ++i) {
    // The words are joined with single spaces, so `eval echo 'a  b'` parses the text "echo a  b".
    if (i > first) text += ' ';
    text += a[i];
  }
  // No words, or one empty word, runs nothing and returns 0.
  if (text.empty()) co_return 0;
  TraceDeeper deeper(*this);
  try {
    auto r = co_await run_text(text, io, "eval");
    // A run_text error result becomes status 2.
    co_return r ? *r : 2;
  } catch (CommandAbort& a) {
    co_return a.status;
  }
}

Task Shell::b_source(Args& a, Io& io) {
  if (a.size() < 2) {
    // The command name used ("." or "source") leads the message.
    err(io, a[0] + ": filename argument required");
    co_return 2;
  }
  // "--" is dropped only when a filename follows it, so `source --` reads a file named "--".
  std::size_t first = a[1] == "--" && a.size() > 2 ? 2 : 1;
  // After erasing, a[1] is always the filename and a[2..] are the script's arguments.
  if (first == 2) a.erase(a.begin() + 1);
  std::string path = resolve_path(st.cwd, a[1]);
  // A name with no slash is tried in each non-empty PATH entry (relative entries resolved against
  // cwd). The first regular file wins. With no match, path stays cwd/NAME from above.
  if (a[1].find('/') == std::string::npos) {
    // a bare name is looked up along PATH first (regular files only), then in the current directory
    std::string dirs = get_var("PATH").value_or("");
    std::size_t k = 0;
    while (k <= dirs.size()) {
      std::size_t e = dirs.find(':', k);
      if (e == std::string::npos) e = dirs.size();
      std::string dir = dirs.substr(k, e - k);
      k = e + 1;
      if (dir.empty()) continue;
      std::string candidate = resolve_path(resolve_path(st.cwd, dir), a[1]);
      auto m = co_await fs->stat(candidate);
      if (m && m->is_file()) {
        path = candidate;
        break;
      }
    }
  }
  Result<SharedBytes> text = SharedBytes();
  // /dev/null is read as empty text without calling the filesystem.
  if (path != "/dev/null") text = co_await fs->read_file(path);
  if (!text) {
    if (text.error().io.kind == IoErrorKind::IsADirectory) err(io, a[0] + ": " + a[1] + ": is a directory");
    else err(io, a[1] + ": " + io_error_reason(text.error().io));
    co_return 1;
  }
  // The depth limit is checked only after the file was read successfully. A missing file therefore
  // reports its read error, not the limit.
  if (nesting_full())
    fatal(Error::limit("maximum function call depth exceeded (" + std::to_string(limits.max_function_depth) + ")"));
  // call_depth counts a sourced file like a function call, which is what lets `return` be accepted
  // inside it. ScopeExit lowers it again on every way out, exceptions included.
  ++call_depth;
  ScopeExit leave_depth([this] { --call_depth; });
  std::vector<std::string> saved;
  // Positional parameters are replaced only when extra words follow the filename. Otherwise the
  // file sees the caller's.
  bool set_args = a.size() > 2;
  if (set_args) {
    saved = st.positional;
    st.positional.assign(a.begin() + 2, a.end());
  }
  // Cleared so that a `set` inside the file can be detected once it has run.
  st.positional_set = false;
  Result<int> r = 0;
  {
    ScopeExit pop_frame([this] { call_stack.pop_back(); });
    // The frame records the file name and the line the source command was read from.
    call_stack.push_back({CallFrame::Kind::Source, "source", a[1], current_line});
    TraceDeeper deeper(*this);
    r = co_await run_text(text->str(), io, a[1]);
  }
  // The RETURN trap runs after the file. If the file ended with `return`, it gets the status from
  // before that return (status_before_return); otherwise it gets the last status.
  co_await run_return_trap(io, flow == Flow::Return ? status_before_return : st.last_status);
  if (set_args) {
    // the caller's parameters come back unless the file replaced its own with `set` outside
    // any function
    if (!st.positional_set || in_function()) st.positional = std::move(saved);
    st.positional_set = false;
  }
  // A run_text error result becomes status 2.
  int status = r ? *r : 2;
  // A `return` in the file stops here: flow is reset and the file's status is the one return
  // stored in last_status.
  if (flow == Flow::Return) {
    flow = Flow::None;
    status = st.last_status;
  }
  co_return status;
}

Task Shell::b_return(Args& a, Io& io) {
  // Allowed only while a function or sourced file has raised call_depth. Otherwise it returns
  // status 2 and flow is not touched.
  if (call_depth == 0) {
    err(io, "return: can only `return' from a function or sourced script");
    co_return 2;
  }
  int status = st.last_status;
  if (a.size() > 1) {
    bool ok = false;
    // Without a number the status stays the last command's status.
    std::int64_t n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, "return: " + a[1] + ": numeric argument required");
      // A non-numeric operand still returns, with status 2.
      status = 2;
    } else {
      // Only the low eight bits are kept: `return 257` gives 1, and `return -1` gives 255.
      status = static_cast<int>(n & 255);
    }
  }
  // flow tells the callers to unwind up to the function or sourced file. status_before_return
  // keeps the status from before this command for the RETURN trap, which b_source runs.
  flow = Flow::Return;
  status_before_return = st.last_status;
  st.last_status = status;
  co_return status;
}

Task Shell::b_exit(Args& a, Io& io) {
  int status = st.last_status;
  if (a.size() > 1) {
    bool ok = false;
    std::int64_t n = parse_int_prefix(a[1], &ok);
    // The numeric check comes before the count check, so `exit x y` reports "numeric argument
    // required" with status 2.
    if (!ok) {
      err(io, "exit: " + a[1] + ": numeric argument required");
      status = 2;
    } else if (a.size() > 2) {
      err(io, "exit: too many arguments");
      status = 1;
    } else {
      status = static_cast<int>(n & 255);
    }
  }
  // The exit travels as an ExitSignal exception through every enclosing coroutine.
  throw ExitSignal{status};
}

Task Shell::b_break(Args& a, Io& io) {
  if (a.size() > 2) {
    // bash abandons the command line (the loop with it)
    err(io, a[0] + ": too many arguments");
    throw CommandAbort{1};
  }
  std::int64_t n = 1;
  if (a.size() > 1) {
    bool ok = false;
    n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, a[0] + ": " + a[1] + ": numeric argument required");
      // A non-numeric count raises ExitSignal, so the shell itself exits with status 1.
      throw ExitSignal{1};
    }
    // A count below 1 reports an error and returns 1 without breaking.
    if (n < 1) {
      err(io, a[0] + ": " + a[1] + ": loop count out of range");
      co_return 1;
    }
  }
  // Outside any loop a message is printed, but the status is 0.
  if (loop_depth == 0) {
    err(io, a[0] + ": only meaningful in a `for', `while', or `until' loop");
    co_return 0;
  }
  flow = Flow::Break;
  // The count is capped at the number of enclosing loops: `break 5` inside two nested loops sets
  // flow_count to 2.
  flow_count = static_cast<int>(std::min<std::int64_t>(n, loop_depth));
  co_return 0;
}

Task Shell::b_continue(Args& a, Io& io) {
  if (a.size() > 2) {
    // bash abandons the command line (the loop with it)
    err(io, a[0] + ": too many arguments");
    throw CommandAbort{1};
  }
  std::int64_t n = 1;
  if (a.size() > 1) {
    bool ok = false;
    n = parse_int_prefix(a[1], &ok);
    // Unlike break, a non-numeric count here returns 1 and does not exit the shell.
    if (!ok || n < 1) {
      err(io, a[0] + ": " + a[1] + ": loop count out of range");
      co_return 1;
    }
  }
  if (loop_depth == 0) {
    err(io, a[0] + ": only meaningful in a `for', `while', or `until' loop");
    co_return 0;
  }
  flow = Flow::Continue;
  // The count is capped as for break: `continue 3` in one loop gives flow_count 1.
  flow_count = static_cast<int>(std::min<std::int64_t>(n, loop_depth));
  co_return 0;
}

Task Shell::b_let(Args& a, Io& io) {
  if (a.size() < 2) {
    err(io, "let: expression expected");
    co_return 1;
  }
  std::int64_t v = 0;
  try {
    ArithWhere where(*this, "let");
    // The words are evaluated in order, each for its side effects. Only the last value decides the
    // status: `let x=1 y=0` sets both and returns 1.
    for (std::size_t i = 1; i < a.size(); ++i) v = co_await arith(a[i], io);
  } catch (CommandAbort&) {
    co_return 1;
  }
  // A non-zero result means success (0), and zero means failure (1).
  co_return v != 0 ? 0 : 1;
}

Task Shell::b_getopts(Args& a, Io& io) {
  if (a.size() < 3) {
    err(io, "getopts: usage: getopts optstring name [arg ...]");
    co_return 2;
  }
  std::string optstring = a[1], name = a[2];
  // Words after NAME are parsed if present; otherwise a copy of the positional parameters is.
  std::vector<std::string> args = a.size() > 3 ? std::vector<std::string>(a.begin() + 3, a.end()) : st.positional;
  // A leading ':' turns on silent mode: no messages, and OPTARG reports the bad letter.
  bool silent = !optstring.empty() && optstring[0] == ':';
  // bad options are reported under $0, without a line number
  auto complain = [&](const std::string& msg) { io.err().write(st.arg0 + ": " + msg + "\n"); };
  bool ok = false;
  // An OPTIND that does not parse, or is below 1, counts as 1.
  std::int64_t optind = parse_int_prefix(get_var("OPTIND").value_or("1"), &ok);
  if (!ok || optind < 1) optind = 1;
  // getopts_pos is the index inside a grouped word such as "-ab". It is reset when OPTIND reads 1
  // but getopts itself last left something else, meaning the script reset OPTIND to start over.
  if (optind == 1 && st.getopts_pos > 0 && last_optind_ != 1) st.getopts_pos = 0;
  // A read-only OPTARG or OPTIND is reported and getopts goes on; a read-only NAME fails it with
  // status 2 (past the options it ends with 1 all the same), as bash's does.
  auto set_aside = [&](const std::string& var, std::string value) {
    platform::discard(set_var(var, std::move(value), &io), "bash reports a read-only OPTARG or OPTIND and goes on");
  };
  // Past the options OPTIND is set all the same (a `local OPTIND` left unset gets its number, so
  // `shift $((OPTIND-1))` works after a call without options).
  auto finish = [&]() -> int {
    platform::discard(set_var(name, "?", &io), "past the options getopts ends with 1 either way");
    // With no words at all, OPTIND ends at 1.
    if (args.empty()) optind = 1;
    set_aside("OPTIND", std::to_string(optind));
    unset_var("OPTARG");
    st.getopts_pos = 0;
    last_optind_ = optind;
    return 1;
  };
  // An OPTIND past the words is clamped: with two words and OPTIND=5, OPTIND becomes 3.
  if (static_cast<std::size_t>(optind) > args.size()) {
    // past the arguments (a stale OPTIND too): OPTIND ends just after the last one
    optind = static_cast<std::int64_t>(args.size()) + 1;
    set_aside("OPTIND", std::to_string(optind));
    co_return finish();
  }
  const std::string& cur = args[optind - 1];
  if (st.getopts_pos == 0) {
    // A word that is not an option (say "file" or a lone "-") ends parsing and leaves OPTIND
    // pointing at it.
    if (cur.size() < 2 || cur[0] != '-') co_return finish();
    // "--" ends parsing and is consumed: OPTIND moves past it.
    if (cur == "--") {
      ++optind;
      set_aside("OPTIND", std::to_string(optind));
      co_return finish();
    }
    st.getopts_pos = 1;
  }
  // Reads one letter of the group and moves past it. With "-ab", the first call gives 'a' with
  // OPTIND unchanged. The second gives 'b', and at_end makes OPTIND move to the next word.
  char c = cur[st.getopts_pos++];
  bool at_end = static_cast<std::size_t>(st.getopts_pos) >= cur.size();
  auto advance = [&]() {
    ++optind;
    st.getopts_pos = 0;
  };
  auto p = optstring.find(c);
  // ':' is never an option letter, even though optstring may contain it. An unknown letter still
  // returns 0, with NAME set to "?", so a while-getopts loop keeps going.
  if (c == ':' || p == std::string::npos) {
    if (silent) {
      set_aside("OPTARG", std::string(1, c));
    } else {
      complain(std::string("illegal option -- ") + c);
      unset_var("OPTARG");
    }
    if (!set_var(name, "?", &io)) co_return 2;
    if (at_end) advance();
    set_aside("OPTIND", std::to_string(optind));
    last_optind_ = optind;
    co_return 0;
  }
  // For a letter followed by ':' in optstring, the argument is the rest of the word ("-ofile"
  // gives "file") or else the next word. With optstring "o:" and words -o x, OPTARG is "x" and
  // OPTIND goes from 1 to 3.
  if (p + 1 < optstring.size() && optstring[p + 1] == ':') {
    if (!at_end) {
      set_aside("OPTARG", cur.substr(st.getopts_pos));
      advance();
    } else if (static_cast<std::size_t>(optind) < args.size()) {
      set_aside("OPTARG", args[optind]);
      optind += 2;
      st.getopts_pos = 0;
    } else {
      // With no argument left, OPTIND still moves past the option. Silent mode sets NAME to ':'
      // and OPTARG to the letter; otherwise it prints a message and sets NAME to '?'.
      advance();
      if (silent) {
        if (!set_var(name, ":", &io)) co_return 2;
        set_aside("OPTARG", std::string(1, c));
      } else {
        complain(std::string("option requires an argument -- ") + c);
        if (!set_var(name, "?", &io)) co_return 2;
        unset_var("OPTARG");
      }
      set_aside("OPTIND", std::to_string(optind));
      last_optind_ = optind;
      co_return 0;
    }
  } else {
    // A letter that takes no argument leaves OPTARG unset.
    unset_var("OPTARG");
    if (at_end) advance();
  }
  set_aside("OPTIND", std::to_string(optind));
  last_optind_ = optind;
  // The name is checked here, on the path that stores a found letter, after OPTIND has already
  // been set.
  if (!valid_shell_name(name)) {
    err(io, "getopts: `" + name + "': not a valid identifier");
    co_return 2;
  }
  if (!set_var(name, std::string(1, c), &io)) co_return 2;
  co_return 0;
}

namespace {
bool is_keyword(const std::string& n) {
  static const char* kw[] = {"if", "then", "elif", "else", "fi", "do", "done", "case", "esac", "while", "until",
                             "for", "in", "function", "{", "}", "!", "[[", "]]", "time", "select"};
  for (auto* k : kw)
    if (n == k) return true;
  return false;
}
}  // namespace

asio::awaitable<std::vector<std::string>> Shell::files_in_path(const std::string& name) {
  std::vector<std::string> files;
  // A name that is empty or contains a slash is not searched for.
  if (name.empty() || name.find('/') != std::string::npos) co_return files;
  // For a utility or program builtin, a /usr/bin or /bin entry in PATH reports it without asking
  // the filesystem.
  const bool program = utilities.contains(name) || is_program_builtin(name);
  const std::string dirs = get_var("PATH").value_or("");
  std::size_t k = 0;
  // An empty PATH searches nothing. An empty entry (a leading, trailing or doubled ':') means ".".
  while (k <= dirs.size() && !dirs.empty()) {
    std::size_t e = dirs.find(':', k);
    if (e == std::string::npos) e = dirs.size();
    const std::string dir = dirs.substr(k, e - k).empty() ? "." : dirs.substr(k, e - k);
    k = e + 1;
    const std::string absolute = resolve_path(st.cwd, dir);
    // The reported file keeps the PATH entry's own spelling, so a relative entry stays relative.
    // The stat uses the absolute form.
    const std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (program && (absolute == "/usr/bin" || absolute == "/bin")) {
      files.push_back(candidate);
      continue;
    }
    auto m = co_await fs->stat(resolve_path(absolute, name));
    // A file must be regular and have at least one execute bit (owner, group or other). Each
    // matching entry is listed, duplicates included.
    if (m && m->is_file() && (m->mode & 0111) != 0) files.push_back(candidate);
  }
  co_return files;
}

Task Shell::b_type(Args& a, Io& io) {
  bool terse = false, path_only = false, all = false;
  bool force_path = false;  // -P (where -p also looks at the shell's own names)
  std::size_t i = 1;
  // Letters other than t, p, P and a are ignored without error.
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    for (char c : a[i].substr(1)) {
      if (c == 't') terse = true;
      else if (c == 'p' || c == 'P') {
        path_only = true;
        force_path = force_path || c == 'P';
      } else if (c == 'a') all = true;
    }
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    const std::string& n = a[i];
    if (all) {
      // Everything the name stands for, in the order bash looks: keyword, function, builtin, then
      // each file along PATH. -p finds the shell's own names without printing them, -P skips them.
      bool found = false;
      // With -P the shell's own meanings are skipped. -t prints the kind word. -p counts them as
      // found but prints nothing for them.
      auto own = [&](bool is, const char* word, const std::string& text) {
        if (!is || force_path) return;
        found = true;
        if (terse) io.out().write(std::string(word) + "\n");
        else if (!path_only) io.out().write(text);
      };
      own(is_keyword(n), "keyword", n + " is a shell keyword\n");
      const bool function = st.functions.count(n) != 0;
      // The definition is looked up only when the name is a function, so operator[] never meets a
      // missing name.
      own(function, "function", function ? n + " is a function\n" + function_definition(*st.functions[n]) : "");
      own(builtins().count(n) != 0, "builtin", n + " is a shell builtin\n");
      std::vector<std::string> files = co_await files_in_path(n);
      // a utility runs whatever PATH says: it is /usr/bin/NAME when PATH does not name it
      if (files.empty() && utilities.contains(n)) files.push_back("/usr/bin/" + n);
      for (const std::string& f : files) {
        found = true;
        // Each file prints as "file" with -t, as the path alone with -p, or as "NAME is PATH"
        // otherwise.
        io.out().write(terse ? std::string("file\n") : path_only ? f + "\n" : n + " is " + f + "\n");
      }
      if (!found) {
        if (!terse && !path_only) err(io, "type: " + n + ": not found");
        status = 1;
      }
      continue;
    }
    // Without -a the first match wins, in the order keyword, function, builtin, utility. Files
    // along PATH are not searched here, only the utility table.
    if (!path_only && is_keyword(n)) {
      io.out().write(terse ? "keyword\n" : n + " is a shell keyword\n");
    } else if (!path_only && st.functions.count(n)) {
      io.out().write(terse ? "function\n" : n + " is a function\n" + function_definition(*st.functions[n]));
    } else if (!path_only && builtins().count(n)) {
      io.out().write(terse ? "builtin\n" : n + " is a shell builtin\n");
    } else if (utilities.contains(n)) {
      if (path_only) io.out().write("/usr/bin/" + n + "\n");
      else io.out().write(terse ? "file\n" : n + " is /usr/bin/" + n + "\n");
    } else {
      // -t and -p fail quietly. Each miss sets status 1, but the remaining names are still
      // checked.
      if (!terse && !path_only) err(io, "type: " + n + ": not found");
      status = 1;
    }
  }
  co_return status;
}

Task Shell::b_command(Args& a, Io& io) {
  std::size_t i = 1;
  bool v = false, V = false;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (char c : a[i].substr(1)) {
      if (c == 'v') v = true;
      else if (c == 'V') V = true;
      else if (c == 'p') {
      } else {
        err(io, "command: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  // `command` with no name does nothing and returns 0.
  if (i >= a.size()) co_return 0;
  if (v || V) {
    int status = 0;
    for (; i < a.size(); ++i) {
      const std::string& n = a[i];
      if (st.functions.count(n) || builtins().count(n) || is_keyword(n)) {
        // -V reuses type's wording. type's status is not used, since a name that got here is
        // always found.
        if (V) {
          Args t{"type", n};
          co_await b_type(t, io);
        } else {
          io.out().write(n + "\n");
        }
      } else if (utilities.contains(n)) {
        io.out().write(V ? n + " is /usr/bin/" + n + "\n" : "/usr/bin/" + n + "\n");
      } else {
        // With -v a missing name gives status 1 silently.
        if (V) err(io, "command: " + n + ": not found");
        status = 1;
      }
    }
    co_return status;
  }
  std::vector<std::string> rest(a.begin() + static_cast<long>(i), a.end());
  // Functions are never consulted: builtins come first, then utilities. The builtin receives the
  // words from the command name on, so its a[0] is that name.
  auto bit = builtins().find(rest[0]);
  if (bit != builtins().end()) co_return co_await (this->*(bit->second))(rest, io);
  if (const Utility* u = utilities.find(rest[0])) co_return co_await run_utility(*u, std::move(rest), io);
  // what run_argv finds besides functions: /bin/NAME, script files by path or along PATH
  for (const char* dir : {"/bin/", "/usr/bin/", "/usr/local/bin/"}) {
    const std::string& name = rest[0];
    // Only a name directly inside one of these directories matches: "/usr/bin/ls" gives "ls",
    // while "/usr/bin/x/y" is skipped.
    if (name.rfind(dir, 0) != 0 || name.find('/', std::strlen(dir)) != std::string::npos) continue;
    std::string base = name.substr(std::strlen(dir));
    if (const Utility* u = utilities.find(base)) {
      // A utility whose target is a ShellCommand keeps the path as typed in argv[0]. Other
      // utilities see the bare name.
      if (!u->target<ShellCommand>()) rest[0] = base;
      co_return co_await run_utility(*u, std::move(rest), io);
    }
    if (auto b = builtins().find(base); b != builtins().end()) {
      rest[0] = base;
      co_return co_await (this->*(b->second))(rest, io);
    }
  }
  // Any other name with a slash runs as a script file, resolved against cwd.
  if (rest[0].find('/') != std::string::npos)
    co_return co_await run_script_file(resolve_path(st.cwd, rest[0]), std::move(rest), io);
  // A bare name is searched along PATH as a script. If it is not found, the status is 127.
  if (auto found = co_await find_in_path(rest[0])) co_return co_await run_script_file(*found, std::move(rest), io);
  err(io, rest[0] + ": command not found");
  co_return 127;
}

Task Shell::b_builtin(Args& a, Io& io) {
  // `builtin` alone returns 0.
  if (a.size() < 2) co_return 0;
  std::vector<std::string> rest(a.begin() + 1, a.end());
  auto bit = builtins().find(rest[0]);
  if (bit == builtins().end()) {
    err(io, "builtin: " + rest[0] + ": not a shell builtin");
    co_return 1;
  }
  // Runs with the builtin's own name as a[0], so the called handler behaves as if invoked
  // directly.
  co_return co_await (this->*(bit->second))(rest, io);
}

namespace {

// a trap's name as stored: without "SIG", numbers as the signal's name; empty when unknown
std::string trap_name(std::string sig) {
  // Matching is exact and case-sensitive. "SIGINT" and "INT" both give "INT", but "int" is
  // unknown.
  if (sig.rfind("SIG", 0) == 0) sig = sig.substr(3);
  // Only these numbers are accepted: "2" and "SIG2" both give "INT".
  static const std::pair<const char*, const char*> numbers[] = {
      {"0", "EXIT"}, {"1", "HUP"}, {"2", "INT"}, {"3", "QUIT"}, {"9", "KILL"}, {"15", "TERM"}};
  for (auto& [n, name] : numbers)
    if (sig == n) return name;
  static const char* known[] = {"EXIT", "ERR", "DEBUG", "RETURN", "HUP", "INT",   "QUIT", "TERM", "USR1",
                                "USR2", "PIPE", "ALRM", "CHLD",  "KILL",   "WINCH", "CONT", "TSTP"};
  for (auto* k : known)
    if (sig == k) return sig;
  return {};
}

// bash lists traps by signal number: EXIT, the signals, then DEBUG, ERR and RETURN
int trap_rank(const std::string& sig) {
  static const std::pair<const char*, int> ranks[] = {
      {"EXIT", 0},  {"HUP", 1},   {"INT", 2},   {"QUIT", 3},   {"KILL", 9},   {"USR1", 10},  {"USR2", 12},
      {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"CHLD", 17},  {"CONT", 18},  {"TSTP", 20},  {"WINCH", 28},
      {"DEBUG", 100}, {"ERR", 101}, {"RETURN", 102}};
  for (auto& [n, r] : ranks)
    if (sig == n) return r;
  // Names without a rank sort after the signals and before DEBUG.
  return 99;
}

std::string trap_line(const std::string& sig, const std::string& cmd) {
  // Real signals are listed with "SIG": an INT trap prints as "trap -- <quoted command> SIGINT".
  // The pseudo-signals EXIT, ERR, DEBUG and RETURN print bare.
  bool is_signal = sig != "EXIT" && sig != "ERR" && sig != "DEBUG" && sig != "RETURN";
  return "trap -- " + quote_always(cmd) + " " + (is_signal ? "SIG" : "") + sig + "\n";
}

}  // namespace

Task Shell::b_trap(Args& a, Io& io) {
  if (a.size() == 1 || a[1] == "-p") {
    // in a subshell that has set no trap yet, the traps of its parent are listed too (so that
    // saved=$(trap -p) works)
    std::map<std::string, std::string> shown = st.parent_traps;
    // The subshell's own trap replaces an inherited one of the same name.
    for (auto& [sig, cmd] : st.traps) shown[sig] = cmd;
    if (a.size() <= 2) {
      std::vector<std::pair<std::string, std::string>> list(shown.begin(), shown.end());
      // stable_sort keeps the map's name order among traps of equal rank.
      std::stable_sort(list.begin(), list.end(),
                       [](const auto& x, const auto& y) { return trap_rank(x.first) < trap_rank(y.first); });
      for (auto& [sig, cmd] : list) io.out().write(trap_line(sig, cmd));
      co_return 0;
    }
    // `trap -p SIG...`: the named ones, in the order given
    int status = 0;
    for (std::size_t i = 2; i < a.size(); ++i) {
      // "--" is skipped only right after -p.
      if (a[i] == "--" && i == 2) continue;
      std::string sig = trap_name(a[i]);
      if (sig.empty()) {
        err(io, "trap: " + a[i] + ": invalid signal specification");
        status = 1;
        continue;
      }
      auto it = shown.find(sig);
      // A valid signal with no trap prints nothing and leaves status unchanged.
      if (it != shown.end()) io.out().write(trap_line(sig, it->second));
    }
    co_return status;
  }
  // Every other use of trap, even -l, stops listing the parent's traps from then on.
  st.parent_traps.clear();
  if (a[1] == "-l") {
    io.out().write(" 1) SIGHUP\t 2) SIGINT\t 3) SIGQUIT\t 9) SIGKILL\t15) SIGTERM\n");
    co_return 0;
  }
  std::size_t i = 1;
  if (a[i] == "--") ++i;
  // `trap --` alone lists the traps, like a bare `trap`.
  if (i >= a.size()) {
    Args list{a[0]};
    co_return co_await b_trap(list, io);
  }
  std::string action = a[i++];
  bool reset = action == "-";
  // A single operand is a signal to reset: `trap INT` removes the INT trap.
  if (i >= a.size()) {
    // `trap SIG` resets it
    std::string sig = trap_name(action);
    if (sig.empty()) {
      err(io, "trap: " + action + ": invalid signal specification");
      co_return 1;
    }
    st.traps.erase(sig);
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    std::string sig = trap_name(a[i]);
    if (sig.empty()) {
      err(io, "trap: " + a[i] + ": invalid signal specification");
      status = 1;
      continue;
    }
    // "-" removes the trap. Any other action text, an empty one included, is stored as the trap.
    if (reset) st.traps.erase(sig);
    else st.traps[sig] = action;
    // Setting or resetting RETURN records the current frame in return_trap_frame.
    if (sig == "RETURN") st.return_trap_frame = st.frame;
  }
  co_return status;
}

Task Shell::b_exec(Args& a, Io& io) {
  // `exec` with no command returns 0.
  if (a.size() == 1) co_return 0;
  std::vector<std::string> rest(a.begin() + 1, a.end());
  const std::string& name = rest[0];
  // A bare name must be a builtin, function, utility or PATH file. Otherwise the shell exits with
  // 127. Names with a slash skip this check.
  if (name.find('/') == std::string::npos && !builtins().count(name) && !st.functions.count(name) &&
      !utilities.contains(name) && !co_await find_in_path(name)) {
    err(io, "exec: " + name + ": not found");
    throw ExitSignal{127};
  }
  // The command runs in place, and its status then ends the shell through ExitSignal, so exec
  // never returns normally.
  int status = co_await run_argv(std::move(rest), io);
  throw ExitSignal{status};
}

}  // namespace kivo::shell
