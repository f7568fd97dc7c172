// find (names, types, depth limits, paths, boolean operators, -exec, -delete, -print, -printf) and
// xargs, both running further commands through the interpreter's command runner.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <set>

#include "shell/commands/common.hpp"
#include "shell/commands/find_printf.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/scope_exit.hpp"
#include "shell/textproc/date_format.hpp"
#include "shell/textproc/regex.hpp"

namespace kivo::shell::commands {

namespace {

// Output nobody reads (the lookup of xargs's command).
class Discard : public OutputSink {
 public:
  // Accepts and drops every write, so a caller that only needs the status of a command can hand
  // this in for both output and error.
  bool write(std::string_view) override { return true; }
};


// Expression trees are shared: the parser keeps -exec ... + nodes in FindState as well as in the
// tree, and the batch they collect during the walk is read back after it.
struct FindNode;
using FindExpr = std::shared_ptr<FindNode>;

// And, Or and Not are inner nodes; every other op is a leaf that is either a test or an action run
// for its side effect.
enum class FindOp {
  And, Or, Not, True, False, Name, IName, Path, IPath, Type, Print, Print0, Exec, ExecPlus,
  Delete, Empty, Prune, Quit, Size, NewerThan, Regex, Printf, Age, Perm, Executable
};

// Several fields are reused across ops: size_cmp is the comparison for -size, -mtime/-mmin and
// -perm; size is a unit count for -size and a bit mask for -perm; arg holds a pattern, a reference
// path or date, the -size unit as a decimal string, the predicate name for Age, or the -type
// letters.
struct FindNode {
  FindOp op;
  FindExpr left, right;
  std::string arg;
  // Set to the first -type letter; evaluate reads all of the letters from arg instead.
  char type = 0;
  std::vector<std::string> command;  // -exec
  long long size = 0;
  int size_cmp = 0;                  // -1 less, 0 exactly, 1 more
  std::vector<std::string> batch;    // -exec ... {} +
  std::shared_ptr<const textproc::Pattern> re;  // -regex, -iregex
  std::optional<SystemTime> reference_time;      // -newer: the reference's time, read before the walk;
                                                 // -mtime, -mmin: when find started
  double age = 0;                                // -mtime, -mmin: days or minutes (size_cmp as for -size)
};

// Written by the parser (depth limits, depth-first order, whether any action was given, -exec +
// nodes) and then read and updated by every step of the walk, which also records errors and -quit
// here.
struct FindState {
  // A negative maxdepth means no limit; mindepth 0 lets the starting points themselves be tested.
  long long maxdepth = -1, mindepth = 0;
  bool depth_first = false;
  // When no action appears anywhere in the expression, walk prints each entry whose expression is
  // true.
  bool has_action = false;
  // Any failure during the walk sets this; find then exits 1 after finishing the remaining work.
  bool error = false;
  bool quit = false;
  // Each -exec ... + node, in parse order; their batches are run once each after all starting
  // points are walked.
  std::vector<FindExpr> exec_plus;
  std::string regex_type = "emacs";  // -regextype, for the -regex options after it
  std::set<std::string> warned;      // -printf warnings already given
  // -P (links are never followed), -H (starting points are), -L (every link is: a link is seen
  // as what it leads to, and a directory reached again below itself is a loop, not walked).
  char follow = 'P';
  // Used as a stack: walk pushes a directory before reading its entries and pops it after, so it
  // always holds the current directory and its ancestors.
  std::vector<std::pair<std::string, std::string>> walking;  // -L: directories walked (real path, shown)
};

// -perm's MODE: octal, or symbolic clauses "[ugoa]*[+-=][rwxst]*" joined by commas, applied
// to no bits at all.
std::optional<long long> parse_perm(std::string_view m) {
  // An empty mode is rejected rather than read as no bits.
  if (m.empty()) return std::nullopt;
  // A mode of octal digits only is read as a number of at most four digits, so "0755" is accepted
  // and "10000" is not.
  if (std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    if (m.size() > 4) return std::nullopt;
    return std::stoll(std::string(m), nullptr, 8);
  }
  long long mode = 0;
  size_t i = 0;
  while (true) {
    int who = 0;
    // Each who letter contributes its rwx bits plus one special bit: u adds 04000, g 02000, o
    // 01000; a, or no letter at all, covers all twelve bits.
    for (; i < m.size() && std::strchr("ugoa", m[i]); ++i)
      who |= m[i] == 'u' ? 04700 : m[i] == 'g' ? 02070 : m[i] == 'o' ? 01007 : 07777;
    if (!who) who = 07777;
    // Each clause needs at least one operator after its who letters, so "u" or "ux" alone fails.
    if (i >= m.size() || !std::strchr("+-=", m[i])) return std::nullopt;
    // Several operators may follow one who part, as in "u+r-w"; each applies in turn to the mode
    // built so far.
    while (i < m.size() && std::strchr("+-=", m[i])) {
      char op = m[i++];
      int perm = 0;
      for (; i < m.size() && std::strchr("rwxst", m[i]); ++i)
        perm |= m[i] == 'r' ? 0444 : m[i] == 'w' ? 0222 : m[i] == 'x' ? 0111 : m[i] == 's' ? 06000 : 01000;
      // '=' first clears every bit the who part covers, then falls through to the OR below, so
      // "u=r" leaves exactly u's read bit among u's bits.
      if (op == '=') mode &= ~who;
      if (op == '-') mode &= ~(perm & who);
      else mode |= perm & who;
    }
    // Success only when the string ends right after a clause; a trailing comma or any other
    // character fails.
    if (i == m.size()) return mode;
    if (m[i] != ',') return std::nullopt;
    ++i;
  }
}

// find's default regular expressions are Emacs's: like basic ones, but + and ? are operators
// unescaped and literal escaped. Rewritten into the basic syntax the matcher reads.
std::string emacs_to_basic(std::string_view re) {
  std::string out;
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    // Inside brackets + and ? are plain characters, so the expression is copied untouched; a ']'
    // right after '[' or '[^' is part of the set, not its end.
    if (c == '[') {  // a bracket expression is copied as it is
      size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      // For "[]a]" j skips the first ']' and stops at the second, copying all four characters.
      if (j < re.size() && re[j] == ']') ++j;
      while (j < re.size() && re[j] != ']') ++j;
      // If the bracket is never closed, j ends at the string's end and substr copies the rest; the
      // loop then finishes.
      out.append(re.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    // An escaped + or ? becomes the bare character, a literal in basic syntax; every other escape
    // is kept as it is. A lone trailing backslash falls through and is copied as is.
    if (c == '\\' && i + 1 < re.size()) {
      char n = re[++i];
      if (n == '+' || n == '?') {
        out += n;
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    // A bare + or ? is an operator here, so it gets the backslash that basic syntax needs: "ab+"
    // becomes "ab\+".
    if (c == '+' || c == '?') {
      out += '\\';
      out += c;
      continue;
    }
    out += c;
  }
  return out;
}

// The syntax of a -regextype name, nullopt for an unknown one.
std::optional<textproc::RegexSyntax> regex_syntax_named(std::string_view name, bool& emacs) {
  // emacs tells the caller whether the pattern must first go through emacs_to_basic before
  // compiling with the returned basic syntax.
  emacs = name == "emacs" || name == "findutils-default";
  if (emacs || name == "posix-basic" || name == "posix-minimal-basic" || name == "grep" ||
      name == "sed" || name == "ed")
    return textproc::RegexSyntax::Basic;
  if (name == "posix-extended" || name == "posix-egrep" || name == "egrep" || name == "awk" ||
      name == "gnu-awk" || name == "posix-awk")
    return textproc::RegexSyntax::Extended;
  return std::nullopt;
}

// Recursive descent over the expression tokens: -o binds loosest, then -a or plain juxtaposition,
// then ! and parentheses, then single predicates. It writes options such as depth limits into the
// shared state and puts its message in err_ whenever it returns null.
class FindParser {
 public:
  FindParser(const std::vector<std::string>& t, FindState& st, std::string& err)
      : toks_(t), st_(st), err_(err) {}

  FindExpr parse() {
    // With no expression every entry matches; since no action is set, each one is printed.
    if (toks_.empty()) return leaf(FindOp::True);
    auto e = parse_or();
    if (!e) return nullptr;
    // Tokens left over after a full expression are either an unmatched ')' or an operand after the
    // predicates.
    if (pos_ < toks_.size()) {
      err_ = toks_[pos_] == ")" ? "invalid expression; you have too many ')'"
                                : "paths must precede expression: `" + toks_[pos_] + "'";
      return nullptr;
    }
    return e;
  }

 private:
  FindExpr leaf(FindOp op) {
    auto n = std::make_shared<FindNode>();
    n->op = op;
    return n;
  }
  FindExpr binary(FindOp op, FindExpr l, FindExpr r) {
    auto n = leaf(op);
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }
  // True only when a token remains and equals s, so it is safe to call at the end of input.
  bool at(std::string_view s) const { return pos_ < toks_.size() && toks_[pos_] == s; }

  FindExpr parse_or() {
    auto l = parse_and();
    while (l && (at("-o") || at("-or"))) {
      ++pos_;
      auto r = parse_and();
      if (!r) return nullptr;
      l = binary(FindOp::Or, l, r);
    }
    return l;
  }
  FindExpr parse_and() {
    auto l = parse_not();
    // Two primaries side by side are joined with an implicit And; an explicit -a or -and is just
    // skipped. The loop stops at -o, at ')' and at the end.
    while (l && pos_ < toks_.size() && !at("-o") && !at("-or") && !at(")")) {
      if (at("-a") || at("-and")) ++pos_;
      auto r = parse_not();
      if (!r) return nullptr;
      l = binary(FindOp::And, l, r);
    }
    return l;
  }
  FindExpr parse_not() {
    // "!" and "(" recurse: bound the nesting.
    if (++depth_ > 1000) {
      err_ = "expression nested too deeply";
      return nullptr;
    }
    // Restores the depth counter on every return path, including the error returns below.
    ScopeExit leave([this] { --depth_; });
    if (at("!") || at("-not")) {
      ++pos_;
      // "! ! -x" recurses once per "!", each level wrapping the next in a Not node.
      auto e = parse_not();
      if (!e) return nullptr;
      auto n = leaf(FindOp::Not);
      n->left = e;
      return n;
    }
    if (at("(")) {
      ++pos_;
      auto e = parse_or();
      if (!e) return nullptr;
      if (!at(")")) {
        err_ = "invalid expression; I was expecting to find a ')' somewhere but did not see one.";
        return nullptr;
      }
      ++pos_;
      return e;
    }
    return primary();
  }
  // Takes the next token as the predicate's argument whatever it looks like, so "-name -o" matches
  // files named "-o".
  std::optional<std::string> value(const std::string& name) {
    if (pos_ >= toks_.size()) {
      err_ = "missing argument to `" + name + "'";
      return std::nullopt;
    }
    return toks_[pos_++];
  }
  FindExpr primary() {
    if (pos_ >= toks_.size()) {
      err_ = "invalid expression";
      return nullptr;
    }
    std::string t = toks_[pos_++];
    // Shared by the predicates whose only argument is kept verbatim in arg.
    auto with_arg = [&](FindOp op) -> FindExpr {
      auto v = value(t);
      if (!v) return nullptr;
      auto n = leaf(op);
      n->arg = *v;
      return n;
    };
    if (t == "-name") return with_arg(FindOp::Name);
    if (t == "-iname") return with_arg(FindOp::IName);
    if (t == "-path" || t == "-wholename") return with_arg(FindOp::Path);
    if (t == "-ipath") return with_arg(FindOp::IPath);
    // The type is stored in the state at parse time, so it applies only to -regex and -iregex that
    // come after it; the node itself is always true.
    if (t == "-regextype") {
      auto v = value(t);
      if (!v) return nullptr;
      bool emacs;
      if (!regex_syntax_named(*v, emacs)) {
        err_ = "Unknown regular expression type " + curly(*v) +
               "; valid types are \u2018findutils-default\u2019, \u2018ed\u2019, \u2018emacs\u2019, "
               "\u2018gnu-awk\u2019, \u2018grep\u2019, \u2018posix-awk\u2019, \u2018awk\u2019, "
               "\u2018posix-basic\u2019, \u2018posix-egrep\u2019, \u2018egrep\u2019, "
               "\u2018posix-extended\u2019, \u2018posix-minimal-basic\u2019, \u2018sed\u2019.";
        return nullptr;
      }
      st_.regex_type = *v;
      return leaf(FindOp::True);
    }
    if (t == "-regex" || t == "-iregex") {
      auto v = value(t);
      if (!v) return nullptr;
      bool emacs;
      // regex_type holds either the default or a name this parser already accepted, so the lookup
      // always yields a syntax.
      auto syntax = *regex_syntax_named(st_.regex_type, emacs);
      std::string error;
      // The third argument makes -iregex match regardless of case.
      auto p = textproc::Pattern::compile(emacs ? emacs_to_basic(*v) : *v, syntax, t == "-iregex", error);
      if (!p) {
        err_ = error;
        return nullptr;
      }
      auto n = leaf(FindOp::Regex);
      n->re = std::make_shared<const textproc::Pattern>(std::move(*p));
      return n;
    }
    // The reference file's time is read later by read_reference_times, before the walk starts.
    if (t == "-newer") return with_arg(FindOp::NewerThan);
    if (t == "-executable") return leaf(FindOp::Executable);
    if (t == "-newermt") {
      auto v = value(t);
      if (!v) return nullptr;
      // The date text is read relative to the current time, split into whole seconds and remaining
      // nanoseconds.
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
      auto when = textproc::parse_date(*v, {ns / 1000000000, ns % 1000000000});
      if (!when) {
        err_ = "I cannot figure out how to interpret " + curly(*v) + " as a date or time";
        return nullptr;
      }
      // Shares the NewerThan op with -newer, but its reference_time is filled now, so
      // read_reference_times leaves it alone.
      auto n = leaf(FindOp::NewerThan);
      n->arg = *v;
      n->reference_time = SystemTime(std::chrono::seconds(when->seconds) + std::chrono::nanoseconds(when->nanos));
      return n;
    }
    if (t == "-perm") {
      auto v = value(t);
      if (!v) return nullptr;
      auto n = leaf(FindOp::Perm);
      std::string m = *v;
      n->size_cmp = 0;  // 0: exactly, 1: all of the bits (-MODE), -1: any of them (/MODE)
      if (!m.empty() && (m[0] == '-' || m[0] == '/')) {
        n->size_cmp = m[0] == '-' ? 1 : -1;
        m = m.substr(1);
      }
      // The prefix is removed first, so "-perm /u+x" parses "u+x" and matches when any of those
      // bits is set.
      auto bits = parse_perm(m);
      if (!bits) {
        err_ = "invalid mode " + curly(m);
        return nullptr;
      }
      n->size = *bits;
      return n;
    }
    // Example "-mtime +1": size_cmp becomes 1 and age 1; "-mmin 5" leaves size_cmp 0 for an exact
    // comparison.
    if (t == "-mtime" || t == "-mmin") {
      auto v = value(t);
      if (!v) return nullptr;
      auto n = leaf(FindOp::Age);
      n->arg = t;
      std::string s = *v;
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        n->size_cmp = s[0] == '+' ? 1 : -1;
        s = s.substr(1);
      }
      char* end = nullptr;
      // A value that does not start with a digit becomes -1 and is rejected; strtod also allows
      // fractions such as "1.5", but anything after the number fails the end check.
      n->age = s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) ? -1 : std::strtod(s.c_str(), &end);
      if (n->age < 0 || !end || *end) {
        err_ = "invalid argument `" + *v + "' to `" + t + "'";
        return nullptr;
      }
      // Every -mtime and -mmin is measured from the moment its predicate was parsed, not from when
      // each entry is visited.
      n->reference_time =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      return n;
    }
    if (t == "-type") {
      auto v = value(t);
      if (!v) return nullptr;
      // one type letter, or several separated by commas (-type f,d)
      std::string types;
      // Letters sit at even positions and commas at odd ones. For "f,d": i=0 reads f and checks
      // the comma at 1, i=2 reads d, giving "fd". For "f," the trailing-comma check fires at i=0
      // because index 1 is the last one.
      for (size_t i = 0; i < v->size(); i += 2) {
        char c = (*v)[i];
        if (std::string_view("fdlp").find(c) == std::string_view::npos) {
          err_ = "Unknown argument to -type: " + std::string(1, c);
          return nullptr;
        }
        if (types.find(c) != std::string::npos) {
          err_ = std::string("Duplicate file type '") + c + "' in the argument list to -type.";
          return nullptr;
        }
        types += c;
        if (i + 1 < v->size() && (*v)[i + 1] != ',') {
          err_ = "Must separate multiple arguments to -type using: ','";
          return nullptr;
        }
        if (i + 1 == v->size() - 1) {
          err_ = "Last file type in list argument to -type is missing, i.e., list is ending on: ','";
          return nullptr;
        }
      }
      // Reached only for an empty argument, because the loop never runs.
      if (types.empty()) {
        err_ = "Unknown argument to -type: ";
        return nullptr;
      }
      auto n = leaf(FindOp::Type);
      n->type = types[0];
      n->arg = types;
      return n;
    }
    // Sets the limit for the whole walk wherever it appears in the expression, and counts as true.
    if (t == "-maxdepth" || t == "-mindepth") {
      auto v = value(t);
      if (!v) return nullptr;
      auto n = textproc::parse_integer(*v);
      if (!n || *n < 0) {
        err_ = "Expected a positive decimal integer argument to " + t + ", but got `" + *v + "'";
        return nullptr;
      }
      (t == "-maxdepth" ? st_.maxdepth : st_.mindepth) = *n;
      return leaf(FindOp::True);
    }
    // Example "+2k": size_cmp 1, unit 1024, size 2; with no suffix the unit is 512-byte blocks.
    if (t == "-size") {
      auto v = value(t);
      if (!v) return nullptr;
      auto n = leaf(FindOp::Size);
      std::string s = *v;
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        n->size_cmp = s[0] == '+' ? 1 : -1;
        s = s.substr(1);
      }
      long long unit = 512;
      if (!s.empty() && std::string_view("ckMGbw").find(s.back()) != std::string_view::npos) {
        char u = s.back();
        s.pop_back();
        // 'b' is the only letter left, so it maps to 512.
        unit = u == 'c' ? 1 : u == 'k' ? 1024 : u == 'M' ? 1 << 20 : u == 'G' ? 1 << 30 : u == 'w' ? 2 : 512;
      }
      auto num = textproc::parse_integer(s);
      if (!num) {
        err_ = "invalid -size argument `" + *v + "'";
        return nullptr;
      }
      n->size = *num;
      // The unit is carried as text in arg and turned back into a number by evaluate.
      n->arg = std::to_string(unit);
      return n;
    }
    if (t == "-depth") {
      st_.depth_first = true;
      return leaf(FindOp::True);
    }
    if (t == "-print") {
      st_.has_action = true;
      return leaf(FindOp::Print);
    }
    if (t == "-print0") {
      st_.has_action = true;
      return leaf(FindOp::Print0);
    }
    if (t == "-printf") {
      st_.has_action = true;
      return with_arg(FindOp::Printf);
    }
    // Also forces depth-first order, so a directory's contents are visited and removed before the
    // directory itself.
    if (t == "-delete") {
      st_.has_action = true;
      st_.depth_first = true;
      return leaf(FindOp::Delete);
    }
    if (t == "-empty") return leaf(FindOp::Empty);
    if (t == "-prune") return leaf(FindOp::Prune);
    if (t == "-quit") return leaf(FindOp::Quit);
    if (t == "-true") return leaf(FindOp::True);
    if (t == "-false") return leaf(FindOp::False);
    // Both spellings build the same node; the command runs without any prompt.
    if (t == "-exec" || t == "-ok") {
      auto n = leaf(FindOp::Exec);
      // The command runs up to ";" or up to a "+" that directly follows a "{}" argument; any other
      // "+" is an ordinary argument.
      while (pos_ < toks_.size() && toks_[pos_] != ";" &&
             !(toks_[pos_] == "+" && !n->command.empty() && n->command.back() == "{}"))
        n->command.push_back(toks_[pos_++]);
      // Fails when the tokens run out before a terminator or when no command word was given.
      if (pos_ >= toks_.size() || n->command.empty()) {
        err_ = "missing argument to `" + t + "'";
        return nullptr;
      }
      // In the batched form the final "{}" is dropped, because the collected paths are appended
      // after the remaining words.
      if (toks_[pos_] == "+") {
        n->op = FindOp::ExecPlus;
        n->command.pop_back();
        st_.exec_plus.push_back(n);
      }
      // Consumes the ";" or "+" terminator.
      ++pos_;
      st_.has_action = true;
      return n;
    }
    // A dash-word that is not a predicate is reported as unknown; anything else is taken to be a
    // misplaced path.
    err_ = (t.size() > 1 && t[0] == '-') ? "unknown predicate `" + t + "'"
                                         : "paths must precede expression: `" + t + "'";
    return nullptr;
  }

  const std::vector<std::string>& toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  FindState& st_;
  std::string& err_;
};

// Every "{}" anywhere in the argument is replaced: "x{}y{}" with path "a" gives "xaya".
std::string replace_braces(const std::string& arg, const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = arg.find("{}", pos);
    if (at == std::string::npos) {
      out.append(arg, pos, std::string::npos);
      return out;
    }
    out.append(arg, pos, at - pos);
    out += path;
    pos = at + 2;
  }
}

std::string replace_braces_all(const std::string& arg, const std::string& token,
                               const std::string& value) {
  // find with an empty token would match at the same position forever, so an empty token leaves
  // the argument unchanged.
  if (token.empty()) return arg;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = arg.find(token, pos);
    if (at == std::string::npos) {
      out.append(arg, pos, std::string::npos);
      return out;
    }
    out.append(arg, pos, at - pos);
    out += value;
    pos = at + token.size();
  }
}

