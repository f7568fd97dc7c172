// Builtin commands: the commands that need the shell's own state.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "shell/parser.hpp"
#include "shell/shell_state.hpp"

namespace kivo::shell {
namespace {

using Args = std::vector<std::string>;

// An identifier: a letter or underscore, then letters, digits or underscores; "a1_" passes, while
// "1a" and "" fail.
bool valid_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// UTF-8 encoding of one code point in 1 to 4 bytes; 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned v) {
  if (v < 0x80) out += static_cast<char>(v);
  else if (v < 0x800) { out += static_cast<char>(0xC0 | (v >> 6)); out += static_cast<char>(0x80 | (v & 0x3F)); }
  else if (v < 0x10000) { out += static_cast<char>(0xE0 | (v >> 12)); out += static_cast<char>(0x80 | ((v >> 6) & 0x3F)); out += static_cast<char>(0x80 | (v & 0x3F)); }
  else { out += static_cast<char>(0xF0 | (v >> 18)); out += static_cast<char>(0x80 | ((v >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((v >> 6) & 0x3F)); out += static_cast<char>(0x80 | (v & 0x3F)); }
}

// The value of one hex digit in either case, or -1, which callers use to stop scanning.
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Backslash escapes of echo -e and printf %b (octal as \0NNN when `echo_style`).
// Returns false when \c asked to stop all output.
bool unescape(std::string_view s, std::string& out, bool echo_style) {
  // A backslash that is the last character is copied literally.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      // Returns at once; the caller writes whatever is in `out` so far and prints nothing more.
      case 'c': return false;
      case 'e': case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      // Takes up to two hex digits: "\x41" gives 'A' and "\x4z" gives byte 4 followed by 'z'. With
      // no hex digit, "\x" is kept literally.
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < s.size() && hexv(s[i + 1]) >= 0) v = v * 16 + hexv(s[++i]), ++n;
        if (n == 0) out += "\\x";
        else out += static_cast<char>(v);
        break;
      }
      case 'u': case 'U': {
        int max = e == 'u' ? 4 : 8, n = 0;
        unsigned v = 0;
        while (n < max && i + 1 < s.size() && hexv(s[i + 1]) >= 0) v = v * 16 + hexv(s[++i]), ++n;
        if (n == 0) { out += '\\'; out += e; }
        else append_utf8(out, v);
        break;
      }
      default:
        // In echo style a leading 0 is not counted, and up to three digits follow it: "\0101"
        // gives byte 65. In printf style the first digit counts, so at most two more follow:
        // "\101" gives byte 65. The result is masked to one byte: "\777" is 511, stored as 255.
        if (e >= '0' && e <= '7') {
          int v = 0, n = 0;
          std::size_t j = i;
          if (echo_style && e == '0') { j = i; }
          else { v = e - '0'; n = 1; }
          int max = 3;
          if (echo_style && e == '0') { n = 0; }
          while (n < max && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '7') v = v * 8 + (s[++j] - '0'), ++n;
          i = j;
          out += static_cast<char>(v & 0xff);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return true;
}

// Reads a printf numeric argument. An empty string is 0 and counts as success. Otherwise leading
// spaces, an optional sign, and a "0x" prefix (hex) or a leading 0 (octal) are read, followed by
// digits of that base. The result is true only when at least one digit was read and nothing
// follows: "12abc" sets 12 and returns false, " -010" sets -8 and returns true.
bool parse_number_arg(const std::string& s, std::int64_t& v) {
  if (s.empty()) {
    v = 0;
    return true;
  }
  // A leading quote gives the character code of the next character. A multi-byte UTF-8 character
  // is decoded: "'é" (0xC3 0xA9) keeps 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 233.
  if (s[0] == '\'' || s[0] == '"') {
    v = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0;
    if (s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80) {
      // decode one UTF-8 character
      unsigned char c = static_cast<unsigned char>(s[1]);
      int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
      unsigned cp = c & (0x3F >> n);
      for (int k = 0; k < n && 2 + k < static_cast<int>(s.size()); ++k) cp = (cp << 6) | (s[2 + k] & 0x3F);
      v = cp;
    }
    return true;
  }
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < s.size() && s[i] == '0') {
    base = 8;
  }
  // Accumulated unsigned, so a value too large for 64 bits wraps instead of trapping; the sign is
  // applied by negating modulo 2^64.
  std::uint64_t r = 0;
  std::size_t start = i;
  for (; i < s.size(); ++i) {
    int d = hexv(s[i]);
    if (d < 0 || d >= base) break;
    r = r * base + d;
  }
  v = static_cast<std::int64_t>(neg ? 0 - r : r);
  return i == s.size() && i > start;
}

// A width or precision: digits, capped so that a huge number cannot exhaust memory.
std::size_t clamp_count(const std::string& digits) {
  std::size_t v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = std::min<std::size_t>(v * 10 + (c - '0'), 1u << 20);
  }
  return v;
}

}  // namespace

// A marker word, '\x01' followed by one to seven decimal digits, selects an assignment parsed
// earlier for a declaration builtin: "\x01" "2" picks entry 2. Any other form, a missing list, or
// an index past the end gives null. The length cap of 8 keeps idx from overflowing.
const ast::Assignment* Shell::decl_assign_for(const std::string& arg) const {
  if (!pending_decl_assigns || arg.size() < 2 || arg[0] != '\x01' || arg.size() > 8) return nullptr;
  std::size_t idx = 0;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(arg[i]))) return nullptr;
    idx = idx * 10 + (arg[i] - '0');
  }
  return idx < pending_decl_assigns->size() ? &(*pending_decl_assigns)[idx] : nullptr;
}

bool Shell::is_special_builtin(const std::string& n) {
  static const char* names[] = {":", ".", "source", "break", "continue", "eval", "exec", "exit", "export",
                                "readonly", "return", "set", "shift", "trap", "unset"};
  for (auto* x : names)
    if (n == x) return true;
  return false;
}

// Built once on first call and shared by every Shell. Several names share a handler: typeset with
// declare, readarray with mapfile, unalias with alias, ':' with true, and jobs, disown and ulimit
// all just return 0.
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
// With any operand, this reports the last background status; with none, 0.
Task Shell::b_wait(Args& a, Io&) { co_return a.size() > 1 ? last_bg_status : 0; }
Task Shell::b_hash(Args&, Io&) { co_return 0; }
Task Shell::b_alias(Args&, Io&) { co_return 0; }
// Always prints zero user and system times for the shell and its children.
Task Shell::b_times(Args&, Io& io) {
  io.out().write("0m0.000s 0m0.000s\n0m0.000s 0m0.000s\n");
  co_return 0;
}
// With no operand it prints a fixed 0022; an operand is accepted and nothing changes.
Task Shell::b_umask(Args& a, Io& io) {
  if (a.size() == 1) io.out().write("0022\n");
  co_return 0;
}
Task Shell::b_network(Args& a, Io&) {
  fatal(Error::network(a[0] + ": network access is not available"));
}

// Leading words made only of n, e and E after a '-' are options. The last e or E wins across all
// of them, so "-e -E" prints escapes raw. A word such as "-x" or a lone "-" ends option parsing
// and is printed.
Task Shell::b_echo(Args& a, Io& io) {
  bool newline = true, escapes = false;
  std::size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s.size() < 2 || s[0] != '-' || s.find_first_not_of("neE", 1) != std::string::npos) break;
    for (std::size_t k = 1; k < s.size(); ++k) {
      if (s[k] == 'n') newline = false;
      else if (s[k] == 'e') escapes = true;
      else escapes = false;
    }
  }
  std::string out;
  for (std::size_t k = i; k < a.size(); ++k) {
    if (k > i) out += ' ';
    if (escapes) {
      // \c stops at once: what has been built so far is written, with no trailing newline, and the
      // status is 0.
      if (!unescape(a[k], out, true)) {
        io.out().write(out);
        co_return 0;
      }
    } else {
      out += a[k];
    }
  }
  if (newline) out += '\n';
  io.out().write(out);
  co_return 0;
}

