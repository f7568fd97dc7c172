// od, tac and expr.
#include <algorithm>
#include <cstdio>

#include "shell/commands/common.hpp"
#include "shell/commands/standard_list.hpp"
#include "shell/textproc/regex.hpp"

namespace kivo::shell::commands {

using textproc::OptSpec;

namespace {

// One output type of od; the letter 'a' is stored as 'c'.
struct OdFormat {
  char kind;   // 'c', 'o', 'x', 'd', 'u'
  int size;    // bytes per unit
  int width;   // printed width of one unit, without the separating space
};

// Parses TYPE[SIZE]: "x" gives size 2 and width 4, "d" gives size 4 and width 11. Any other
// letter, a size outside 1, 2, 4 and 8, or anything after c or a gives nullopt.
std::optional<OdFormat> od_format(std::string_view spec) {
  if (spec.empty()) return std::nullopt;
  OdFormat f{spec[0], 0, 0};
  if (f.kind == 'c' || f.kind == 'a') {
    if (spec.size() != 1) return std::nullopt;
    f.kind = 'c';
    f.size = 1;
    f.width = 3;
    return f;
  }
  if (std::string_view("oxdu").find(f.kind) == std::string_view::npos) return std::nullopt;
  std::string_view rest = spec.substr(1);
  // Default sizes: 4 bytes for d and u, 2 for o and x.
  f.size = f.kind == 'd' || f.kind == 'u' ? 4 : 2;
  if (!rest.empty()) {
    if (rest == "C") f.size = 1;
    else if (rest == "S") f.size = 2;
    else if (rest == "I" || rest == "L") f.size = rest == "I" ? 4 : 8;
    else {
      auto n = textproc::parse_integer(rest);
      if (!n || (*n != 1 && *n != 2 && *n != 4 && *n != 8)) return std::nullopt;
      f.size = static_cast<int>(*n);
    }
  }
  // Width of the widest value of this size.
  unsigned long long max = f.size == 8 ? ~0ULL : (1ULL << (8 * f.size)) - 1;
  char buf[32];
  // o2: 65535 is "177777", width 6; x takes two digits per byte; d measures the most negative
  // value, so d2 gives "-32768", width 6 with the sign. Kind 'c' never gets here.
  switch (f.kind) {
    case 'o': f.width = std::snprintf(buf, sizeof buf, "%llo", max); break;
    case 'x': f.width = 2 * f.size; break;
    case 'u': f.width = std::snprintf(buf, sizeof buf, "%llu", max); break;
    case 'd': f.width = std::snprintf(buf, sizeof buf, "%lld", -static_cast<long long>(max / 2) - 1); break;
  }
  return f;
}

// Named control characters print as C escapes, printable ASCII as itself, every other byte as
// three octal digits, such as 0x1b as "033".
std::string od_char(unsigned char c) {
  switch (c) {
    case '\0': return "\\0";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
  }
  if (c >= 32 && c < 127) return std::string(1, static_cast<char>(c));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", c);
  return buf;
}

// Builds the value from f.size bytes, least significant first: bytes 01 02 under x2 make 0x0201,
// printed "0201". Only o and x are zero-padded here; u and d are right-aligned by the caller.
std::string od_unit(const OdFormat& f, const unsigned char* p) {
  if (f.kind == 'c') return od_char(p[0]);
  unsigned long long v = 0;
  for (int i = f.size - 1; i >= 0; --i) v = (v << 8) | p[i];  // little-endian
  char buf[40];
  switch (f.kind) {
    case 'o': std::snprintf(buf, sizeof buf, "%0*llo", f.width, v); break;
    case 'x': std::snprintf(buf, sizeof buf, "%0*llx", f.width, v); break;
    case 'u': std::snprintf(buf, sizeof buf, "%llu", v); break;
    default: {
      long long s = static_cast<long long>(v);
      // Sign extension for sizes under 8: under d1 the byte 0xff has its top bit set, so 255 − 256
      // gives −1; size 8 is just reinterpreted.
      if (f.size < 8 && (v >> (8 * f.size - 1)) & 1) s = static_cast<long long>(v) - (1LL << (8 * f.size));
      std::snprintf(buf, sizeof buf, "%lld", s);
    }
  }
  return buf;
}

// 'd' gives 7 decimal digits, 'x' 6 hex digits, 'n' nothing, and any other radix 7 octal digits,
// so offset 16 prints "0000020".
std::string od_address(char radix, size_t offset) {
  char buf[32];
  switch (radix) {
    case 'd': std::snprintf(buf, sizeof buf, "%07zu", offset); break;
    case 'x': std::snprintf(buf, sizeof buf, "%06zx", offset); break;
    case 'n': return "";
    default: std::snprintf(buf, sizeof buf, "%07zo", offset); break;
  }
  return buf;
}

}  // namespace

asio::awaitable<int> od(CommandContext& ctx) {
  static const OptSpec specs[] = {
      {'A', 'A', "address-radix", true}, {'t', 't', "format", true}, {'c', 'c', ""}, {'b', 'b', ""},
      {'x', 'x', ""}, {'o', 'o', ""}, {'d', 'd', ""}, {'v', 'v', "output-duplicates"},
      {'w', 'w', "width", true}, {'N', 'N', "read-bytes", true}, {'j', 'j', "skip-bytes", true}};
  auto args = parse_or_complain(ctx, specs);
  if (!args) co_return 1;
  // Octal addresses unless -A says otherwise.
  char radix = 'o';
  std::vector<OdFormat> formats;
  size_t width = 16;
  // Each type option adds one output line per chunk, in the order the options were given.
  for (const auto& o : args->opts) {
    std::optional<OdFormat> f;
    switch (o.id) {
      case 'A':
        // The radix must be exactly one of d, o, x or n.
        if (o.value.size() != 1 || std::string_view("doxn").find(o.value[0]) == std::string_view::npos) {
          complain(ctx, "invalid output address radix '" + o.value + "'" +
                            "; it must be one character from [doxn]");
          co_return 1;
        }
        radix = o.value[0];
        continue;
      case 't': {
        // Several types may be joined in one argument ("-t x1c" is rare; accept "x1" and "c").
        f = od_format(o.value);
        if (!f) {
          complain(ctx, "invalid type string " + curly(o.value));
          co_return 1;
        }
        break;
      }
      case 'c': f = od_format("c"); break;
      case 'b': f = od_format("o1"); break;
      case 'x': f = od_format("x2"); break;
      case 'o': f = od_format("o2"); break;
      case 'd': f = od_format("u2"); break;
      case 'w': {
        // -w with no value means 32 bytes a line; without -w the width is 16.
        auto n = textproc::parse_integer(o.value.empty() ? "32" : o.value);
        if (!n || *n <= 0) {
          complain(ctx, "invalid -w argument " + curly(o.value));
          co_return 1;
        }
        width = static_cast<size_t>(*n);
        continue;
      }
      // -v, -N and -j are read after this loop; they add no format.
      default: continue;
    }
    formats.push_back(*f);
  }
  if (formats.empty()) formats.push_back(*od_format("o2"));
  std::string data;
  // All inputs are joined into one stream, so addresses run on across files; unreadable ones are
  // reported, and the others still read.
  auto ops = operands_or_stdin(args->operands);
  int status = 0;
  bool read_any = false;
  for (const auto& op : ops) {
    auto c = co_await read_or_report(ctx, op, status);
    if (!c) continue;
    read_any = true;
    data += *c;
  }
  if (!read_any) co_return status;  // no input at all: not even the final offset
  size_t base = 0;  // -j: addresses count from the input's start
  if (auto j = args->last('j')) {
    auto n = textproc::parse_integer(*j);
    // Skipping past the combined input is an error, but skipping exactly all of it leaves empty
    // data; a non-numeric or non-positive -j is ignored.
    if (n && *n > 0 && static_cast<std::uint64_t>(*n) > data.size()) {
      complain(ctx, "cannot skip past end of combined input");
      co_return 1;
    }
    if (n && *n > 0) {
      base = static_cast<size_t>(*n);
      // The skipped bytes are dropped, and base keeps the printed addresses counting from the
      // input's start.
      data.erase(0, base);
    }
  }
  if (auto nb = args->last('N')) {
    auto n = textproc::parse_integer(*nb);
    // -N only shortens; an invalid or negative count is ignored.
    if (n && *n >= 0 && static_cast<size_t>(*n) < data.size()) data.resize(static_cast<size_t>(*n));
  }
  // Every byte gets the same room across formats so that the lines line up.
  size_t per_byte = 0;
  // Room per byte is ceil((width + 1) / size): o2 gives 4, c gives 4, x2 gives 3. Mixing -c with
  // -x2 therefore gives 4 per byte, so fields of 4 and 8 columns.
  for (const auto& f : formats)
    per_byte = std::max(per_byte, (static_cast<size_t>(f.width) + 1 + f.size - 1) / f.size);
  std::string out;
  std::string previous;
  bool starred = false;
  // One chunk of `width` bytes per step; the last may be shorter.
  for (size_t off = 0; off < data.size(); off += width) {
    std::string chunk = data.substr(off, width);
    // A full-width chunk equal to the last printed one is replaced by a single "*" line for the
    // whole run; the first chunk and a short last chunk always print.
    if (!args->has('v') && off > 0 && chunk == previous && chunk.size() == width) {
      if (!starred) out += "*\n";
      starred = true;
      continue;
    }
    starred = false;
    previous = chunk;
    bool first_format = true;
    for (const auto& f : formats) {
      // Only the first type's line carries the address; the others are indented 7 spaces, or none
      // with -An.
      out += first_format ? od_address(radix, base + off) : std::string(radix == 'n' ? 0 : 7, ' ');
      first_format = false;
      std::string padded = chunk;
      while (padded.size() % static_cast<size_t>(f.size)) padded += '\0';
      // With one type each unit gets its width plus one space; with several, each unit gets
      // per_byte columns per byte, so units of different types line up.
      size_t field = formats.size() == 1 ? static_cast<size_t>(f.width) + 1
                                         : per_byte * static_cast<size_t>(f.size);
      for (size_t k = 0; k < padded.size(); k += static_cast<size_t>(f.size)) {
        std::string unit = od_unit(f, reinterpret_cast<const unsigned char*>(padded.data() + k));
        if (unit.size() < field) out.append(field - unit.size(), ' ');
        out += unit;
      }
      out += '\n';
    }
  }
  // The closing line is the address just past the last byte: 5 bytes give "0000005".
  if (radix != 'n') out += od_address(radix, base + data.size()) + "\n";
  emit(ctx, out);
  co_return status;
}

// ---------------------------------------------------------------------------------------- tac

asio::awaitable<int> tac(CommandContext& ctx) {
  // Takes no options.
  auto args = parse_or_complain(ctx, {});
  if (!args) co_return 1;
  auto ops = operands_or_stdin(args->operands);
  int status = 0;
  for (const auto& op : ops) {
    // An unreadable file is reported and skipped with status 1; each readable file is reversed on
    // its own.
    auto c = co_await read_operand(ctx, op);
    if (!c) {
      complain(ctx, "failed to open '" + op + "' for reading: " + io_error_text(c.error()));
      status = 1;
      continue;
    }
    // Records end with a newline; a last record without one is printed as it is.
    std::string_view text = *c;
    std::string out;
    out.reserve(text.size());
    // [start, end) is one record; every record but a trailing unterminated one ends in '\n'.
    size_t end = text.size();
    while (end > 0) {
      // Leaving out the record's own newline makes rfind find the end of the previous record.
      size_t body_end = text[end - 1] == '\n' ? end - 1 : end;
      // For "a\nb\n": end 4 finds newline 1, giving "b\n", then "a\n", so "b\na\n". For "a\nb" the
      // output is "ba\n".
      size_t nl = body_end == 0 ? std::string_view::npos : text.rfind('\n', body_end - 1);
      size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      out.append(text.substr(start, end - start));
      end = start;
    }
    emit(ctx, out);
  }
  co_return status;
}

// --------------------------------------------------------------------------------------- expr

namespace {

// No shown code changes status, so every evaluation error exits with 2.
struct ExprError {
  std::string message;
  int status = 2;
};

// Recursive descent over the argument words, one method per precedence level: |, &, the
// comparisons, + and -, * / %, ':' and then the primaries. Every value is kept as text, and pos_
// is the shared cursor.
class ExprEval {
 public:
  explicit ExprEval(std::vector<std::string> toks) : t_(std::move(toks)) {}