// One entry of the walk, passed to evaluate, which may set prune on it; walk reads that flag
// before descending.
struct Visit {
  // Built from the starting point as the user wrote it plus the names below it; this is what tests
  // match and actions print.
  std::string shown;  // as printed
  // The resolved path, used for every file-system call.
  std::string path;   // absolute
  Metadata md;
  long long depth;
  std::string start;  // the starting point it was found under
  bool prune = false;
  // Lets walk skip canonicalizing a directory again after the loop check already did.
  std::string real;  // -L: the path with its links followed, when the walk found it already
};

// The -newer references' times, read once before the walk (GNU find fails at once on a
// missing one). Returns false after reporting.
asio::awaitable<bool> read_reference_times(CommandContext& ctx, const FindExpr& e) {
  // Walks the whole tree and stops at the first reference that cannot be read.
  if (!e) co_return true;
  // Nodes that already carry a time, from -newermt, are skipped.
  if (e->op == FindOp::NewerThan && !e->reference_time) {
    // The reference is statted with links followed, so a link given as reference contributes its
    // target's modification time.
    auto ref = co_await stat_follow(ctx, ctx.resolve(e->arg));
    if (!ref) {
      complain(ctx, curly(e->arg) + ": " + io_error_text(ref.error()));
      co_return false;
    }
    e->reference_time = ref->modified;
  }
  if (!co_await read_reference_times(ctx, e->left)) co_return false;
  co_return co_await read_reference_times(ctx, e->right);
}