// Optional `-v var`, then an optional "--", then a required format, whose absence gives status 2.
Task Shell::b_printf(Args& a, Io& io) {
  std::size_t i = 1;
  std::string var;
  if (i < a.size() && a[i] == "-v") {
    if (i + 1 >= a.size()) {
      err(io, "printf: -v: option requires an argument");
      co_return 2;
    }
    var = a[i + 1];
    i += 2;
  }
  if (i < a.size() && a[i] == "--") ++i;
  if (i >= a.size()) {
    err(io, "printf: usage: printf [-v var] format [arguments]");
    co_return 2;
  }
  std::string fmt = a[i++];
  std::vector<std::string> args(a.begin() + static_cast<long>(i), a.end());
  std::size_t ai = 0;
  std::string out;
  int status = 0;
  bool stop = false;
  auto next_arg = [&]() -> std::optional<std::string> {
    if (ai < args.size()) return args[ai++];
    return std::nullopt;
  };
  // The whole format is rerun while arguments remain: printf '%s\n' a b makes two passes. A pass
  // that consumes no argument ends the loop, so a format without conversions prints once. Missing
  // arguments read as "" or 0.
  do {
    std::size_t consumed_before = ai;
    for (std::size_t k = 0; k < fmt.size() && !stop; ++k) {
      char c = fmt[k];
      if (c == '\\') {
        // escapes in the format
        std::size_t j = k + 1;
        // Octal in the format takes up to three digits with no leading 0 needed, so "\101" gives
        // byte 65.
        if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '7') {
          int v = 0, n = 0;
          while (n < 3 && j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '7') v = v * 8 + (fmt[j++] - '0'), ++n;
          out += static_cast<char>(v & 0xff);
          k = j - 1;
          continue;
        }
        // \c in the format ends all output, including any later passes.
        if (j < fmt.size() && fmt[j] == 'c') {
          stop = true;
          break;
        }
        std::string piece;
        std::size_t end = j + 1;
        if (j < fmt.size() && (fmt[j] == 'x' || fmt[j] == 'u' || fmt[j] == 'U')) {
          std::size_t max = fmt[j] == 'x' ? 2 : fmt[j] == 'u' ? 4 : 8;
          std::size_t n = 0;
          while (n < max && end < fmt.size() && hexv(fmt[end]) >= 0) ++end, ++n;
        }
        // \" writes a plain double quote.
        if (j < fmt.size() && fmt[j] == '"') {
          out += '"';
          k = j;
          continue;
        }
        unescape(std::string_view(fmt).substr(k, end - k), out, false);
        k = end - 1;
        continue;
      }
      if (c != '%') {
        out += c;
        continue;
      }
      if (k + 1 < fmt.size() && fmt[k + 1] == '%') {
        out += '%';
        ++k;
        continue;
      }
      std::size_t j = k + 1;
      std::string flags;
      while (j < fmt.size() && std::strchr("-+ #0", fmt[j])) flags += fmt[j++];
      std::string width, prec;
      bool has_prec = false;
      // A '*' takes the width from the next argument. A negative value such as "-5" is kept with
      // its sign, and pad treats it as left alignment.
      if (j < fmt.size() && fmt[j] == '*') {
        std::int64_t w = 0;
        parse_number_arg(next_arg().value_or("0"), w);
        width = std::to_string(w);
        ++j;
      } else {
        while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) width += fmt[j++];
      }
      if (j < fmt.size() && fmt[j] == '.') {
        has_prec = true;
        ++j;
        if (j < fmt.size() && fmt[j] == '*') {
          std::int64_t p = 0;
          parse_number_arg(next_arg().value_or("0"), p);
          prec = std::to_string(p);
          ++j;
        } else {
          while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) prec += fmt[j++];
        }
      }
      while (j < fmt.size() && std::strchr("hlLjzt", fmt[j])) ++j;
      if (j >= fmt.size()) {
        err(io, "printf: `" + fmt.substr(k) + "': missing format character");
        status = 1;
        stop = true;
        break;
      }
      char conv = fmt[j];
      k = j;
      // The spec is rebuilt without length modifiers. A bare "." becomes ".0", so %.s prints
      // nothing.
      std::string spec = "%" + flags + width + (has_prec ? "." + (prec.empty() ? "0" : prec) : "");
      // Counts characters as bytes that are not UTF-8 continuation bytes, so "é" (2 bytes) counts
      // as 1 and width 4 adds 3 spaces. The padding goes on the right for the '-' flag or a
      // negative width, otherwise on the left.
      auto pad = [&](std::string s) {
        std::size_t w = width.empty() ? 0 : clamp_count(width.substr(width[0] == '-' ? 1 : 0));
        bool left = flags.find('-') != std::string::npos || (!width.empty() && width[0] == '-');
        // width counts characters
        std::size_t chars = 0;
        for (unsigned char ch : s)
          if ((ch & 0xC0) != 0x80) ++chars;
        if (chars < w) {
          if (left) s += std::string(w - chars, ' ');
          else s = std::string(w - chars, ' ') + s;
        }
        return s;
      };
      switch (conv) {
        case 's': {
          std::string s = next_arg().value_or("");
          // Precision keeps that many leading bytes.
          if (has_prec) s = s.substr(0, clamp_count(prec));
          out += pad(s);
          break;
        }
        case 'b': {
          std::string s;
          // A \c inside the argument stops everything after this piece, which is still padded and
          // written.
          if (!unescape(next_arg().value_or(""), s, true)) stop = true;
          if (has_prec) s = s.substr(0, clamp_count(prec));
          out += pad(s);
          break;
        }
        case 'q': out += pad(shell_quote(next_arg().value_or(""))); break;
        // The first byte of the argument, or nothing for an empty argument.
        case 'c': {
          std::string s = next_arg().value_or("");
          out += pad(s.empty() ? std::string() : s.substr(0, 1));
          break;
        }
        // An invalid number still prints whatever prefix was parsed, and the status becomes 1:
        // "12abc" prints 12. For o, u, x and X the signed value is reinterpreted as unsigned, so
        // -1 with %u prints 18446744073709551615.
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
          auto arg = next_arg();
          std::int64_t v = 0;
          if (arg && !parse_number_arg(*arg, v)) {
            err(io, "printf: " + *arg + ": invalid number");
            status = 1;
          }
          char buf[128];
          std::string f = spec + "ll" + (conv == 'i' ? 'd' : conv);
          if (conv == 'd' || conv == 'i') std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(v));
          else std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(v));
          out += buf;
          break;
        }
        // std::stod is tried first; when it throws, parse_number_arg handles forms like "'A". Only
        // when both fail is the argument reported and the status set to 1, while 0 is printed.
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
          auto arg = next_arg();
          double v = 0;
          if (arg) {
            try {
              std::size_t used = 0;
              v = std::stod(*arg, &used);
            } catch (...) {
              std::int64_t iv;
              if (parse_number_arg(*arg, iv)) v = static_cast<double>(iv);
              else {
                err(io, "printf: " + *arg + ": invalid number");
                status = 1;
              }
            }
          }
          char buf[512];
          std::string f = spec + conv;
          std::snprintf(buf, sizeof buf, f.c_str(), v);
          out += buf;
          break;
        }
        case '(': {
          // %(fmt)T: time formatting is not supported; print the current epoch seconds
          std::size_t e = fmt.find(")T", j);
          if (e != std::string::npos) k = e + 1;
          next_arg();
          out += "0";
          break;
        }
        // An unknown conversion ends the output with status 1.
        default:
          err(io, std::string("printf: `") + conv + "': invalid format character");
          status = 1;
          stop = true;
      }
    }
    if (ai == consumed_before) break;
  } while (ai < args.size() && !stop);
  // The destination can be "name[sub]". The subscript is parsed as a word, and the text goes in
  // single-quoted so that assign does not expand it again. A plain name must be a valid
  // identifier, otherwise status 2.
  if (!var.empty()) {
    auto lb = var.find('[');
    if (lb != std::string::npos) {
      ast::Assignment as;
      as.name = var.substr(0, lb);
      auto w = parse_word_text(var.substr(lb + 1, var.size() - lb - 2));
      if (w) as.index = std::make_shared<ast::Word>(*w);
      ast::WordPart part;
      part.kind = ast::WordPart::Kind::SingleQuoted;
      part.text = out;
      as.value.parts.push_back(part);
      co_await assign(as, io, false, false, false);
    } else if (!valid_name(var)) {
      err(io, "printf: `" + var + "': not a valid identifier");
      co_return 2;
    } else {
      set_var(var, out, &io);
    }
  } else {
    io.out().write(out);
  }
  co_return status;
}

// ---------- test ----------

namespace {

// A recursive-descent evaluator for the operands of test and [. pos is the cursor into `a`. Errors
// set error and error_msg instead of throwing, and the evaluator returns false, which b_test turns
// into status 2.
struct TestEval {
  Shell& sh;
  Io& io;
  std::vector<std::string> a;
  std::size_t pos = 0;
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

  // String and option tests come first. -t is always false, -v asks the shell whether the variable
  // is set, and -o reads one of the listed set options, with any other name false. An empty
  // operand makes every file test false.
  asio::awaitable<bool> unary(const std::string& op, const std::string& v) {
    if (op == "-z") co_return v.empty();
    if (op == "-n") co_return !v.empty();
    if (op == "-t") co_return false;
    if (op == "-v") co_return sh.var_is_set(v, io);
    if (op == "-o") {
      static const char* known[] = {"errexit", "nounset", "xtrace", "pipefail", "noglob", "noclobber", "allexport"};
      auto& o = sh.st.opt;
      if (v == "errexit") co_return o.errexit;
      if (v == "nounset") co_return o.nounset;
      if (v == "xtrace") co_return o.xtrace;
      if (v == "pipefail") co_return o.pipefail;
      if (v == "noglob") co_return o.noglob;
      if (v == "noclobber") co_return o.noclobber;
      if (v == "allexport") co_return o.allexport;
      (void)known;
      co_return false;
    }
    if (op == "-R") {
      const Var* var = sh.find_var(v);
      co_return var && var->nameref;
    }
    if (v.empty()) co_return false;
    std::string path = resolve_path(sh.st.cwd, v);
    // -h and -L stat the link itself without following it.
    if (op == "-h" || op == "-L") {
      auto m = co_await sh.fs->stat(path);
      co_return m && m->is_symlink();
    }
    // other file tests follow symbolic links
    std::optional<Metadata> meta;
    // Follows symbolic links for up to 40 hops; a longer chain or a dangling link makes the test
    // false. A relative target is resolved against the link's directory: /a/b pointing at "c"
    // continues at /a/c.
    for (int hop = 0; hop < 40; ++hop) {
      auto m = co_await sh.fs->stat(path);
      if (!m) break;
      if (!m->is_symlink()) {
        meta = *m;
        break;
      }
      auto t = co_await sh.fs->read_link(path);
      if (!t) break;
      // For a path such as "/x" the parent is empty, so "/" is used instead.
      std::string parent = path.substr(0, path.rfind('/'));
      path = resolve_path(parent.empty() ? "/" : parent, *t);
    }
    if (!meta) co_return false;
    if (op == "-e" || op == "-a") co_return true;
    if (op == "-f") co_return meta->is_file();
    if (op == "-d") co_return meta->is_dir();
    if (op == "-s") co_return meta->size > 0;
    // The permission tests look at the owner, group and other bits together: mode 0004 passes -r,
    // whoever asks.
    if (op == "-r") co_return (meta->mode & 0444) != 0;
    if (op == "-w") co_return (meta->mode & 0222) != 0;
    if (op == "-x") co_return (meta->mode & 0111) != 0;
    if (op == "-p") co_return meta->type == FileType::Fifo;
    // Ownership and modified-since-read tests are true for any file that exists.
    if (op == "-O" || op == "-G" || op == "-N") co_return true;
    co_return false;
  }