  // The whole word list must be used: "expr 1 2" stops at "2" with a syntax error.
  std::optional<std::string> run(ExprError& err) {
    auto v = parse_or(err);
    if (!v) return std::nullopt;
    if (pos_ < t_.size()) {
      err.message = "syntax error: unexpected argument " + curly(t_[pos_]);
      return std::nullopt;
    }
    return v;
  }

 private:
  // Integers are computed in 128 bits, so every result of two 64-bit operands is exact
  // (-9223372036854775808 / -1 included); past that the result is refused, not wrapped.
  using Wide = __int128;
  // Accepts an optional '-' and digits only, so "+5", " 5", "", "-" and values past 128 bits count
  // as non-integers.
  static bool is_int(const std::string& s, Wide& v) {
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    Wide n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n)) return false;
    }
    v = s[0] == '-' ? -n : n;
    return true;
  }
  // Each digit is taken from v % 10 and made positive, and v is never negated, so the most
  // negative value prints as well; −120 gives the digits "021-", reversed to "-120".
  static std::string wide_text(Wide v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    std::string digits;
    while (v != 0) {
      int d = static_cast<int>(v % 10);
      digits += static_cast<char>('0' + (d < 0 ? -d : d));
      v /= 10;
    }
    if (neg) digits += '-';
    return std::string(digits.rbegin(), digits.rend());
  }
  // Null means the empty string or an integer zero such as "0", "-0" or "000"; "+0" is not one.
  static bool is_null(const std::string& s) {
    Wide v;
    return s.empty() || (is_int(s, v) && v == 0);
  }
  bool at(std::string_view op) const { return pos_ < t_.size() && t_[pos_] == op; }
  // Only checks that a word remains; the empty string it returns just marks success.
  std::optional<std::string> need_operand(const std::string& after, ExprError& err) {
    if (pos_ >= t_.size()) {
      err.message = "syntax error: missing argument after " + curly(after);
      return std::nullopt;
    }
    return std::string();
  }

  using Value = std::optional<std::string>;

  // One left-associative level of the grammar: operands parsed by `next`, joined by any of
  // `ops` and folded left to right by `combine(op, l, r)`; an operator needs an operand after it.
  template <class Combine>
  Value level(Value (ExprEval::*next)(ExprError&), std::initializer_list<std::string_view> ops,
              ExprError& err, Combine combine) {
    // Folds left: "1 - 2 - 3" is (1 − 2) − 3 = −4.
    auto l = (this->*next)(err);
    while (l && pos_ < t_.size() && std::find(ops.begin(), ops.end(), t_[pos_]) != ops.end()) {
      std::string op = t_[pos_++];
      // An operator as the last word fails with "missing argument after" that operator.
      if (!need_operand(op, err)) return std::nullopt;
      auto r = (this->*next)(err);
      if (!r) return std::nullopt;
      l = combine(op, *l, *r);
    }
    return l;
  }

  std::optional<std::string> parse_or(ExprError& err) {
    return level(&ExprEval::parse_and, {"|"}, err, [](const std::string&, const std::string& l,
                                                       const std::string& r) -> Value {
      // Gives l unless it is null, else r unless it is null, else "0": "'' | 5" gives 5.
      return is_null(l) ? (is_null(r) ? std::string("0") : r) : l;
    });
  }
  std::optional<std::string> parse_and(ExprError& err) {
    return level(&ExprEval::parse_cmp, {"&"}, err, [](const std::string&, const std::string& l,
                                                      const std::string& r) -> Value {
      // Gives l only when neither side is null; otherwise "0".
      return (is_null(l) || is_null(r)) ? std::string("0") : l;
    });
  }
  std::optional<std::string> parse_cmp(ExprError& err) {
    return level(&ExprEval::parse_add, {"=", "==", "!=", "<", "<=", ">", ">="}, err,
                 [](const std::string& op, const std::string& l, const std::string& r) -> Value {
                   Wide a, b;
                   int c;
                   // Two integers compare as numbers, anything else by bytes: "10 < 9" gives 0,
                   // "10 < a" gives 1.
                   if (is_int(l, a) && is_int(r, b)) c = a < b ? -1 : a > b ? 1 : 0;
                   else c = l.compare(r) < 0 ? -1 : l.compare(r) > 0 ? 1 : 0;
                   bool res = (op == "=" || op == "==") ? c == 0 : op == "!=" ? c != 0 : op == "<" ? c < 0
                              : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
                   return std::string(res ? "1" : "0");
                 });
  }
  std::optional<std::string> arith(const std::string& op, const std::string& l,
                                   const std::string& r, ExprError& err) {
    Wide a, b;
    if (!is_int(l, a) || !is_int(r, b)) {
      err.message = "non-integer argument";
      return std::nullopt;
    }
    if ((op == "/" || op == "%") && b == 0) {
      err.message = "division by zero";
      return std::nullopt;
    }
    Wide v = 0;
    bool overflow = false;
    if (op == "+") overflow = __builtin_add_overflow(a, b, &v);
    else if (op == "-") overflow = __builtin_sub_overflow(a, b, &v);
    else if (op == "*") overflow = __builtin_mul_overflow(a, b, &v);
    else if (b == -1) overflow = op == "/" ? __builtin_sub_overflow(Wide(0), a, &v) : (v = 0, false);
    else v = op == "/" ? a / b : a % b;
    if (overflow) {
      err.message = "integer result too large";
      return std::nullopt;
    }
    return wide_text(v);
  }
  std::optional<std::string> parse_add(ExprError& err) {
    return level(&ExprEval::parse_mul, {"+", "-"}, err,
                 [&](const std::string& op, const std::string& l, const std::string& r) {
                   return arith(op, l, r, err);
                 });
  }
  std::optional<std::string> parse_mul(ExprError& err) {
    return level(&ExprEval::parse_match, {"*", "/", "%"}, err,
                 [&](const std::string& op, const std::string& l, const std::string& r) {
                   return arith(op, l, r, err);
                 });
  }
  std::optional<std::string> match(const std::string& s, const std::string& re, ExprError& err) {
    std::string error;
    // Wrapped in ^\( \), so the basic regular expression must match at the start of the string.
    auto p = textproc::Pattern::compile("^\\(" + re + "\\)", textproc::RegexSyntax::Basic, false, error);
    if (!p) {
      err.message = error;
      return std::nullopt;
    }
    // Does the expression have its own group? Then the result is that group's text.
    bool group = re.find("\\(") != std::string::npos;
    textproc::Match m;
    // No match gives "" if the expression has a group, else "0".
    if (!p->search(s, 0, m, true) || m.begin != 0) return group ? std::string() : std::string("0");
    if (group) {
      if (m.groups.size() > 2 && m.groups[2].first != std::string::npos)
        return s.substr(m.groups[2].first, m.groups[2].second - m.groups[2].first);
      return std::string();
    }
    // Without a group, the match's length in bytes: "abc : a." gives 2.
    return std::to_string(m.end - m.begin);
  }
  std::optional<std::string> parse_match(ExprError& err) {
    // ':' binds tighter than * / %.
    return level(&ExprEval::parse_primary, {":"}, err,
                 [&](const std::string&, const std::string& l, const std::string& r) {
                   return match(l, r, err);
                 });
  }
  std::optional<std::string> parse_primary(ExprError& err) {
    if (pos_ >= t_.size()) {
      // Raised when the words run out where an operand is needed, such as after a final "(".
      err.message = "syntax error: missing argument after " + curly(t_.empty() ? "" : t_.back());
      return std::nullopt;
    }
    std::string tok = t_[pos_++];
    if (tok == "(") {
      // Each level of parentheses recurses through every precedence level: keep the depth
      // well inside a worker thread's stack, sanitizer builds included.
      if (++depth_ > kMaxNesting) {
        err.message = "expression nested too deeply";
        return std::nullopt;
      }
      auto v = parse_or(err);
      --depth_;
      if (!v) return std::nullopt;
      if (!at(")")) {
        err.message = "syntax error: expecting ')' after " + curly(t_[pos_ - 1]);
        return std::nullopt;
      }
      ++pos_;
      return v;
    }
    // "length" with a word after it gives that word's byte length; as the last word it is a plain
    // string.
    if (tok == "length" && pos_ < t_.size()) return std::to_string(t_[pos_++].size());
    if (tok == "match" && pos_ + 1 < t_.size()) {
      std::string s = t_[pos_++], re = t_[pos_++];
      return match(s, re, err);
    }
    if (tok == "substr" && pos_ + 2 < t_.size()) {
      std::string s = t_[pos_++];
      Wide p, n;
      if (!is_int(t_[pos_++], p) || !is_int(t_[pos_++], n)) return std::string();
      // A non-integer, a position or length below 1, or a position past the end gives "": "substr
      // hello 2 3" gives "ell".
      if (p < 1 || n < 1 || p > static_cast<Wide>(s.size())) return std::string();
      size_t len = n > static_cast<Wide>(s.size()) ? s.size() : static_cast<size_t>(n);
      return s.substr(static_cast<size_t>(p - 1), len);
    }
    if (tok == "index" && pos_ + 1 < t_.size()) {
      std::string s = t_[pos_++], chars = t_[pos_++];
      // 1-based position of the first character of s that appears in chars, or 0: "index abc cb"
      // gives 2.
      size_t at = s.find_first_of(chars);
      return std::to_string(at == std::string::npos ? 0 : at + 1);
    }
    // '+' takes the next word literally, so "+ length" gives "length".
    if (tok == "+" && pos_ < t_.size()) return t_[pos_++];
    return tok;
  }

  // Argument words without the command name; pos_ indexes the next one to read.
  std::vector<std::string> t_;
  size_t pos_ = 0;
  static constexpr int kMaxNesting = 200;
  // Current depth of parentheses, checked against kMaxNesting.
  int depth_ = 0;
};

}  // namespace

asio::awaitable<int> expr(CommandContext& ctx) {
  // Drops the command name; all other arguments are expression words.
  std::vector<std::string> toks(ctx.args.begin() + (ctx.args.empty() ? 0 : 1), ctx.args.end());
  // One leading "--" is removed.
  if (!toks.empty() && toks[0] == "--") toks.erase(toks.begin());
  if (toks.empty()) {
    usage_error(ctx, "missing operand", "expr");
    co_return 2;
  }
  ExprError err;
  ExprEval eval(toks);
  auto v = eval.run(err);
  if (!v) {
    complain(ctx, err.message);
    co_return err.status;
  }
  ctx.print(*v + "\n");
  auto number = textproc::parse_integer(*v);
  // Exit 1 when the printed result is empty or zero, else 0; a result starting with '+', such as
  // "+0" from `expr + +0`, never counts as null.
  bool null = v->empty() || (number && *number == 0 && (*v)[0] != '+');
  co_return null ? 1 : 0;
}

}  // namespace kivo::shell::commands