// And and Or short-circuit, which is what decides whether an action runs: in "-name x -print" the
// print runs only when the name test is true.
asio::awaitable<bool> evaluate(CommandContext& ctx, FindState& st, const FindExpr& e, Visit& v) {
  switch (e->op) {
    case FindOp::And:
      if (!co_await evaluate(ctx, st, e->left, v)) co_return false;
      co_return co_await evaluate(ctx, st, e->right, v);
    case FindOp::Or:
      if (co_await evaluate(ctx, st, e->left, v)) co_return true;
      co_return co_await evaluate(ctx, st, e->right, v);
    case FindOp::Not: co_return !co_await evaluate(ctx, st, e->left, v);
    case FindOp::True: co_return true;
    case FindOp::False: co_return false;
    case FindOp::Name:
    case FindOp::IName: {
      // Only the last component of the shown path is matched, so "-name '*.c'" matches "src/a.c".
      std::string base = base_name(v.shown);
      co_return fnmatch(e->arg.c_str(), base.c_str(), e->op == FindOp::IName ? FNM_CASEFOLD : 0) == 0;
    }
    case FindOp::Path:
    case FindOp::IPath:
      // Matches the whole shown path; without FNM_PATHNAME, '*' also matches '/' characters.
      co_return fnmatch(e->arg.c_str(), v.shown.c_str(), e->op == FindOp::IPath ? FNM_CASEFOLD : 0) == 0;
    case FindOp::Regex: {
      // The whole path must match: the leftmost-longest match must span it.
      textproc::StopCheck stop(ctx.should_stop);
      textproc::Match m;
      co_return e->re->search(v.shown, 0, m, false, &stop) && m.begin == 0 && m.end == v.shown.size();
    }
    case FindOp::Type:
      // True when the entry is any one of the listed types; 'p' is the only letter left, so it
      // means a FIFO.
      for (char t : e->arg) {
        bool hit = t == 'f' ? v.md.is_file()
                   : t == 'd' ? v.md.is_dir()
                   : t == 'l' ? v.md.is_symlink()
                              : v.md.type == FileType::Fifo;
        if (hit) co_return true;
      }
      co_return false;
    case FindOp::Size: {
      long long unit = std::stoll(e->arg);
      // Sizes round up to whole units: a 1500-byte file is (1500+1023)/1024 = 2 units of 'k', so
      // "-size 2k" matches it and "-size +2k" does not.
      long long units = (static_cast<long long>(v.md.size) + unit - 1) / unit;
      co_return e->size_cmp > 0 ? units > e->size : e->size_cmp < 0 ? units < e->size : units == e->size;
    }
    case FindOp::Age: {
      // -mtime counts whole days back from the start (0: the last 24 hours, +1: two days or
      // more); -mmin counts minutes up to and including N (N: more than N-1, at most N)
      double age = std::chrono::duration<double>(*e->reference_time - v.md.modified).count();
      if (e->arg == "-mtime") {
        double d = e->age * 86400;
        // For N=1: exact matches 86400 <= age < 172800, "+1" needs age >= 172800, "-1" needs age <
        // 86400.
        co_return e->size_cmp > 0 ? age >= d + 86400 : e->size_cmp < 0 ? age < d : age >= d && age < d + 86400;
      }
      double m = e->age * 60;
      // For N=5: exact matches 240 < age <= 300, "+5" needs age > 300, "-5" needs age < 300.
      co_return e->size_cmp > 0 ? age > m : e->size_cmp < 0 ? age < m : age > m - 60 && age <= m;
    }
    case FindOp::Perm: {
      // Only the permission and special bits are compared; the type bits are masked off.
      long long mode = v.md.mode & 07777;
      co_return e->size_cmp > 0 ? (mode & e->size) == e->size
                : e->size_cmp < 0 ? (e->size == 0 || (mode & e->size) != 0)
                                  : mode == e->size;
    }
    case FindOp::Executable:
      // True when any execute bit is set in the mode; the caller's own access is not checked.
      co_return (v.md.mode & 0111) != 0;
    case FindOp::NewerThan:
      // Strictly newer: a file with exactly the reference time does not match.
      co_return e->reference_time && v.md.modified > *e->reference_time;
    case FindOp::Printf: {
      PrintfFile f{v.shown, v.start, v.md, v.depth, {}, 0};
      // The link target and its type are read only when the format asks for them and the entry is
      // a link.
      if (printf_needs_link(e->arg) && v.md.is_symlink()) {
        if (auto t = co_await ctx.fs.read_link(v.path)) f.link = *t;
        auto followed = co_await stat_follow(ctx, v.path);
        // A target that does not exist gives 'N'; any other failure to follow the link gives 'L'.
        f.followed_type = !followed ? (followed.error().io.kind == IoErrorKind::NotFound ? 'N' : 'L')
                          : followed->is_dir() ? 'd' : followed->is_symlink() ? 'l' : 'f';
      }
      std::string warnings;
      bool failed = false;
      // The callback lets the formatter check whether the output may grow by the given number of
      // bytes.
      std::string text = format_printf(e->arg, f, warnings, failed,
                                       [&ctx](std::uint64_t bytes) { return ctx.can_hold_output(bytes); });
      // A failed format marks find's exit status but still prints what was produced and counts as
      // true.
      if (failed) st.error = true;
      std::size_t pos = 0;
      // The warnings arrive as lines; st.warned makes each distinct line appear only once per run.
      while (pos < warnings.size()) {
        std::size_t nl = warnings.find('\n', pos);
        std::string w = warnings.substr(pos, nl - pos);
        if (st.warned.insert(w).second) complain(ctx, w);
        pos = nl + 1;
      }
      ctx.print(text);
      co_return true;
    }
    case FindOp::Empty: {
      // A regular file is empty at size 0 and a directory when it has no entries; an unreadable
      // directory and every other type are not empty.
      if (v.md.is_file()) co_return v.md.size == 0;
      if (!v.md.is_dir()) co_return false;
      auto entries = co_await ctx.fs.read_dir(v.path);
      co_return entries && entries->empty();
    }
    // walk reads this flag before descending; in depth-first order the descent has already
    // happened when this runs, so it does not stop it.
    case FindOp::Prune: v.prune = true; co_return true;
    // Checked by walk before each entry and by find between starting points, so the walk winds
    // down without visiting anything more.
    case FindOp::Quit: st.quit = true; co_return true;
    case FindOp::Print: ctx.print(v.shown + "\n"); co_return true;
    // Terminated by a NUL byte instead of a newline.
    case FindOp::Print0: ctx.print(v.shown + std::string(1, '\0')); co_return true;
    case FindOp::Delete: {
      // The second argument says whether a directory is being removed; a failure sets the error
      // status and makes the action false.
      auto r = co_await ctx.fs.remove(v.path, v.md.is_dir());
      if (!r) {
        complain(ctx, "cannot delete " + curly(v.shown) + ": " + io_error_text(r.error()));
        st.error = true;
        co_return false;
      }
      co_return true;
    }
    case FindOp::Exec: {
      std::vector<std::string> argv;
      for (const auto& a : e->command) argv.push_back(replace_braces(a, v.shown));
      // Runs with empty input and find's own output and error; the action is true only for exit
      // status 0.
      int status = co_await ctx.run(argv, "", ctx.out, ctx.err);
      co_return status == 0;
    }
    case FindOp::ExecPlus:
      // Collects the path and is always true; find runs the whole batch once after the walk.
      e->batch.push_back(v.shown);
      co_return true;
  }
  co_return false;
}