  // The string operators compare bytes in lexicographic order. -nt is true when the left file
  // exists and the right is missing or older; -ot is the mirror case. -ef compares the two
  // resolved path strings.
  asio::awaitable<bool> binary(const std::string& l, const std::string& op, const std::string& r) {
    if (op == "=" || op == "==") co_return l == r;
    if (op == "!=") co_return l != r;
    if (op == "<") co_return l < r;
    if (op == ">") co_return l > r;
    if (op == "-nt" || op == "-ot") {
      auto a = co_await sh.fs->stat(resolve_path(sh.st.cwd, l));
      auto b = co_await sh.fs->stat(resolve_path(sh.st.cwd, r));
      if (op == "-nt") co_return a && (!b || a->modified > b->modified);
      co_return b && (!a || a->modified < b->modified);
    }
    if (op == "-ef") co_return resolve_path(sh.st.cwd, l) == resolve_path(sh.st.cwd, r);
    bool ok1 = false, ok2 = false;
    // Both sides must parse as integers, otherwise the error names the first bad side: "x -eq 1"
    // reports "x: integer expression expected".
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

  std::size_t left() const { return a.size() - pos; }

  // Precedence from low to high is -o, then -a, then !, then a primary. "a -o '' -a ''" is a ||
  // ('' && ''), which is true.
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
    // '!' negates only when something follows it; a '!' as the last word is a non-empty string and
    // so is true.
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
    // A binary operator in the middle wins over a unary reading, so "-f = x" compares the strings
    // "-f" and "x".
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
    // A lone word is true when it is non-empty.
    co_return !a[pos++].empty();
  }

  // Zero to four arguments follow fixed rules by count before the general grammar is used.
  // Example: "! -z ''" has n=3, and "-z" is not binary, so the sub-test {-z, ''} is true and the
  // result is false.
  asio::awaitable<bool> run() {
    std::size_t n = a.size();
    if (n == 0) co_return false;
    if (n == 1) co_return !a[0].empty();
    if (n == 2) {
      if (a[0] == "!") co_return a[1].empty();
      if (is_unary(a[0])) co_return co_await unary(a[0], a[1]);
      error = true;
      error_msg = a[0] + ": unary operator expected";
      co_return false;
    }
    if (n == 3) {
      if (is_binary(a[1])) co_return co_await binary(a[0], a[1], a[2]);
      if (a[0] == "!") {
        TestEval sub{sh, io, {a[1], a[2]}};
        bool v = co_await sub.run();
        error = sub.error;
        error_msg = sub.error_msg;
        co_return !v;
      }
      // "( word )" tests the word alone.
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
    // Five or more words, or four words that match neither special form, use the grammar; words
    // left unread give "too many arguments".
    bool v = co_await expr_or();
    if (pos < a.size() && !error) {
      error = true;
      error_msg = "too many arguments";
    }
    co_return v;
  }
};

}  // namespace

// Status 0 for true, 1 for false and 2 for a syntax error, whose message is prefixed with the
// command name, test or [.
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
  // a always holds at least "[" itself, so back() is valid. The "]" is removed while a[0] stays
  // "[", which labels later errors.
  if (a.back() != "]") {
    err(io, "[: missing `]'");
    co_return 2;
  }
  a.pop_back();
  co_return co_await b_test(a, io);
}

// ---------- directories ----------

Task Shell::b_cd(Args& a, Io& io) {
  // -L, -P, -e and -@ are accepted and ignored.
  std::size_t i = 1;
  while (i < a.size() && (a[i] == "-L" || a[i] == "-P" || a[i] == "-e" || a[i] == "-@")) ++i;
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
  // An empty directory operand, including an empty HOME, changes nothing and returns 0.
  if (dir.empty()) co_return 0;
  std::string path = resolve_path(st.cwd, dir);
  // like bash, every directory named before a ".." must exist
  {
    // Walks the operand one part at a time, and before each ".." the directory reached so far must
    // be readable. So "cd nosuch/.." fails even though the normalised path would be the current
    // directory.
    std::string walked = dir[0] == '/' ? "/" : st.cwd;
    std::size_t k = 0;
    while (k <= dir.size()) {
      std::size_t e = dir.find('/', k);
      if (e == std::string::npos) e = dir.size();
      std::string comp = dir.substr(k, e - k);
      if (comp == "..") {
        auto ok = co_await fs->read_dir(walked);
        if (!ok) {
          err(io, "cd: " + dir + ": " + io_error_strerror(ok.error().io.kind));
          co_return 1;
        }
      }
      if (!comp.empty()) walked = resolve_path(walked, comp);
      k = e + 1;
    }
  }
  // The target must be listable as a directory. On success OLDPWD is set and exported, the
  // resolved path becomes the cwd and PWD, and `cd -` prints it.
  auto entries = co_await fs->read_dir(path);
  if (!entries) {
    auto kind = entries.error().io.kind;
    err(io, "cd: " + dir + ": " + io_error_strerror(kind));
    co_return 1;
  }
  set_var("OLDPWD", st.cwd);
  var_for_write("OLDPWD").exported = true;
  st.cwd = path;
  set_var("PWD", path);
  if (print) io.out().write(path + "\n");
  co_return 0;
}

Task Shell::b_pwd(Args&, Io& io) {
  io.out().write(st.cwd + "\n");
  co_return 0;
}

// Changes directory first; only on success is the old cwd pushed onto the front of the stack, and
// the stack is then printed.
Task Shell::b_pushd(Args& a, Io& io) {
  if (a.size() < 2) {
    err(io, "pushd: no other directory");
    co_return 1;
  }
  std::string old = st.cwd;
  Args cd{"cd", a[1]};
  int s = co_await b_cd(cd, io);
  if (s != 0) co_return s;
  st.dir_stack.insert(st.dir_stack.begin(), old);
  Args d{"dirs"};
  co_return co_await b_dirs(d, io);
}

// The front entry becomes the cwd directly, not through b_cd. OLDPWD and PWD are updated, and the
// remaining stack is printed.
Task Shell::b_popd(Args&, Io& io) {
  if (st.dir_stack.empty()) {
    err(io, "popd: directory stack empty");
    co_return 1;
  }
  std::string top = st.dir_stack.front();
  st.dir_stack.erase(st.dir_stack.begin());
  set_var("OLDPWD", st.cwd);
  st.cwd = top;
  set_var("PWD", top);
  Args d{"dirs"};
  co_return co_await b_dirs(d, io);
}

Task Shell::b_dirs(Args&, Io& io) {
  std::string home = get_var("HOME").value_or("");
  auto show = [&](const std::string& p) {
    // A HOME prefix is shown as ~ only when the path equals HOME or continues with '/': with
    // HOME=/home/u, /home/u/src shows as ~/src, while /home/user2 stays as it is.
    if (!home.empty() && (p == home || p.rfind(home + "/", 0) == 0)) return "~" + p.substr(home.size());
    return p;
  };
  std::string line = show(st.cwd);
  for (auto& d : st.dir_stack) line += " " + show(d);
  io.out().write(line + "\n");
  co_return 0;
}

// ---------- variables ----------

void Shell::print_var_decl(const std::string& name, const Var& v, Io& io, bool for_declare) {
  // Attribute letters come in the fixed order a A i l n r u x, and "-" is used when there are
  // none, giving "declare -- x".
  std::string flags;
  if (v.type == Var::Type::Indexed) flags += 'a';
  if (v.type == Var::Type::Assoc) flags += 'A';
  if (v.integer) flags += 'i';
  if (v.lower) flags += 'l';
  if (v.nameref) flags += 'n';
  if (v.readonly) flags += 'r';
  if (v.upper) flags += 'u';
  if (v.exported) flags += 'x';
  if (flags.empty()) flags = "-";
  std::string line = "declare -" + flags + " " + name;
  auto dq = [](const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') o += '\\';
      o += c;
    }
    return o + "\"";
  };
  // An indexed array with {0:a, 2:b} that is exported prints declare -ax arr=([0]="a" [2]="b").
  if (v.type == Var::Type::Indexed) {
    if (v.has_value || !v.arr.empty()) {
      line += "=(";
      bool first = true;
      for (auto& [k, x] : v.arr) {
        if (!first) line += ' ';
        first = false;
        line += "[" + std::to_string(k) + "]=" + dq(x);
      }
      line += ")";
    }
  } else if (v.type == Var::Type::Assoc) {
    if (v.has_value || !v.assoc.empty()) {
      line += "=(";
      // Associative keys are quoted only when they contain a space, tab or quote, and each pair is
      // followed by a space.
      for (auto& [k, x] : v.assoc) line += "[" + (k.find_first_of(" \t\"'") != std::string::npos ? dq(k) : k) + "]=" + dq(x) + " ";
      line += ")";
    }
  } else if (v.has_value) {
    line += "=" + dq(v.value);
  }
  (void)for_declare;
  io.out().write(line + "\n");
}

