// The [[ ... ]] command: its tests, pattern matching and regular-expression matching.
#include <cstring>
#include <optional>

#include "shell/exec/shell_state.hpp"
#include "shell/textproc/regex.hpp"

namespace kivo::shell {

using ast::Command;

// ---------- [[ ]] ----------

asio::awaitable<bool> Shell::eval_cond(const ast::CondExpr& e, Io& io) {
  using K = ast::CondExpr::Kind;
  // Each operand is expanded only when its case reaches it, so an expansion with side effects,
  // such as a command substitution, runs only if its result is needed.
  switch (e.kind) {
    case K::And: {
      // Short-circuit: when the left side is false, the right side is never expanded or evaluated.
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
    // A lone word tests true when its expansion is non-empty; for example, an unset variable gives
    // false.
    case K::Word: co_return !(co_await expand_string(e.left, io)).empty();
    case K::Unary: {
      std::string v = co_await expand_string(e.left, io);
      std::vector<std::string> args{"test", e.op, v};
      // `-v` is answered from the shell's own variables, using the expanded name, instead of going
      // through test.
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
        // The right side is a glob pattern, not a string, so `[[ abc == a* ]]` is true; `!=`
        // inverts that same match.
        bool m = pattern_matches(pat, l, st.opt.nocasematch, true);
        co_return e.op == "!=" ? !m : m;
      }
      if (e.op == "=~") {
        Field re = co_await expand_marked(e.right, io);
        // Quoted characters match themselves; unquoted text is a POSIX extended expression.
        std::string ere;
        bool in_bracket = false;
        for (std::size_t i = 0; i < re.text.size(); ++i) {
          char c = re.text[i];
          // A quoted character is escaped so the regex takes it literally; for example, a quoted
          // `.` becomes `\.`.
          if (re.quoted[i] == '1') {
            if (in_bracket) {
              // Inside a bracket expression only `]` and `\` would change its meaning, so only
              // they get a backslash.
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
          // A backslash pair is copied as one unit, so the character after it is never taken as
          // the start of a bracket.
          if (c == '\\' && i + 1 < re.text.size()) {
            char q = re.text[++i];
            if (q != ']' && q != '}') ere += c;  // "\]" and "\}" are plain characters already
            ere += q;
            continue;
          }
          if (c == '[') {
            in_bracket = true;
            ere += c;
            // A leading `^` and then an immediate `]` belong to the set and do not close it, so
            // `[]a]` stays one bracket expression.
            if (i + 1 < re.text.size() && re.text[i + 1] == '^') ere += re.text[++i];
            if (i + 1 < re.text.size() && re.text[i + 1] == ']') ere += re.text[++i];
            continue;
          }
          ere += c;
        }
        // The compiler that runs the pattern is the one judge of it (as glibc's regcomp judges
        // it): a pattern it cannot take makes [[ ]] fail with 2, silently, as in bash.
        std::string rx_error;
        std::optional<textproc::Pattern> rx =
            textproc::Pattern::compile(ere, textproc::RegexSyntax::ExtendedGlibc, st.opt.nocasematch, rx_error);
        // exec_cond catches this abort and returns 2, which tells a bad pattern apart from a plain
        // non-match (1).
        if (!rx) throw CommandAbort{2};
        textproc::Match m;
        const bool ok = rx->search(l, 0, m, true);
        Var arr;
        arr.type = Var::Type::Indexed;
        arr.has_value = true;
        if (ok) {
          for (std::size_t i = 0; i < m.groups.size(); ++i) {
            auto [b, e2] = m.groups[i];
            // A group that did not take part in the match has npos bounds and is stored as an
            // empty element.
            arr.arr[static_cast<std::int64_t>(i)] =
                b == std::string::npos || e2 == std::string::npos ? std::string() : l.substr(b, e2 - b);
          }
          if (m.groups.empty()) arr.arr[0] = l.substr(m.begin, m.end - m.begin);
        }
        // BASH_REMATCH goes into the outermost scope and is replaced on every `=~`; after a failed
        // match it is an empty array.
        st.scopes.front().vars["BASH_REMATCH"] = arr;
        co_return ok;
      }
      std::string r = co_await expand_string(e.right, io);
      // `<` and `>` compare byte by byte as std::string does, not as numbers: "10" < "9" is true.
      if (e.op == "<") co_return l < r;
      if (e.op == ">") co_return l > r;
      if (e.op[0] == '-' && (e.op == "-eq" || e.op == "-ne" || e.op == "-lt" || e.op == "-le" || e.op == "-gt" || e.op == "-ge")) {
        ArithWhere where(*this, "[[");
        // Both sides are evaluated as arithmetic expressions, so `[[ 2+3 -eq 5 ]]` is true.
        std::int64_t a = co_await arith(l, io);
        std::int64_t b = co_await arith(r, io);
        if (e.op == "-eq") co_return a == b;
        if (e.op == "-ne") co_return a != b;
        if (e.op == "-lt") co_return a < b;
        if (e.op == "-le") co_return a <= b;
        if (e.op == "-gt") co_return a > b;
        co_return a >= b;
      }
      std::vector<std::string> args{"test", l, e.op, r};
      // Any other binary operator, such as a file comparison, is handed to the test builtin with
      // both expanded sides.
      co_return (co_await b_test(args, io)) == 0;
    }
  }
  co_return false;
}

Task Shell::exec_cond(const Command& cmd, Io& io) {
  try {
    bool r = co_await eval_cond(*cmd.cond_expr, io);
    if (st.opt.xtrace && !in_ps4) {
      std::string line = co_await ps4_prefix(io);
      io.err().write(line + "[[ ... ]]\n");
    }
    co_return r ? 0 : 1;
  } catch (CommandAbort& e) {
    co_return e.status;
  } catch (ExitSignal& e) {
    // An ExitSignal carrying 1 is reported as 2, so an error is never mistaken for a false test.
    co_return e.status == 1 ? 2 : e.status;
  }
}


}  // namespace kivo::shell