// Takes the Visit by value so prune, real and the metadata can change without touching the
// caller's copy.
asio::awaitable<void> walk(CommandContext& ctx, FindState& st, const FindExpr& expr, Visit v) {
  // Callers pass a named Visit: GCC 12 mishandles braced temporaries in co_await arguments.
  if (ctx.should_stop() || st.quit) co_return;
  // mindepth only suppresses evaluation; the walk still descends through shallower directories.
  bool in_range = v.depth >= st.mindepth;
  bool result = false;
  if (!st.depth_first && in_range) {
    result = co_await evaluate(ctx, st, expr, v);
    // With no action in the expression, a true result prints the entry.
    if (result && !st.has_action) ctx.print(v.shown + "\n");
  }
  // maxdepth 1 lets the start (depth 0) be read but not its children (depth 1); maxdepth 0 tests
  // only the starting point.
  if (v.md.is_dir() && !v.prune && (st.maxdepth < 0 || v.depth < st.maxdepth)) {
    const bool follow = st.follow == 'L';
    if (follow) {
      // Only the root or a directory reached without the loop check lacks a real path; if
      // canonicalizing fails, the absolute path stands in.
      if (v.real.empty()) {
        auto real = co_await canonicalize(ctx, v.path, /*must_exist=*/true);
        v.real = real ? std::move(*real) : v.path;
      }
      st.walking.emplace_back(v.real, v.shown);
    }
    // A directory that cannot be read is reported and marks the error, but its own depth-first
    // evaluation below still happens.
    auto entries = co_await ctx.fs.read_dir(v.path);
    if (!entries) {
      complain(ctx, curly(v.shown) + ": " + io_error_text(entries.error()));
      st.error = true;
    } else {
      for (auto& e : *entries) {
        if (st.quit) break;
        Visit child{join_path(v.shown, e.name), join_path(v.path, e.name), e.metadata, v.depth + 1, v.start};
        // With -L a link takes on its target's metadata, so -type and the descent see what it
        // leads to.
        if (follow && child.md.is_symlink()) {
          // a link that leads nowhere stays a link
          if (auto led = co_await stat_follow(ctx, child.path)) child.md = *led;
        }
        if (follow && child.md.is_dir()) {
          auto real = co_await canonicalize(ctx, child.path, /*must_exist=*/true);
          // A directory whose real path matches one already on the stack is an ancestor of itself;
          // it is reported and skipped instead of being walked.
          auto again = std::find_if(st.walking.begin(), st.walking.end(),
                                    [&](const auto& w) { return real && w.first == *real; });
          if (real) child.real = std::move(*real);
          if (again != st.walking.end()) {
            complain(ctx, "File system loop detected; " + curly(child.shown) + " is part of the same file system loop as " +
                              curly(again->second) + ".");
            st.error = true;
            continue;
          }
        }
        co_await walk(ctx, st, expr, child);
      }
    }
    // Pops this directory's entry, pushed before its children were read.
    if (follow) st.walking.pop_back();
  }
  // Children first, then this entry; skipped once -quit has fired.
  if (st.depth_first && in_range && !st.quit) {
    result = co_await evaluate(ctx, st, expr, v);
    if (result && !st.has_action) ctx.print(v.shown + "\n");
  }
}

}  // namespace