// The letters n, p and f are accepted, and f has no effect; any other letter gives status 2.
Task Shell::b_export(Args& a, Io& io) {
  bool unexport = false, print = false;
  std::size_t i = 1;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (char c : a[i].substr(1)) {
      if (c == 'n') unexport = true;
      else if (c == 'p') print = true;
      else if (c == 'f') {
      } else {
        err(io, "export: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  // With no names, all exported variables are listed by name. Scopes are walked from front to
  // back, so an inner variable replaces an outer one of the same name.
  if (i >= a.size()) {
    std::map<std::string, const Var*> all;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars) all[k] = &v;
    for (auto& [k, v] : all)
      if (v->exported) print_var_decl(k, *v, io, false);
    (void)print;
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    std::string arg = a[i];
    // A marker word runs its pre-parsed array assignment with the export flag; a marker that
    // resolves to nothing is skipped.
    if (!arg.empty() && arg[0] == '\x01' && pending_decl_assigns) {
      const ast::Assignment* found = decl_assign_for(arg);
      if (!found) continue;
      const auto& as = *found;
      co_await assign(as, io, false, true, true);
      continue;
    }
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    bool append = false;
    // "name+=value" appends to the current value before it is set.
    if (eq != std::string::npos && eq > 0 && name.back() == '+') {
      name.pop_back();
      append = true;
    }
    if (!valid_name(name)) {
      err(io, "export: `" + arg + "': not a valid identifier");
      status = 1;
      continue;
    }
    if (eq != std::string::npos) {
      std::string value = arg.substr(eq + 1);
      if (append) value = get_var(name).value_or("") + value;
      if (!set_var(name, value, &io)) {
        status = 1;
        continue;
      }
    }
    // The flag goes on the variable the name resolves to through namerefs; -n clears it.
    Var& v = var_for_write(resolve_nameref(name));
    v.exported = !unexport;
  }
  co_return status;
}

// Turned into declare -r -g, so the target is always global. -a, -A and -f are passed through, -p
// only affects listing, and other options are dropped.
Task Shell::b_readonly(Args& a, Io& io) {
  Args d{"declare", "-r"};
  std::size_t i = 1;
  bool print = false;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    if (a[i] == "-p") print = true;
    else if (a[i] == "-a" || a[i] == "-A" || a[i] == "-f") d.push_back(a[i]);
  }
  if (i >= a.size()) {
    std::map<std::string, const Var*> all;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars) all[k] = &v;
    for (auto& [k, v] : all)
      if (v->readonly) print_var_decl(k, *v, io, false);
    (void)print;
    co_return 0;
  }
  d.push_back("-g");
  for (; i < a.size(); ++i) d.push_back(a[i]);
  co_return co_await declare_impl(d, io, "readonly");
}

Task Shell::b_local(Args& a, Io& io) {
  // call_depth is also raised by source, so local is accepted at the top level of a sourced file
  // too.
  if (call_depth == 0) {
    err(io, "local: can only be used in a function");
    co_return 1;
  }
  co_return co_await declare_impl(a, io, "local");
}

Task Shell::b_declare(Args& a, Io& io) { co_return co_await declare_impl(a, io, a[0]); }

// `which` is the builtin's name, used in messages and to choose the scope. Option letters after
// '-' go into `on`, and those after '+' into `off`.
Task Shell::declare_impl(Args& a, Io& io, const std::string& which) {
  std::string on, off;
  std::size_t i = 1;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s.size() < 2 || (s[0] != '-' && s[0] != '+')) break;
    for (char c : s.substr(1)) {
      if (!std::strchr("aAirxgnpfFltu", c)) {
        err(io, which + ": -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
      (s[0] == '-' ? on : off) += c;
    }
  }
  auto has = [&](char c) { return on.find(c) != std::string::npos; };
  auto hasoff = [&](char c) { return off.find(c) != std::string::npos; };
  // The target is the innermost scope for local, and inside a function for declare and typeset
  // unless -g is given; readonly and export use the global scope.
  bool local = which == "local" || (call_depth > 0 && !has('g') && which != "readonly" && which != "export");
  // Function names are listed or checked, but bodies are not printed; "..." stands in for them.
  // The status is 1 if any named function is missing.
  if (has('f') || has('F')) {
    int status = 0;
    if (i >= a.size()) {
      std::vector<std::string> names;
      for (auto& [k, v] : st.functions) names.push_back(k);
      std::sort(names.begin(), names.end());
      for (auto& n : names) io.out().write(has('F') ? "declare -f " + n + "\n" : n + " ()\n{\n    ...\n}\n");
      co_return 0;
    }
    for (; i < a.size(); ++i) {
      if (st.functions.count(a[i])) {
        if (has('F')) io.out().write(a[i] + "\n");
        else io.out().write(a[i] + " ()\n{\n    ...\n}\n");
      } else {
        status = 1;
      }
    }
    co_return status;
  }
  // Print mode runs for -p, or for a bare declare with no options. Attribute letters given with -p
  // filter the list.
  if (has('p') || (i >= a.size() && on.empty() && off.empty())) {
    int status = 0;
    if (i >= a.size()) {
      std::map<std::string, const Var*> all;
      for (auto& sc : st.scopes)
        for (auto& [k, v] : sc.vars) all[k] = &v;
      for (auto& [k, v] : all) {
        if (has('p') || on.empty()) {
          if (!on.empty() && on != "p") {
            bool want = true;
            for (char c : on) {
              if (c == 'p') continue;
              if (c == 'a' && v->type != Var::Type::Indexed) want = false;
              if (c == 'A' && v->type != Var::Type::Assoc) want = false;
              if (c == 'x' && !v->exported) want = false;
              if (c == 'r' && !v->readonly) want = false;
              if (c == 'i' && !v->integer) want = false;
            }
            if (!want) continue;
          }
          // Plain declare prints a scalar as name='value'; -p, other builtins, and arrays use the
          // full declare form.
          if (has('p') || which != "declare") print_var_decl(k, *v, io, true);
          else if (v->has_value && v->type == Var::Type::Str) io.out().write(k + "=" + shell_quote(v->value) + "\n");
          else print_var_decl(k, *v, io, true);
        }
      }
      co_return 0;
    }
    // Any "=value" part of a name is ignored, and a missing variable gives status 1.
    for (; i < a.size(); ++i) {
      std::string n = a[i].substr(0, a[i].find('='));
      const Var* v = find_var(n);
      if (!v) {
        err(io, which + ": " + n + ": not found");
        status = 1;
        continue;
      }
      print_var_decl(n, *v, io, true);
    }
    co_return status;
  }
  // Options with no names list the variables that have all the given attributes: declare -x lists
  // exported ones.
  if (i >= a.size()) {
    std::map<std::string, const Var*> all;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars) all[k] = &v;
    for (auto& [k, v] : all) {
      bool want = true;
      for (char c : on) {
        if (c == 'a' && v->type != Var::Type::Indexed) want = false;
        if (c == 'A' && v->type != Var::Type::Assoc) want = false;
        if (c == 'x' && !v->exported) want = false;
        if (c == 'r' && !v->readonly) want = false;
        if (c == 'i' && !v->integer) want = false;
      }
      if (want) print_var_decl(k, *v, io, true);
    }
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    std::string arg = a[i];
    const ast::Assignment* arr_assign = nullptr;
    // A marker word stands for an array assignment parsed earlier, and its name is the target.
    if (!arg.empty() && arg[0] == '\x01' && pending_decl_assigns) {
      arr_assign = decl_assign_for(arg);
      if (!arr_assign) continue;
      arg = arr_assign->name;
    }
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    bool append = false;
    if (eq != std::string::npos && !name.empty() && name.back() == '+') {
      name.pop_back();
      append = true;
    }
    std::string index;
    // "name[idx]=v" is split here, and the element write goes through assign below.
    auto lb = name.find('[');
    if (lb != std::string::npos && name.back() == ']') {
      index = name.substr(lb + 1, name.size() - lb - 2);
      name = name.substr(0, lb);
    }
    if (!valid_name(name)) {
      err(io, which + ": `" + arg + "': not a valid identifier");
      status = 1;
      continue;
    }
    Var* existing = nullptr;
    if (local) {
      auto it = st.scopes.back().vars.find(name);
      if (it != st.scopes.back().vars.end()) existing = &it->second;
    } else {
      existing = find_var(name);
    }
    // A readonly variable cannot get a value, an array or an attribute, except that readonly may
    // name it again without a value.
    if (existing && existing->readonly && (eq != std::string::npos || arr_assign || !on.empty()) && which != "readonly") {
      err(io, name + ": readonly variable");
      status = 1;
      continue;
    }
    if (existing && existing->readonly && which == "readonly" && (eq != std::string::npos || arr_assign)) {
      err(io, name + ": readonly variable");
      status = 1;
      continue;
    }
    Var* vp;
    // local without an existing entry creates a fresh variable in the innermost scope, hiding any
    // outer one. A missing non-local variable is created in the front scope.
    if (local && !existing) {
      Var fresh;
      // `local x` inherits nothing; `local x=...` is set below
      st.scopes.back().vars[name] = fresh;
      vp = &st.scopes.back().vars[name];
    } else if (!existing) {
      vp = &st.scopes.front().vars[name];
    } else {
      vp = existing;
    }
    Var& v = *vp;
    // -a moves a non-empty scalar value to element 0; an empty one is dropped. -A discards any
    // indexed elements and scalar text.
    if (has('a') && v.type == Var::Type::Str) {
      v.type = Var::Type::Indexed;
      if (v.has_value && !v.value.empty()) v.arr[0] = v.value;
      v.value.clear();
    }
    if (has('A') && v.type != Var::Type::Assoc) {
      v.type = Var::Type::Assoc;
      v.arr.clear();
      v.value.clear();
    }
    if (has('i')) v.integer = true;
    if (hasoff('i')) v.integer = false;
    if (has('x')) v.exported = true;
    if (hasoff('x')) v.exported = false;
    // -l and -u cancel each other, and u is applied last, so -lu leaves the variable upper-case.
    if (has('l')) { v.lower = true; v.upper = false; }
    if (has('u')) { v.upper = true; v.lower = false; }
    if (has('n')) v.nameref = true;
    if (hasoff('n')) v.nameref = false;
    // Attributes are applied before the array assignment so that -i affects its elements; readonly
    // comes after, so assign does not reject the write.
    if (arr_assign) {
      bool ro = has('r');
      co_await assign(*arr_assign, io, local, has('x'), true);
      if (ro) v.readonly = true;
      continue;
    }
    if (eq != std::string::npos) {
      std::string value = arg.substr(eq + 1);
      // With -n the value is stored verbatim as the target name, without any transformation.
      if (v.nameref && has('n')) {
        v.value = value;
        v.has_value = true;
      } else if (!index.empty()) {
        ast::Assignment as;
        as.name = name;
        auto w = parse_word_text(index);
        if (w) as.index = std::make_shared<ast::Word>(*w);
        ast::WordPart part;
        part.kind = ast::WordPart::Kind::SingleQuoted;
        part.text = value;
        as.value.parts.push_back(part);
        as.append = append;
        co_await assign(as, io, local, false, true);
      } else {
        if (append) {
          // An integer append sums the two values: declare -i x=2 then declare x+=3 stores "5". A
          // text append concatenates.
          if (v.integer) value = std::to_string(eval_arith_string(v.value.empty() ? "0" : v.value, io) + eval_arith_string(value, io));
          else value = (v.has_value ? v.value : "") + value;
        }
        if (v.integer && !append) value = std::to_string(eval_arith_string(value, io));
        if (v.lower) for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v.upper) for (auto& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A plain value for an array variable goes to element 0, or to key "0" for an associative
        // array.
        if (v.type == Var::Type::Indexed) v.arr[0] = value;
        else if (v.type == Var::Type::Assoc) v.assoc["0"] = value;
        else v.value = value;
        v.has_value = true;
      }
    } else if (which == "local" && existing == nullptr) {
      // declared, without a value
    }
    if (st.opt.allexport && (eq != std::string::npos || arr_assign)) v.exported = true;
    if (has('r')) v.readonly = true;
    // +r cannot lift readonly; trying it reports an error and gives status 1.
    if (hasoff('r') && v.readonly) {
      err(io, which + ": " + name + ": readonly variable");
      status = 1;
    }
  }
  co_return status;
}

