// The test / [ builtin.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "shell/exec/shell_state.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

using Args = std::vector<std::string>;

// ---------- test ----------

namespace {

// Holds the words after the command name in `a`, with `pos` as the parser's cursor. `run` settles
// up to four words by their count. Longer lists go through `expr_or`, `expr_and`, `expr_not` and
// `primary`, each consuming words by advancing `pos`.
struct TestEval {
  Shell& sh;
  Io& io;
  std::vector<std::string> a;
  std::size_t pos = 0;
  // Any step that meets a malformed expression sets this. The last message written wins, and
  // `b_test` reports it with status 2.
  bool error = false;
  std::string error_msg;

  bool is_unary(const std::string& s) {
    static const char* ops[] = {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-p", "-r", "-s", "-t", "-u",
                                "-w", "-x", "-z", "-n", "-L", "-O", "-G", "-S", "-N", "-v", "-o", "-R"};
    for (auto* o : ops)
      if (s == o) return true;
    return false;
  }
  bool is_binary(const std::string& s) {
    static const char* ops[] = {"=", "==", "!=", "<", ">", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef", "=~"};
    for (auto* o : ops)
      if (s == o) return true;
    return false;
  }

  // Tests that need no file are answered first from the operand or the shell's own variables and
  // options. `-t` is always false.
  asio::awaitable<bool> unary(const std::string& op, const std::string& v) {
    if (op == "-z") co_return v.empty();
    if (op == "-n") co_return !v.empty();
    if (op == "-t") co_return false;
    if (op == "-v") co_return sh.var_is_set(v, io);
    if (op == "-o") co_return sh.set_option_value(v);
    if (op == "-R") {
      const Var* var = sh.find_var(v);
      co_return var && var->nameref;
    }
    // An empty operand names no file, so every file test below is false for it.
    if (v.empty()) co_return false;
    std::string path = resolve_path(sh.st.cwd, v);
    // `-h` and `-L` stat the path itself, so a symlink is seen as one instead of being followed.
    if (op == "-h" || op == "-L") {
      auto m = co_await sh.fs->stat(path);
      co_return m && m->is_symlink();
    }
    // other file tests follow symbolic links
    std::optional<Metadata> meta;
    // Follows at most 40 links. A dangling link, an unreadable link or a loop longer than that
    // leaves `meta` empty, and the test is false.
    for (int hop = 0; hop < 40; ++hop) {
      auto m = co_await sh.fs->stat(path);
      if (!m) break;
      if (!m->is_symlink()) {
        meta = *m;
        break;
      }
      auto t = co_await sh.fs->read_link(path);
      if (!t) break;
      // A relative target resolves against the link's directory: link `/a/b` with target `c` gives
      // `/a/c`, and a link at `/x` has parent "" so it uses "/".
      std::string parent = path.substr(0, path.rfind('/'));
      path = resolve_path(parent.empty() ? "/" : parent, *t);
    }
    if (!meta) co_return false;
    if (op == "-e" || op == "-a") co_return true;
    if (op == "-f") co_return meta->is_file();
    if (op == "-d") co_return meta->is_dir();
    if (op == "-s") co_return meta->size > 0;
    // Each permission test is true when any of the owner, group or other bits is set: mode 0400
    // passes `-r` and fails `-w`.
    if (op == "-r") co_return (meta->mode & 0444) != 0;
    if (op == "-w") co_return (meta->mode & 0222) != 0;
    if (op == "-x") co_return (meta->mode & 0111) != 0;
    if (op == "-p") co_return meta->type == FileType::Fifo;
    if (op == "-c") co_return meta->type == FileType::CharDevice;
    if (op == "-O" || op == "-G" || op == "-N") co_return true;
    // `-b`, `-g`, `-k`, `-u` and `-S` end here and are false.
    co_return false;
  }

  asio::awaitable<bool> binary(const std::string& l, const std::string& op, const std::string& r) {
    // Strings compare exactly, with no pattern matching. `<` and `>` use byte order.
    if (op == "=" || op == "==") co_return l == r;
    if (op == "!=") co_return l != r;
    if (op == "<") co_return l < r;
    if (op == ">") co_return l > r;
    // the file operators follow symbolic links, as stat(2) does
    if (op == "-nt" || op == "-ot") {
      auto a = co_await sh.fs->stat(co_await sh.physical_path(resolve_path(sh.st.cwd, l)));
      auto b = co_await sh.fs->stat(co_await sh.physical_path(resolve_path(sh.st.cwd, r)));
      // `-nt` is true when `l` exists and `r` does not, or when `l` is newer. `-ot` is the mirror
      // image.
      if (op == "-nt") co_return a && (!b || a->modified > b->modified);
      co_return b && (!a || a->modified < b->modified);
    }
    if (op == "-ef") {
      // the same file: both exist and lead to the same place
      std::string a = co_await sh.physical_path(resolve_path(sh.st.cwd, l));
      std::string b = co_await sh.physical_path(resolve_path(sh.st.cwd, r));
      // Physical paths make a symlink and its target the same file. Both must also exist.
      co_return a == b && (co_await sh.fs->stat(a)).has_value();
    }
    bool ok1 = false, ok2 = false;
    // The integer operators share this parse. The first operand that fails is named in the
    // message.
    std::int64_t x = parse_int_prefix(l, &ok1), y = parse_int_prefix(r, &ok2);
    if (!ok1 || !ok2) {
      error = true;
      error_msg = (!ok1 ? l : r) + ": integer expression expected";
      co_return false;
    }
    if (op == "-eq") co_return x == y;
    if (op == "-ne") co_return x != y;
    if (op == "-lt") co_return x < y;
    if (op == "-le") co_return x <= y;
    if (op == "-gt") co_return x > y;
    if (op == "-ge") co_return x >= y;
    error = true;
    error_msg = op + ": binary operator expected";
    co_return false;
  }

  // Number of words not yet consumed.
  std::size_t left() const { return a.size() - pos; }

  // `-o` binds loosest and `-a` tighter. Both sides are always evaluated, so a right-hand file
  // test still runs when the left already decides.
  asio::awaitable<bool> expr_or() {
    bool v = co_await expr_and();
    while (pos < a.size() && a[pos] == "-o") {
      ++pos;
      bool r = co_await expr_and();
      v = v || r;
    }
    co_return v;
  }
  asio::awaitable<bool> expr_and() {
    bool v = co_await expr_not();
    while (pos < a.size() && a[pos] == "-a") {
      ++pos;
      bool r = co_await expr_not();
      v = v && r;
    }
    co_return v;
  }
  asio::awaitable<bool> expr_not() {
    // `!` negates only when a word follows it. A final `!` falls through to `primary` as a
    // non-empty string, which is true.
    if (pos < a.size() && a[pos] == "!" && left() > 1) {
      ++pos;
      co_return !co_await expr_not();
    }
    co_return co_await primary();
  }
  asio::awaitable<bool> primary() {
    if (pos >= a.size()) {
      error = true;
      error_msg = "argument expected";
      co_return false;
    }
    if (a[pos] == "(" ) {
      // ( expr )
      ++pos;
      bool v = co_await expr_or();
      if (pos >= a.size() || a[pos] != ")") {
        error = true;
        error_msg = "`)' expected";
        co_return false;
      }
      ++pos;
      co_return v;
    }
    // Binary forms are tried before unary ones, so `-n = x` compares the strings "-n" and "x".
    if (left() >= 3 && is_binary(a[pos + 1])) {
      std::string l = a[pos], op = a[pos + 1], r = a[pos + 2];
      pos += 3;
      co_return co_await binary(l, op, r);
    }
    if (left() >= 2 && is_unary(a[pos]) ) {
      std::string op = a[pos], v = a[pos + 1];
      pos += 2;
      co_return co_await unary(op, v);
    }
    // Any other word is a string test: true when non-empty.
    co_return !a[pos++].empty();
  }

  asio::awaitable<bool> run() {
    std::size_t n = a.size();
    if (n == 0) co_return false;
    // One word is true when non-empty, even if it is `!` or `-n`.
    if (n == 1) co_return !a[0].empty();
    if (n == 2) {
      // `! x` negates the one-word test, so it is true when `x` is empty.
      if (a[0] == "!") co_return a[1].empty();
      if (is_unary(a[0])) co_return co_await unary(a[0], a[1]);
      error = true;
      error_msg = a[0] + ": unary operator expected";
      co_return false;
    }
    if (n == 3) {
      if (is_binary(a[1])) co_return co_await binary(a[0], a[1], a[2]);
      if (a[0] == "!") {
        // The remaining words are evaluated by a fresh evaluator, whose error is copied back.
        TestEval sub{sh, io, {a[1], a[2]}};
        bool v = co_await sub.run();
        error = sub.error;
        error_msg = sub.error_msg;
        co_return !v;
      }
      // `( x )` is the one-word test of `x`.
      if (a[0] == "(" && a[2] == ")") co_return !a[1].empty();
      if (a[1] == "-a") co_return !a[0].empty() && !a[2].empty();
      if (a[1] == "-o") co_return !a[0].empty() || !a[2].empty();
      error = true;
      error_msg = a[1] + ": binary operator expected";
      co_return false;
    }
    if (n == 4) {
      if (a[0] == "!") {
        TestEval sub{sh, io, {a[1], a[2], a[3]}};
        bool v = co_await sub.run();
        error = sub.error;
        error_msg = sub.error_msg;
        co_return !v;
      }
      if (a[0] == "(" && a[3] == ")") {
        TestEval sub{sh, io, {a[1], a[2]}};
        bool v = co_await sub.run();
        error = sub.error;
        error_msg = sub.error_msg;
        co_return v;
      }
    }
    // Five or more words, or four that fit no rule above, go to the parser. Words left after a
    // complete expression give "too many arguments" unless an error came first.
    bool v = co_await expr_or();
    if (pos < a.size() && !error) {
      error = true;
      error_msg = "too many arguments";
    }
    co_return v;
  }
};

}  // namespace

// Exit status is 0 for true and 1 for false. An error gives 2, with the message prefixed by
// `a[0]`.
Task Shell::b_test(Args& a, Io& io) {
  TestEval t{*this, io, std::vector<std::string>(a.begin() + 1, a.end())};
  bool v = co_await t.run();
  if (t.error) {
    err(io, a[0] + ": " + t.error_msg);
    co_return 2;
  }
  co_return v ? 0 : 1;
}

Task Shell::b_bracket(Args& a, Io& io) {
  // `[` needs a final `]`, which is removed before the same evaluation runs; messages then start
  // with "[".
  if (a.back() != "]") {
    err(io, "[: missing `]'");
    co_return 2;
  }
  a.pop_back();
  co_return co_await b_test(a, io);
}

}  // namespace kivo::shell