// Parses leading options and starting points, parses the expression, reads -newer references,
// walks each start in order, and finally runs the -exec + batches.
asio::awaitable<int> find(CommandContext& ctx) {
  std::vector<std::string> starts, expr_tokens;
  FindState st;
  size_t k = 1;
  for (; k < ctx.args.size(); ++k) {
    const std::string& a = ctx.args[k];
    // -H, -L and -P may appear among the starting points; the last one given wins.
    if (a == "-H" || a == "-L" || a == "-P") {
      st.follow = a[1];
      continue;
    }
    // The first dash-word (a lone "-" is a path), "!" or "(" begins the expression.
    if ((!a.empty() && a[0] == '-' && a.size() > 1) || a == "!" || a == "(") break;
    starts.push_back(a);
  }
  // The min clamps k when the arguments ran out, though k never exceeds their count.
  expr_tokens.assign(ctx.args.begin() + static_cast<std::ptrdiff_t>(std::min(k, ctx.args.size())), ctx.args.end());
  // No starting point means the current directory.
  if (starts.empty()) starts.push_back(".");
  std::string error;
  // The expression is evaluated recursively; keep it to a size no real command line reaches.
  if (expr_tokens.size() > 10000) {
    complain(ctx, "expression too long");
    co_return 1;
  }
  FindParser parser(expr_tokens, st, error);
  auto expr = parser.parse();
  if (!expr) {
    complain(ctx, error);
    co_return 1;
  }
  // A missing -newer reference fails the whole command before anything is visited.
  if (!co_await read_reference_times(ctx, expr)) co_return 1;
  for (const auto& s : starts) {
    if (st.quit) break;
    std::string path = ctx.resolve(s);
    auto md = co_await ctx.fs.stat(path);
    // Both -H and -L follow a link given as starting point.
    if (md && md->is_symlink() && st.follow != 'P') {
      if (auto led = co_await stat_follow(ctx, path)) md = led;  // a link that leads nowhere stays one
    }
    if (!md) {
      complain(ctx, curly(s) + ": " + io_error_text(md.error()));
      st.error = true;
      continue;
    }
    // Starts at depth 0 and is shown exactly as typed.
    Visit root{s, path, *md, 0, s};
    co_await walk(ctx, st, expr, root);
  }
  // Each batch runs once with every collected path appended; a non-zero status makes find exit 1.
  for (const auto& e : st.exec_plus) {
    if (e->batch.empty()) continue;
    std::vector<std::string> argv = e->command;
    argv.insert(argv.end(), e->batch.begin(), e->batch.end());
    int status = co_await ctx.run(argv, "", ctx.out, ctx.err);
    if (status != 0) st.error = true;
  }
  co_return st.error ? 1 : 0;
}