// -f removes functions; -v and -n both restrict unset to variables.
Task Shell::b_unset(Args& a, Io& io) {
  bool funcs = false, vars = false;
  std::size_t i = 1;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    for (char c : a[i].substr(1)) {
      if (c == 'f') funcs = true;
      else if (c == 'v') vars = true;
      else if (c == 'n') vars = true;
      else {
        err(io, "unset: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    const std::string& n = a[i];
    if (funcs) {
      st.functions.erase(n);
      continue;
    }
    auto lb = n.find('[');
    if (lb != std::string::npos && n.back() == ']') {
      std::string name = resolve_nameref(n.substr(0, lb));
      std::string idx = n.substr(lb + 1, n.size() - lb - 2);
      // Subscripts other than @ and * are expanded like a word, so quotes are removed and
      // parameters substituted.
      if (idx != "@" && idx != "*") {
        // the subscript is expanded like a word: quotes removed, parameters substituted
        auto w = parse_word_text(idx);
        if (w) idx = co_await expand_string(*w, io);
      }
      Var* v = find_var(name);
      if (!v) continue;
      // A declared scalar with no value gives status 1 silently.
      if (v->type == Var::Type::Str && !v->has_value) {
        status = 1;
        continue;
      }
      if (v->readonly) {
        err(io, "unset: " + name + ": cannot unset: readonly variable");
        status = 1;
        continue;
      }
      // arr[@] and arr[*] remove the whole variable.
      if (idx == "@" || idx == "*") {
        unset_var(name);
        continue;
      }
      if (v->type == Var::Type::Assoc) {
        v->assoc.erase(idx);
      } else {
        std::int64_t k = 0;
        // An arithmetic error, reported as ExitSignal, gives status 1 for this name only.
        try {
          k = eval_arith_string(idx, io);
        } catch (ExitSignal&) {
          status = 1;
          continue;
        }
        // A scalar has only index 0: x[0] unsets x, and other indices do nothing.
        if (v->type == Var::Type::Str) {
          if (k == 0) unset_var(name);
          continue;
        }
        // With indices {0,1,2}, [-1] removes 2, while [-4] lands on -1 and is reported as a bad
        // subscript.
        if (k < 0 && !v->arr.empty()) {
          k += v->arr.rbegin()->first + 1;
          if (k < 0) {
            err(io, "unset: [" + idx + "]: bad array subscript");
            status = 1;
            continue;
          }
        }
        v->arr.erase(k);
      }
      continue;
    }
    if (!valid_name(n)) {
      err(io, "unset: `" + n + "': not a valid identifier");
      status = 1;
      continue;
    }
    Var* v = find_var(n);
    // Without -v, a name with no variable but a function removes the function.
    if (!v && !vars && st.functions.count(n)) {
      st.functions.erase(n);
      continue;
    }
    if (v && v->readonly) {
      err(io, "unset: " + n + ": cannot unset: readonly variable");
      status = 1;
      continue;
    }
    if (v && v->nameref && !vars) {
      unset_var(n);
      continue;
    }
    unset_var(n);
  }
  co_return status;
}

// ---------- options ----------

namespace {
// Links an option name and its single letter to a field of Options. A letter of 0 means the option
// can only be set with -o, as for pipefail.
struct OptName {
  const char* name;
  bool Options::*field;
  char letter;
};
const OptName kOpts[] = {
    {"allexport", &Options::allexport, 'a'}, {"errexit", &Options::errexit, 'e'},
    {"noglob", &Options::noglob, 'f'},       {"noclobber", &Options::noclobber, 'C'},
    {"nounset", &Options::nounset, 'u'},     {"xtrace", &Options::xtrace, 'x'},
    {"noexec", &Options::noexec, 'n'},       {"verbose", &Options::verbose, 'v'},
    {"pipefail", &Options::pipefail, 0},
};
}  // namespace

Task Shell::b_set(Args& a, Io& io) {
  // With no arguments, scalar variables that have values are printed in name order; arrays are
  // left out.
  if (a.size() == 1) {
    std::map<std::string, const Var*> all;
    for (auto& sc : st.scopes)
      for (auto& [k, v] : sc.vars) all[k] = &v;
    for (auto& [k, v] : all)
      if (v->has_value && v->type == Var::Type::Str) io.out().write(k + "=" + shell_quote(v->value) + "\n");
    co_return 0;
  }
  std::size_t i = 1;
  bool set_positional = false;
  for (; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (s == "--") {
      ++i;
      set_positional = true;
      break;
    }
    // A lone "-" ends the options and turns off xtrace and verbose. The words after it become the
    // positional parameters only if there are any.
    if (s == "-") {
      ++i;
      set_positional = i < a.size();
      st.opt.xtrace = st.opt.verbose = false;
      break;
    }
    if (s == "+") continue;
    if (s.size() < 2 || (s[0] != '-' && s[0] != '+')) break;
    bool on = s[0] == '-';
    for (std::size_t k = 1; k < s.size(); ++k) {
      char c = s[k];
      // With no word after it, -o prints a table padded to 15 columns and +o prints set commands
      // that restore the options. With a word, that word is the option name, and any letters after
      // 'o' in the same word are ignored.
      if (c == 'o') {
        if (i + 1 >= a.size()) {
          for (auto& o : kOpts) {
            std::string n = o.name;
            if (on) io.out().write(n + std::string(n.size() < 15 ? 15 - n.size() : 1, ' ') + "\t" + ((st.opt.*o.field) ? "on" : "off") + "\n");
            else io.out().write(std::string("set ") + ((st.opt.*o.field) ? "-o " : "+o ") + n + "\n");
          }
          co_return 0;
        }
        std::string name = a[++i];
        bool found = false;
        for (auto& o : kOpts)
          if (name == o.name) {
            st.opt.*o.field = on;
            found = true;
          }
        // These names are accepted and have no effect.
        if (name == "posix" || name == "vi" || name == "emacs" || name == "monitor" || name == "history" ||
            name == "braceexpand" || name == "hashall" || name == "interactive-comments" || name == "physical")
          found = true;
        if (!found) {
          err(io, "set: " + name + ": invalid option name");
          co_return 1;
        }
        break;
      }
      bool found = false;
      for (auto& o : kOpts)
        if (o.letter == c) {
          st.opt.*o.field = on;
          found = true;
        }
      // These letters are accepted and have no effect.
      if (c == 'h' || c == 'B' || c == 'H' || c == 'm' || c == 'b' || c == 'P' || c == 'E' || c == 'T' || c == 'k') found = true;
      if (!found) {
        err(io, "set: " + std::string(1, s[0]) + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  // Remaining words replace the positional parameters; "set --" with nothing after it clears them.
  if (i < a.size() || set_positional) st.positional.assign(a.begin() + static_cast<long>(i), a.end());
  co_return 0;
}

Task Shell::b_shopt(Args& a, Io& io) {
  bool set = false, unset = false, quiet = false, print = false, o_mode = false;
  std::size_t i = 1;
  // Flag letters other than s, u, q, p and o are ignored.
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    for (char c : a[i].substr(1)) {
      if (c == 's') set = true;
      else if (c == 'u') unset = true;
      else if (c == 'q') quiet = true;
      else if (c == 'p') print = true;
      else if (c == 'o') o_mode = true;
    }
  }
  struct S {
    const char* name;
    bool Options::*field;
  };
  static const S shopts[] = {{"nullglob", &Options::nullglob},   {"dotglob", &Options::dotglob},
                             {"extglob", &Options::extglob},     {"failglob", &Options::failglob},
                             {"globstar", &Options::globstar},   {"nocasematch", &Options::nocasematch},
                             {"lastpipe", &Options::lastpipe},   {"expand_aliases", &Options::expand_aliases}};
  int status = 0;
  // -o with no names lists the set -o options instead of shopt's own.
  if (i >= a.size() && o_mode) {
    for (auto& o : kOpts) {
      std::string n = o.name;
      if (print) io.out().write(std::string("set ") + ((st.opt.*o.field) ? "-o " : "+o ") + n + "\n");
      else io.out().write(n + std::string(n.size() < 15 ? 15 - n.size() : 1, ' ') + "\t" + ((st.opt.*o.field) ? "on" : "off") + "\n");
    }
    co_return 0;
  }
  // With no names, every shopt option is listed, only the ones on for -s and only the ones off for
  // -u.
  if (i >= a.size()) {
    for (auto& s : shopts)
      if (!set && !unset ? true : (set ? st.opt.*s.field : !(st.opt.*s.field)))
        io.out().write(std::string(print ? "shopt " : "") + (print ? (st.opt.*s.field ? "-s " : "-u ") : "") + s.name +
                       (print ? "" : std::string("\t") + (st.opt.*s.field ? "on" : "off")) + "\n");
    co_return 0;
  }
  // In query mode the status becomes 1 if any named option is off; -q prints nothing but still
  // sets the status.
  for (; i < a.size(); ++i) {
    bool found = false;
    if (o_mode) {
      for (auto& o : kOpts)
        if (a[i] == o.name) {
          found = true;
          if (set) st.opt.*o.field = true;
          else if (unset) st.opt.*o.field = false;
          else if (!(st.opt.*o.field)) status = 1;
        }
    }
    for (auto& s : shopts)
      if (a[i] == s.name) {
        found = true;
        if (set) st.opt.*s.field = true;
        else if (unset) st.opt.*s.field = false;
        else {
          if (print) io.out().write(std::string("shopt ") + (st.opt.*s.field ? "-s " : "-u ") + s.name + "\n");
          else if (!quiet) io.out().write(std::string(s.name) + "\t" + (st.opt.*s.field ? "on" : "off") + "\n");
          if (!(st.opt.*s.field)) status = 1;
        }
      }
    // Options named in this list are accepted and have no effect.
    if (!found) {
      static const char* ignored[] = {"checkwinsize", "histappend", "progcomp", "promptvars", "sourcepath",
                                      "cmdhist", "extquote", "force_fignore", "hostcomplete", "interactive_comments",
                                      "login_shell", "xpg_echo", "inherit_errexit", "nocaseglob", "strict_argv",
                                      "compat_array", "assoc_expand_once"};
      for (auto* n : ignored)
        if (a[i] == n) found = true;
      if (!found) {
        err(io, "shopt: " + a[i] + ": invalid shell option name");
        status = 1;
      }
    }
  }
  co_return status;
}

Task Shell::b_shift(Args& a, Io& io) {
  std::int64_t n = 1;
  if (a.size() > 1) {
    bool ok = false;
    n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, "shift: " + a[1] + ": numeric argument required");
      co_return 2;
    }
  }
  if (n < 0) {
    err(io, "shift: " + a[1] + ": shift count out of range");
    co_return 1;
  }
  // A count larger than the number of positional parameters gives status 1 and leaves them
  // unchanged; shift 0 is allowed.
  if (static_cast<std::size_t>(n) > st.positional.size()) co_return 1;
  st.positional.erase(st.positional.begin(), st.positional.begin() + n);
  co_return 0;
}

// ---------- read / mapfile ----------

Task Shell::b_read(Args& a, Io& io) {
  bool raw = false;
  std::string array, prompt;
  char delim = '\n';
  bool delim_set = false;
  std::int64_t nchars = -1;
  bool exact = false;
  int fd = 0;
  std::size_t i = 1;
  // -s and -e are ignored. -n stops at the count or at the delimiter. -N reads exactly the count,
  // ignoring the delimiter and backslashes. -d '' uses NUL as the delimiter, and -u accepts only 0
  // to 9.
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    const std::string& s = a[i];
    for (std::size_t k = 1; k < s.size(); ++k) {
      char c = s[k];
      // The option argument is the rest of the option word ("-d:") or the next word. k is moved to
      // the end, so the letter loop stops after this option.
      auto optarg = [&]() -> std::optional<std::string> {
        if (k + 1 < s.size()) {
          std::string v = s.substr(k + 1);
          k = s.size();
          return v;
        }
        if (i + 1 < a.size()) {
          k = s.size();
          return a[++i];
        }
        return std::nullopt;
      };
      if (c == 'r') raw = true;
      else if (c == 's' || c == 'e') {
      } else if (c == 'a' || c == 'd' || c == 'n' || c == 'N' || c == 'p' || c == 't' || c == 'u') {
        auto v = optarg();
        if (!v) {
          err(io, std::string("read: -") + c + ": option requires an argument");
          co_return 2;
        }
        if (c == 'a') array = *v;
        else if (c == 'd') {
          delim = v->empty() ? '\0' : (*v)[0];
          delim_set = true;
        } else if (c == 'n' || c == 'N') {
          bool ok = false;
          nchars = parse_int_prefix(*v, &ok);
          if (!ok) {
            err(io, "read: " + *v + ": invalid number");
            co_return 1;
          }
          exact = c == 'N';
        } else if (c == 'p') prompt = *v;
        else if (c == 'u') {
          bool ok = false;
          fd = static_cast<int>(parse_int_prefix(*v, &ok));
          if (!ok || fd < 0 || fd > 9) {
            err(io, "read: " + *v + ": invalid file descriptor specification");
            co_return 1;
          }
        }
      } else {
        err(io, "read: -" + std::string(1, c) + ": invalid option");
        co_return 2;
      }
    }
  }
  (void)delim_set;
  std::vector<std::string> names(a.begin() + static_cast<long>(i), a.end());
  for (auto& n : names)
    if (!valid_name(n)) {
      err(io, "read: `" + n + "': not a valid identifier");
      co_return 1;
    }
  if (!prompt.empty()) io.err().write(prompt);
  // Reads from the descriptor's shared input buffer and advances its position, so the next read or
  // mapfile continues after this one.
  std::shared_ptr<Input> in = io.fd[fd].in;
  if (!in) {
    err(io, "read: " + std::to_string(fd) + ": invalid file descriptor: Bad file descriptor");
    co_return 1;
  }
  std::string line;
  std::vector<bool> escaped;  // per byte of `line`: protected from splitting
  bool got_delim = false;
  std::size_t count = 0;
  while (in->pos < in->data.size()) {
    char c = in->data[in->pos++];
    if (nchars >= 0 && !exact && c == delim) {
      got_delim = true;
      break;
    }
    if (nchars < 0 && c == delim) {
      got_delim = true;
      break;
    }
    // Unless -r or -N is given, a backslash protects the next byte from field splitting, and
    // backslash-newline is dropped as a line continuation. A backslash at the very end of the
    // input is dropped.
    if (!raw && c == '\\' && !exact) {
      if (in->pos >= in->data.size()) break;
      char n = in->data[in->pos++];
      if (n == '\n') continue;
      line += n;
      escaped.push_back(true);
      ++count;
      if (nchars >= 0 && static_cast<std::int64_t>(count) >= nchars) break;
      continue;
    }
    line += c;
    escaped.push_back(false);
    ++count;
    if (nchars >= 0 && static_cast<std::int64_t>(count) >= nchars) {
      got_delim = true;
      break;
    }
  }
  // The status is 1 when the input ended before the delimiter and before the -n count: "abc" with
  // no newline still sets the variable, but returns 1. -n 0 always succeeds.
  bool eof_fail = !got_delim && !(nchars >= 0 && static_cast<std::int64_t>(count) >= nchars);
  if (nchars == 0) eof_fail = false;
  std::string ifs_chars = ifs();
  // Escaped bytes never count as IFS, and only space, tab and newline that are in IFS count as IFS
  // whitespace.
  auto is_ifs = [&](std::size_t k) { return !escaped[k] && ifs_chars.find(line[k]) != std::string::npos; };
  auto is_ws = [&](std::size_t k) {
    char c = line[k];
    return is_ifs(k) && (c == ' ' || c == '\t' || c == '\n');
  };
  if (!array.empty() || names.size() != 1 || true) {
    // split into fields
    std::vector<std::string> fields;
    std::size_t k = 0, n = line.size();
    // The last named variable takes the rest of the line; an array takes every field.
    std::size_t want = array.empty() ? std::max<std::size_t>(names.size(), 1) : SIZE_MAX;
    // With no names and no -a, REPLY gets the whole line, with no splitting or trimming.
    bool reply = names.empty() && array.empty();
    if (reply) {
      set_var("REPLY", line, &io);
      co_return eof_fail ? 1 : 0;
    }
    while (k < n && is_ws(k)) ++k;
    while (k < n) {
      // The last variable's field runs from here to the end, minus trailing IFS whitespace.
      if (fields.size() + 1 == want) {
        // the rest of the line, without trailing IFS whitespace
        std::size_t e = n;
        while (e > k && is_ws(e - 1)) --e;
        std::string rest = line.substr(k, e - k);
        // a single trailing non-whitespace IFS char is removed when nothing follows it
        if (e > k && is_ifs(e - 1) && !is_ws(e - 1)) {
          bool only = true;
          for (std::size_t q = k; q + 1 < e; ++q)
            if (is_ifs(q) && !is_ws(q)) only = false;
          if (only) rest.pop_back();
        }
        fields.push_back(rest);
        k = n;
        break;
      }
      std::size_t s = k;
      while (k < n && !is_ifs(k)) ++k;
      fields.push_back(line.substr(s, k - s));
      // consume one delimiter: whitespace, at most one non-ws char, whitespace
      while (k < n && is_ws(k)) ++k;
      if (k < n && is_ifs(k) && !is_ws(k)) {
        ++k;
        while (k < n && is_ws(k)) ++k;
      }
    }
    // -a replaces the whole array with the fields indexed from 0, unless the array is readonly.
    if (!array.empty()) {
      Var& v = var_for_write(array, false);
      if (v.readonly) {
        err(io, array + ": readonly variable");
        co_return 1;
      }
      v.type = Var::Type::Indexed;
      v.arr.clear();
      v.has_value = true;
      for (std::size_t q = 0; q < fields.size(); ++q) v.arr[static_cast<std::int64_t>(q)] = fields[q];
    } else {
      // Names beyond the available fields are set to empty; if set_var refuses one, the status is
      // 1.
      for (std::size_t q = 0; q < names.size(); ++q)
        if (!set_var(names[q], q < fields.size() ? fields[q] : "", &io)) co_return 1;
    }
  }
  co_return eof_fail ? 1 : 0;
}

// -u, -C and -c take their argument and ignore it, and any other word not starting with '-' names
// the array. Input always comes from descriptor 0. The array is cleared even when there is no
// input.
Task Shell::b_mapfile(Args& a, Io& io) {
  bool strip = false;
  char delim = '\n';
  std::int64_t max = 0, skip = 0;
  std::string name = "MAPFILE";
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-t") strip = true;
    else if (a[i] == "-d" && i + 1 < a.size()) delim = a[++i].empty() ? '\0' : a[i][0];
    else if (a[i] == "-n" && i + 1 < a.size()) max = parse_int_prefix(a[++i], nullptr);
    else if (a[i] == "-s" && i + 1 < a.size()) skip = parse_int_prefix(a[++i], nullptr);
    else if ((a[i] == "-u" || a[i] == "-C" || a[i] == "-c") && i + 1 < a.size()) ++i;
    else if (a[i][0] != '-') name = a[i];
  }
  std::shared_ptr<Input> in = io.fd[0].in;
  Var& v = var_for_write(name, false);
  v.type = Var::Type::Indexed;
  v.arr.clear();
  v.has_value = true;
  std::int64_t idx = 0, seen = 0;
  while (in && in->pos < in->data.size()) {
    std::size_t e = in->data.find(delim, in->pos);
    std::string line;
    if (e == std::string::npos) {
      line = in->data.substr(in->pos);
      in->pos = in->data.size();
    } else {
      // -t drops the delimiter, otherwise it is kept. A final piece with no delimiter is stored
      // whole.
      line = in->data.substr(in->pos, e - in->pos + (strip ? 0 : 1));
      in->pos = e + 1;
    }
    // -s skips the first N pieces, and -n stops after N are stored; 0 means no limit.
    if (seen++ < skip) continue;
    v.arr[idx++] = line;
    if (max > 0 && idx >= max) break;
  }
  co_return 0;
}

// ---------- evaluation ----------

Task Shell::b_eval(Args& a, Io& io) {
  std::string text;
  // A leading "--" is skipped, and the rest is joined with single spaces and run with "eval" as
  // the source label. A failed run gives status 2.
  std::size_t first = a.size() > 1 && a[1] == "--" ? 2 : 1;
  for (std::size_t i = first; i < a.size(); ++i) {
    if (i > first) text += ' ';
    text += a[i];
  }
  if (text.empty()) co_return 0;
  auto r = co_await run_text(text, io, "eval");
  co_return r ? *r : 2;
}

Task Shell::b_source(Args& a, Io& io) {
  if (a.size() < 2) {
    err(io, a[0] + ": filename argument required");
    co_return 2;
  }
  // A leading "--" is removed from `a`, so a[1] is always the file name below.
  std::size_t first = a[1] == "--" && a.size() > 2 ? 2 : 1;
  if (first == 2) a.erase(a.begin() + 1);
  std::string path = resolve_path(st.cwd, a[1]);
  // Empty PATH entries are skipped, and only regular files match. Without a match, the name is
  // used relative to the cwd.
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
  Result<std::string> text = std::string();
  // /dev/null reads as empty without touching the filesystem.
  if (path != "/dev/null") text = co_await fs->read_file(path);
  if (!text) {
    err(io, a[1] + ": " + io_error_strerror(text.error().io.kind));
    co_return 1;
  }
  // Sourcing counts as a call level, both for the depth limit and so that return and local work
  // inside the file.
  if (call_depth >= limits.max_function_depth)
    fatal(Error::limit("maximum function call depth exceeded (" + std::to_string(limits.max_function_depth) + ")"));
  ++call_depth;
  // Lowers call_depth again when the coroutine frame unwinds, including when run_text throws.
  struct Depth {
    std::uint32_t& d;
    ~Depth() { --d; }
  } depth{call_depth};
  std::vector<std::string> saved;
  // Extra arguments become the positional parameters while the file runs, and the old ones are put
  // back afterwards.
  bool set_args = a.size() > 2;
  if (set_args) {
    saved = st.positional;
    st.positional.assign(a.begin() + 2, a.end());
  }
  auto r = co_await run_text(*text, io, a[1]);
  if (set_args) st.positional = saved;
  int status = r ? *r : 2;
  // A return inside the sourced file ends only that file: the flag is cleared here so it goes no
  // further, and the status is the one b_return stored.
  if (flow == Flow::Return) {
    flow = Flow::None;
    status = st.last_status;
  }
  co_return status;
}

// Works only inside a function or a sourced file. The status is masked to 0 to 255, so return 257
// gives 1 and return -1 gives 255. A non-numeric argument gives status 2 but still returns.
// Flow::Return tells the callers to unwind.
Task Shell::b_return(Args& a, Io& io) {
  if (call_depth == 0) {
    err(io, "return: can only `return' from a function or sourced script");
    co_return 1;
  }
  int status = st.last_status;
  if (a.size() > 1) {
    bool ok = false;
    std::int64_t n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, "return: " + a[1] + ": numeric argument required");
      status = 2;
    } else {
      status = static_cast<int>(n & 255);
    }
  }
  flow = Flow::Return;
  st.last_status = status;
  co_return status;
}

// Masked like return, then thrown as ExitSignal to unwind the whole shell.
Task Shell::b_exit(Args& a, Io& io) {
  int status = st.last_status;
  if (a.size() > 1) {
    bool ok = false;
    std::int64_t n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, "exit: " + a[1] + ": numeric argument required");
      status = 2;
    } else {
      status = static_cast<int>(n & 255);
    }
  }
  throw ExitSignal{status};
}

// A non-numeric count ends the shell with ExitSignal{1}, a count below 1 gives status 1, and
// outside a loop nothing happens. The count is capped at the loop depth: break 5 inside two loops
// breaks two.
Task Shell::b_break(Args& a, Io& io) {
  std::int64_t n = 1;
  if (a.size() > 1) {
    bool ok = false;
    n = parse_int_prefix(a[1], &ok);
    if (!ok) {
      err(io, a[0] + ": " + a[1] + ": numeric argument required");
      throw ExitSignal{1};
    }
    if (n < 1) {
      err(io, a[0] + ": " + a[1] + ": loop count out of range");
      co_return 1;
    }
  }
  if (loop_depth == 0) co_return 0;
  flow = Flow::Break;
  flow_count = static_cast<int>(std::min<std::int64_t>(n, loop_depth));
  co_return 0;
}

// Unlike break, a non-numeric count only gives status 1.
Task Shell::b_continue(Args& a, Io& io) {
  std::int64_t n = 1;
  if (a.size() > 1) {
    bool ok = false;
    n = parse_int_prefix(a[1], &ok);
    if (!ok || n < 1) {
      err(io, a[0] + ": " + a[1] + ": loop count out of range");
      co_return 1;
    }
  }
  if (loop_depth == 0) co_return 0;
  flow = Flow::Continue;
  flow_count = static_cast<int>(std::min<std::int64_t>(n, loop_depth));
  co_return 0;
}