// -------------------------------------------------------------------------------------- xargs

namespace {

// Splits xargs input into items: blanks and newlines separate; quotes and backslash escape.
std::optional<std::vector<std::string>> xargs_items(std::string_view in, std::string& error) {
  // Example: a"b c"d e gives "ab cd" and "e"; quoted text joins the item around it, and "" alone
  // makes an empty item.
  std::vector<std::string> items;
  std::string cur;
  bool have = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\'' || c == '"') {
      // The closing quote must come before the next newline, otherwise the quote counts as
      // unmatched.
      size_t close = in.find(c, i + 1);
      size_t nl = in.find('\n', i + 1);
      if (close == std::string_view::npos || (nl != std::string_view::npos && nl < close)) {
        error = std::string("unmatched ") + (c == '\'' ? "single" : "double") +
                " quote; by default quotes are special to xargs unless you use the -0 option";
        return std::nullopt;
      }
      cur.append(in.substr(i + 1, close - i - 1));
      have = true;
      i = close;
      continue;
    }
    // A backslash makes the next character literal, blanks and quotes included.
    if (c == '\\' && i + 1 < in.size()) {
      cur += in[++i];
      have = true;
      continue;
    }
    // Runs of blanks produce no empty items, because have stays false until a character is added.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) items.push_back(std::move(cur));
      cur.clear();
      have = false;
      continue;
    }
    cur += c;
    have = true;
  }
  if (have) items.push_back(std::move(cur));
  return items;
}

}  // namespace