// Every expression is evaluated, and the status comes from the last one: 0 if it is non-zero, else
// 1, so "let x=0" returns 1. An arithmetic error gives 1.
Task Shell::b_let(Args& a, Io& io) {
  if (a.size() < 2) {
    err(io, "let: expression expected");
    co_return 1;
  }
  std::int64_t v = 0;
  try {
    for (std::size_t i = 1; i < a.size(); ++i) v = eval_arith_string(a[i], io);
  } catch (ExitSignal&) {
    co_return 1;
  }
  co_return v != 0 ? 0 : 1;
}

// State lives in OPTIND (the index of the current word, from 1), st.getopts_pos (the character
// position inside that word, 0 between words) and last_optind_ (OPTIND after the previous call).
// Operands after the name replace the positional parameters as input.
Task Shell::b_getopts(Args& a, Io& io) {
  if (a.size() < 3) {
    err(io, "getopts: usage: getopts optstring name [arg ...]");
    co_return 2;
  }
  std::string optstring = a[1], name = a[2];
  std::vector<std::string> args = a.size() > 3 ? std::vector<std::string>(a.begin() + 3, a.end()) : st.positional;
  bool silent = !optstring.empty() && optstring[0] == ':';
  bool ok = false;
  std::int64_t optind = parse_int_prefix(get_var("OPTIND").value_or("1"), &ok);
  if (!ok || optind < 1) optind = 1;
  // If OPTIND is 1 now but the previous call left it elsewhere, the script has reset it, so the
  // position inside a word is dropped too.
  if (optind == 1 && st.getopts_pos > 0 && last_optind_ != 1) st.getopts_pos = 0;
  // End of options: the name gets "?", OPTARG is unset, the status is 1, and OPTIND is reset to 1
  // only when there are no arguments.
  auto finish = [&]() -> int {
    set_var(name, "?");
    if (args.empty()) {
      optind = 1;
      set_var("OPTIND", "1");
    }
    unset_var("OPTARG");
    st.getopts_pos = 0;
    last_optind_ = optind;
    return 1;
  };
  if (static_cast<std::size_t>(optind) > args.size()) co_return finish();
  const std::string& cur = args[optind - 1];
  if (st.getopts_pos == 0) {
    // A word that is not an option, or a lone "-", ends the scan; "--" is consumed first.
    if (cur.size() < 2 || cur[0] != '-') co_return finish();
    if (cur == "--") {
      ++optind;
      set_var("OPTIND", std::to_string(optind));
      co_return finish();
    }
    st.getopts_pos = 1;
  }
  // Example with optstring "ab:" and args "-ab" "x": the first call returns 'a' and OPTIND stays
  // 1. The second reaches 'b' at the end of the word, so OPTARG="x" and OPTIND becomes 3.
  char c = cur[st.getopts_pos++];
  bool at_end = static_cast<std::size_t>(st.getopts_pos) >= cur.size();
  auto advance = [&]() {
    ++optind;
    st.getopts_pos = 0;
  };
  auto p = optstring.find(c);
  // An unknown letter, or ':' itself, sets the name to "?". In silent mode (optstring starting
  // with ':') OPTARG holds the letter; otherwise a message is printed. The status is 0 either way.
  if (c == ':' || p == std::string::npos) {
    if (silent) {
      set_var("OPTARG", std::string(1, c));
    } else {
      err(io, std::string("illegal option -- ") + c);
      unset_var("OPTARG");
    }
    set_var(name, "?");
    if (at_end) advance();
    set_var("OPTIND", std::to_string(optind));
    last_optind_ = optind;
    co_return 0;
  }
  // The argument is the rest of the word ("-bfoo" gives "foo") or else the next word. If neither
  // exists, silent mode sets the name to ":" and OPTARG to the letter; otherwise a message is
  // printed and the name gets "?".
  if (p + 1 < optstring.size() && optstring[p + 1] == ':') {
    if (!at_end) {
      set_var("OPTARG", cur.substr(st.getopts_pos));
      advance();
    } else if (static_cast<std::size_t>(optind) < args.size()) {
      set_var("OPTARG", args[optind]);
      optind += 2;
      st.getopts_pos = 0;
    } else {
      advance();
      if (silent) {
        set_var(name, ":");
        set_var("OPTARG", std::string(1, c));
      } else {
        err(io, std::string("option requires an argument -- ") + c);
        set_var(name, "?");
        unset_var("OPTARG");
      }
      set_var("OPTIND", std::to_string(optind));
      last_optind_ = optind;
      co_return 0;
    }
  } else {
    unset_var("OPTARG");
    if (at_end) advance();
  }
  set_var("OPTIND", std::to_string(optind));
  last_optind_ = optind;
  if (!valid_name(name)) {
    err(io, "getopts: `" + name + "': not a valid identifier");
    co_return 2;
  }
  set_var(name, std::string(1, c));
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

// Checks keywords, then functions, then builtins, then utilities, which are reported at
// /usr/bin/<name>. -p and -P skip the first three and print only a path. -t prints one word, and
// -a is ignored. A name not found gives status 1, with a message unless -t or -p is set.
Task Shell::b_type(Args& a, Io& io) {
  bool terse = false, path_only = false, all = false;
  std::size_t i = 1;
  for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
    for (char c : a[i].substr(1)) {
      if (c == 't') terse = true;
      else if (c == 'p' || c == 'P') path_only = true;
      else if (c == 'a') all = true;
    }
  }
  (void)all;
  int status = 0;
  for (; i < a.size(); ++i) {
    const std::string& n = a[i];
    if (!path_only && is_keyword(n)) {
      io.out().write(terse ? "keyword\n" : n + " is a shell keyword\n");
    } else if (!path_only && st.functions.count(n)) {
      io.out().write(terse ? "function\n" : n + " is a function\n");
    } else if (!path_only && builtins().count(n)) {
      io.out().write(terse ? "builtin\n" : n + " is a shell builtin\n");
    } else if (utilities.contains(n)) {
      if (path_only) io.out().write("/usr/bin/" + n + "\n");
      else io.out().write(terse ? "file\n" : n + " is /usr/bin/" + n + "\n");
    } else {
      if (!terse && !path_only) err(io, "type: " + n + ": not found");
      status = 1;
    }
  }
  co_return status;
}

// -v prints the name for a function, builtin or keyword, and a /usr/bin path for a utility; -V
// hands the name to type instead. Otherwise the command runs as a builtin or utility, never as a
// function, and 127 means neither exists.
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
  if (i >= a.size()) co_return 0;
  if (v || V) {
    int status = 0;
    for (; i < a.size(); ++i) {
      const std::string& n = a[i];
      if (st.functions.count(n) || builtins().count(n) || is_keyword(n)) {
        if (V) {
          Args t{"type", n};
          co_await b_type(t, io);
        } else {
          io.out().write(n + "\n");
        }
      } else if (utilities.contains(n)) {
        io.out().write(V ? n + " is /usr/bin/" + n + "\n" : "/usr/bin/" + n + "\n");
      } else {
        if (V) err(io, "command: " + n + ": not found");
        status = 1;
      }
    }
    co_return status;
  }
  std::vector<std::string> rest(a.begin() + static_cast<long>(i), a.end());
  auto bit = builtins().find(rest[0]);
  if (bit != builtins().end()) co_return co_await (this->*(bit->second))(rest, io);
  if (const Utility* u = utilities.find(rest[0])) co_return co_await run_utility(*u, std::move(rest), io);
  err(io, rest[0] + ": command not found");
  co_return 127;
}

// Runs only builtins: any other name gives status 1, and no name gives 0.
Task Shell::b_builtin(Args& a, Io& io) {
  if (a.size() < 2) co_return 0;
  std::vector<std::string> rest(a.begin() + 1, a.end());
  auto bit = builtins().find(rest[0]);
  if (bit == builtins().end()) {
    err(io, "builtin: " + rest[0] + ": not a shell builtin");
    co_return 1;
  }
  co_return co_await (this->*(bit->second))(rest, io);
}

Task Shell::b_trap(Args& a, Io& io) {
  // Traps are listed as re-runnable trap commands, in the map's key order.
  if (a.size() == 1 || (a.size() == 2 && a[1] == "-p")) {
    for (auto& [sig, cmd] : st.traps) io.out().write("trap -- " + shell_quote(cmd) + " " + sig + "\n");
    co_return 0;
  }
  if (a[1] == "-l") {
    io.out().write(" 1) SIGHUP\t 2) SIGINT\t 3) SIGQUIT\t 9) SIGKILL\t15) SIGTERM\n");
    co_return 0;
  }
  std::size_t i = 1;
  if (a[i] == "--") ++i;
  std::string action = a[i++];
  bool reset = action == "-";
  // With only one word, that word is the signal to reset; only "0" is renamed to EXIT here, and no
  // SIG prefix is stripped.
  if (i >= a.size()) {
    // `trap SIG` resets it
    st.traps.erase(action == "0" ? "EXIT" : action);
    co_return 0;
  }
  int status = 0;
  for (; i < a.size(); ++i) {
    std::string sig = a[i];
    // "SIGINT" is stored as "INT" and "0" as "EXIT", while numbers stay as given, so "2" and "INT"
    // are separate entries.
    if (sig.rfind("SIG", 0) == 0) sig = sig.substr(3);
    if (sig == "0") sig = "EXIT";
    static const char* known[] = {"EXIT", "ERR", "DEBUG", "RETURN", "HUP", "INT", "QUIT", "TERM", "USR1", "USR2",
                                  "PIPE", "ALRM", "CHLD", "1", "2", "3", "9", "15", "KILL", "WINCH", "CONT", "TSTP"};
    bool ok = false;
    for (auto* k : known)
      if (sig == k) ok = true;
    if (!ok) {
      err(io, "trap: " + a[i] + ": invalid signal specification");
      status = 1;
      continue;
    }
    if (reset) st.traps.erase(sig);
    else st.traps[sig] = action;
  }
  co_return status;
}

// With no command it returns 0. Otherwise the command runs through run_argv, and its status ends
// the shell by ExitSignal.
Task Shell::b_exec(Args& a, Io& io) {
  if (a.size() == 1) co_return 0;
  std::vector<std::string> rest(a.begin() + 1, a.end());
  int status = co_await run_argv(std::move(rest), io, nullptr);
  throw ExitSignal{status};
}

}  // namespace kivo::shell