asio::awaitable<int> xargs(CommandContext& ctx) {
  // The first field is the option id that the loop below tests, and the last field marks options
  // that take a value.
  static const textproc::OptSpec specs[] = {
      {'n', 'n', "max-args", true}, {'I', 'I', "", true}, {'i', 0, "replace", true},
      {'0', '0', "null"}, {'d', 'd', "delimiter", true}, {'r', 'r', "no-run-if-empty"},
      {'t', 't', "verbose"}, {'L', 'L', "max-lines", true}, {'P', 'P', "max-procs", true},
      {'s', 's', "max-chars", true}, {'x', 'x', "exit"}, {'E', 'E', "", true},
      {'a', 'a', "arg-file", true}};
  textproc::ParseMode mode;
  // Everything from the command name on is left as operands, so the command's own options are not
  // parsed here.
  mode.stop_at_first_operand = true;
  // -i[STR] and --replace[=STR] take an optional attached value: made explicit before parsing
  std::vector<std::string> saved = ctx.args;
  for (size_t k = 1; k < ctx.args.size(); ++k) {
    std::string& a = ctx.args[k];
    if (a == "--" || a.empty() || a[0] != '-') break;
    if (a == "-i" || a == "--replace") a = "--replace={}";
    else if (a.rfind("-i", 0) == 0) a = "--replace=" + a.substr(2);
  }
  auto args = parse_or_complain(ctx, specs, mode);
  ctx.args = saved;
  if (!args) co_return 1;
  std::vector<std::string> command = args->operands;
  // No command runs echo with the items.
  if (command.empty()) command.push_back("echo");
  // -n N items, -L N lines per command, or -I one line per command: the later option wins, with
  // GNU's warning (a later -n 1 leaves -I as it is, silently)
  std::optional<std::string> replace;
  long long max_args = 0, max_lines = 0;
  // Options are handled in the order given, so of -n, -L and -I the last one wins, with a warning
  // for each earlier setting it overrides.
  for (const auto& o : args->opts) {
    if (o.id == 'I' || o.id == 'i') {
      if (max_args)
        complain(ctx, "warning: options --max-args and --replace/-I/-i are mutually exclusive, ignoring previous "
                      "--max-args value");
      if (max_lines)
        complain(ctx, "warning: options --max-lines and --replace/-I/-i are mutually exclusive, ignoring previous "
                      "--max-lines value");
      max_args = max_lines = 0;
      // A bare -i means "{}"; otherwise the given text is the string to replace.
      replace = o.id == 'i' && o.value.empty() ? std::string("{}") : o.value;
      continue;
    }
    if (o.id != 'n' && o.id != 'L') continue;
    auto v = textproc::parse_integer(o.value);
    // -n and -L need a count of at least 1; anything else is a usage error.
    if (!v || *v < 1) {
      usage_error(ctx, "value " + o.value + " for -" + std::string(1, static_cast<char>(o.id)) +
                           " option should be >= 1");
      co_return 1;
    }
    if (replace) {
      // "-n 1" after -I is ignored with no warning, and the replace string stays.
      if (o.id == 'n' && *v == 1) continue;
      complain(ctx, o.id == 'n' ? "warning: options --replace and --max-args/-n are mutually exclusive, ignoring "
                                  "previous --replace value"
                                : "warning: options --replace and -L are mutually exclusive, ignoring previous "
                                  "--replace value");
      replace.reset();
    }
    if (o.id == 'n' && max_lines)
      complain(ctx, "warning: options --max-lines and --max-args/-n are mutually exclusive, ignoring previous "
                    "--max-lines value");
    if (o.id == 'L' && max_args)
      complain(ctx, "warning: options --max-args and -L are mutually exclusive, ignoring previous --max-args value");
    (o.id == 'n' ? max_args : max_lines) = *v;
    (o.id == 'n' ? max_lines : max_args) = 0;
  }
  std::vector<std::string> items;
  std::vector<std::vector<std::string>> line_groups;  // -L: the items of each command
  std::string_view in = ctx.input;
  // Owns the bytes read from -a; in views them, so this must outlive every use of in.
  SharedBytes arg_file;
  if (auto file = args->last('a')) {
    auto c = co_await read_operand(ctx, *file);
    if (!c) {
      complain(ctx, "Cannot open input file " + curly(*file) + ": " + io_error_text(c.error()));
      co_return 1;
    }
    arg_file = std::move(*c);
    in = arg_file.view();
  }
  std::optional<char> delim;
  // -d overrides -0: the escapes \n, \t and \0 are recognised, otherwise only the first character
  // is used; an empty -d changes nothing.
  if (args->has('0')) delim = '\0';
  if (auto d = args->last('d')) {
    std::string v = *d;
    if (v == "\\n") delim = '\n';
    else if (v == "\\t") delim = '\t';
    else if (v == "\\0") delim = '\0';
    else if (!v.empty()) delim = v[0];
  }
  // -I with no delimiter splits the input into lines.
  if (replace && !delim) delim = '\n';
  // With a delimiter, quotes and backslashes are ordinary characters. "a\n\nb" gives "a", "" and
  // "b" (without -I), while a final delimiter adds no empty item.
  if (delim) {
    size_t pos = 0;
    while (pos < in.size()) {
      size_t e = in.find(*delim, pos);
      std::string item(in.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
      if (replace) {
        // -I trims leading blanks and ignores empty lines.
        size_t s = item.find_first_not_of(" \t");
        item = s == std::string::npos ? "" : item.substr(s);
        if (!item.empty()) items.push_back(item);
      } else if (!(e == std::string_view::npos && item.empty())) {
        items.push_back(item);
      }
      if (e == std::string_view::npos) break;
      pos = e + 1;
    }
  } else if (max_lines > 0) {
    // -L: the items of N non-blank lines per command; a line ending in a blank goes on into
    // the next one
    std::vector<std::string> line_items;
    long long lines_taken = 0;
    std::size_t pos = 0;
    while (pos < in.size()) {
      std::size_t e = in.find('\n', pos);
      std::string_view line = in.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
      pos = e == std::string_view::npos ? in.size() : e + 1;
      std::string error;
      auto parsed = xargs_items(line, error);
      if (!parsed) {
        complain(ctx, error);
        co_return 1;
      }
      line_items.insert(line_items.end(), parsed->begin(), parsed->end());
      // A line ending in a blank does not count toward N; its items join the next line's.
      const bool continued = !line.empty() && (line.back() == ' ' || line.back() == '\t');
      if (parsed->empty() || continued) continue;
      if (++lines_taken == max_lines) {
        line_groups.push_back(std::move(line_items));
        line_items.clear();
        lines_taken = 0;
      }
    }
    if (!line_items.empty()) line_groups.push_back(std::move(line_items));
    // items is filled too, so the empty-input check below sees whether anything was read.
    for (const auto& g : line_groups) items.insert(items.end(), g.begin(), g.end());
  } else {
    // With no delimiter and no -L, the whole input is split by blanks, quotes and backslashes.
    std::string error;
    auto parsed = xargs_items(in, error);
    if (!parsed) {
      complain(ctx, error);
      co_return 1;
    }
    items = std::move(*parsed);
  }
  // The first item equal to the -E string and every item after it are dropped.
  if (auto eof = args->last('E')) {
    auto it = std::find(items.begin(), items.end(), *eof);
    items.erase(it, items.end());
  }
  int worst = 0;
  // The command is run as GNU xargs runs a program: one that is not there is reported as the
  // system would (`xargs: NAME: No such file or directory`, 127; a file that cannot be run,
  // 126), not by the shell's "command not found". Looked up before the first run.
  std::optional<int> unrunnable;
  // The lookup result is cached in unrunnable, so only the first call probes the command.
  auto run_one = [&](std::vector<std::string> argv) -> asio::awaitable<int> {
    if (!unrunnable) {
      const std::string& name = argv[0];
      if (name.find('/') != std::string::npos) {
        auto md = co_await ctx.fs.stat(ctx.resolve(name));
        // A name with a slash is statted: if it is missing the result is 127; if it is a directory
        // or has no execute bit, 126.
        unrunnable = !md ? 127 : (md->is_dir() || (md->mode & 0111) == 0) ? 126 : 0;
      } else {
        Discard quiet;
        std::vector<std::string> probe{"command", "-v", name};
        // "command -v" run with its output thrown away; a non-zero status means the name cannot be
        // found.
        const int found = co_await ctx.run(std::move(probe), "", quiet, quiet);
        unrunnable = found == 0 ? 0 : 127;
      }
    }
    if (*unrunnable) {
      complain(ctx, argv[0] + (*unrunnable == 127 ? ": No such file or directory" : ": Permission denied"));
      co_return *unrunnable;
    }
    // -t writes the command line to standard error before running it.
    if (args->has('t')) {
      std::string line;
      for (size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + argv[i];
      ctx.eprint(line + "\n");
    }
    int status = co_await ctx.run(argv, "", ctx.out, ctx.err);
    co_return status;
  };
  // Returns whether to keep going: 126 or 127 stop with that status, 255 stops with 124, and any
  // other failure keeps going but makes the final status 123.
  auto account = [&](int status) -> bool {
    if (status == 127 || status == 126) {
      worst = status;
      return false;
    }
    if (status == 255) {
      complain(ctx, command[0] + ": exited with status 255; aborting");
      worst = 124;
      return false;
    }
    if (status != 0) worst = std::max(worst, 123);
    return true;
  };
  // -I runs the command once per item, replacing every occurrence of the replace string in every
  // word.
  if (replace) {
    for (const auto& item : items) {
      if (ctx.should_stop()) co_return 1;
      std::vector<std::string> argv;
      for (const auto& a : command) argv.push_back(replace_braces_all(a, *replace, item));
      if (!account(co_await run_one(argv))) co_return worst;
    }
    co_return worst;
  }
  // With no items the command still runs once without extra arguments, unless -r was given.
  if (items.empty()) {
    if (args->has('r')) co_return 0;
    co_return account(co_await run_one(command)) ? worst : worst;
  }
  // -L without a delimiter runs one command per group of lines built above.
  if (max_lines > 0 && !delim) {
    for (const auto& g : line_groups) {
      if (ctx.should_stop()) co_return 1;
      std::vector<std::string> argv = command;
      argv.insert(argv.end(), g.begin(), g.end());
      if (!account(co_await run_one(argv))) co_return worst;
    }
    co_return worst;
  }
  // Example: 5 items with -n 2 give runs with 2, 2 and 1 items; with a delimiter, -L counts items;
  // with neither, all items go to one run.
  size_t per = max_args > 0 ? static_cast<size_t>(max_args) : max_lines > 0 ? static_cast<size_t>(max_lines)
                                                                          : items.size();
  for (size_t i = 0; i < items.size(); i += per) {
    // An interrupted run returns 1, whatever the earlier statuses were.
    if (ctx.should_stop()) co_return 1;
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), items.begin() + static_cast<std::ptrdiff_t>(i),
                items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + per)));
    if (!account(co_await run_one(argv))) co_return worst;
  }
  co_return worst;
}

}  // namespace kivo::shell::commands
