// Glob pattern text helpers, brace expansion and quoting helpers.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "shell/exec/shell_state.hpp"
#include "shell/expand/unicode.hpp"

namespace kivo::shell {
namespace {

}  // namespace

bool has_glob_chars(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '*' || p[i] == '?' || p[i] == '[') return true;
    if ((p[i] == '@' || p[i] == '+' || p[i] == '!') && i + 1 < p.size() && p[i + 1] == '(') return true;
  }
  return false;
}

std::string glob_unescape(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    out += p[i];
  }
  return out;
}

std::string glob_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '(' || c == ')' || c == '|' || c == '@' ||
        c == '!' || c == '+' || c == '-' || c == '^')
      out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Index just past a quoted region or expansion starting at raw[i], or i+1.
std::size_t skip_quoted(const std::string& raw, std::size_t i) {
  char c = raw[i];
  // A backslash covers itself and the next character, clamped at the end of raw.
  if (c == '\\') return std::min(i + 2, raw.size());
  if (c == '\'') {
    std::size_t e = raw.find('\'', i + 1);
    return e == std::string::npos ? raw.size() : e + 1;
  }
  if (c == '"') {
    for (std::size_t j = i + 1; j < raw.size(); ++j) {
      // Inside double quotes a backslash skips the next character, so \" does not close the quote.
      if (raw[j] == '\\') ++j;
      else if (raw[j] == '"') return j + 1;
    }
    return raw.size();
  }
  if (c == '$' && i + 1 < raw.size() && (raw[i + 1] == '{' || raw[i + 1] == '(')) {
    char open = raw[i + 1], close = open == '{' ? '}' : ')';
    int depth = 0;
    for (std::size_t j = i + 1; j < raw.size(); ++j) {
      if (raw[j] == '\\') {
        ++j;
        continue;
      }
      // Single quotes are skipped only inside $( ): there a quoted ')' must not close the group,
      // while in ${ } a quote is ordinary text.
      if (raw[j] == '\'' && open == '(') {
        std::size_t e = raw.find('\'', j + 1);
        j = e == std::string::npos ? raw.size() : e;
        continue;
      }
      // depth starts at 0 and counts the opening character at i+1 itself, so the group closes when
      // depth returns to zero.
      if (raw[j] == open) ++depth;
      if (raw[j] == close && --depth == 0) return j + 1;
    }
    return raw.size();
  }
  if (c == '`') {
    std::size_t e = raw.find('`', i + 1);
    return e == std::string::npos ? raw.size() : e + 1;
  }
  return i + 1;
}

// Accepts an optional sign followed by only digits; a value outside long long fails through stoll.
// width is nonzero only for a leading zero followed by more digits: "007" gives width 3, "7" and
// "0" give 0. The width counts the sign too, so "-05" gives 3.
bool parse_seq_int(const std::string& s, long long& v, int& width) {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  try {
    v = std::stoll(s);
  } catch (...) {
    return false;
  }
  std::size_t digits_at = i;
  width = (s.size() - digits_at > 1 && s[digits_at] == '0') ? static_cast<int>(s.size()) : 0;
  return true;
}

std::optional<std::vector<std::string>> sequence(const std::string& body) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t d = body.find("..", start);
    if (d == std::string::npos) {
      parts.push_back(body.substr(start));
      break;
    }
    parts.push_back(body.substr(start, d - start));
    start = d + 2;
  }
  // Only a..b or a..b..step is a sequence; any other count of ".." parts leaves the braces
  // literal.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  long long step = 1;
  int w = 0;
  if (parts.size() == 3) {
    if (!parse_seq_int(parts[2], step, w)) return std::nullopt;
    // The sign of the step is ignored and a zero step is read as 1; the direction comes from a and
    // b alone.
    if (step < 0) step = -step;
    if (step == 0) step = 1;
  }
  std::vector<std::string> out;
  long long a, b;
  int wa = 0, wb = 0;
  if (parse_seq_int(parts[0], a, wa) && parse_seq_int(parts[1], b, wb)) {
    int width = std::max(wa, wb);
    // More than 100000 steps makes the group stay literal. For example 1..1000000 is kept as text,
    // while 1..10..3 yields 1 4 7 10.
    if ((b > a ? (b - a) : (a - b)) / step > 100000) return std::nullopt;
    for (long long v = a; a <= b ? v <= b : v >= b; v += a <= b ? step : -step) {
      std::string s = std::to_string(v < 0 ? -v : v);
      // The padding width includes a minus sign. With width 3, the value -5 gives "5" padded with
      // one zero to "-05".
      int pad = width - static_cast<int>(s.size()) - (v < 0 ? 1 : 0);
      if (pad > 0) s = std::string(pad, '0') + s;
      out.push_back((v < 0 ? "-" : "") + s);
    }
    return out;
  }
  // A letter range needs exactly one alphabetic character on each side; it walks the character
  // codes, so a..e..2 yields a c e.
  if (parts[0].size() == 1 && parts[1].size() == 1 && std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
      std::isalpha(static_cast<unsigned char>(parts[1][0]))) {
    char x = parts[0][0], y = parts[1][0];
    for (int v = x; x <= y ? v <= y : v >= y; v += x <= y ? static_cast<int>(step) : -static_cast<int>(step))
      out.push_back(std::string(1, static_cast<char>(v)));
    return out;
  }
  return std::nullopt;
}

void brace_rec(const std::string& raw, std::size_t from, std::vector<std::string>& out, std::size_t max, int depth = 0) {
  // Expansion stops once out holds more than max words; callers check the same bound after each
  // recursive call.
  if (out.size() > max) return;
  if (depth > 256) {  // too many brace groups in one word: the rest stays literal
    out.push_back(raw);
    return;
  }
  for (std::size_t i = from; i < raw.size();) {
    char c = raw[i];
    // Quoted text, escapes and $( ) / ${ } expansions are skipped whole, so braces inside them
    // never expand.
    if (c == '\\' || c == '\'' || c == '"' || c == '`' || (c == '$' && i + 1 < raw.size() && (raw[i + 1] == '{' || raw[i + 1] == '('))) {
      i = skip_quoted(raw, i);
      continue;
    }
    if (c != '{') {
      ++i;
      continue;
    }
    // find the matching '}' and top-level commas
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string::npos;
    for (std::size_t j = i; j < raw.size();) {
      char d = raw[j];
      // The same skipping applies while searching for the closing brace and for top-level commas.
      if (d == '\\' || d == '\'' || d == '"' || d == '`' || (d == '$' && j + 1 < raw.size() && (raw[j + 1] == '{' || raw[j + 1] == '('))) {
        j = skip_quoted(raw, j);
        continue;
      }
      if (d == '{') ++depth;
      else if (d == '}') {
        if (--depth == 0) {
          close = j;
          break;
        }
      } else if (d == ',' && depth == 1) {
        commas.push_back(j);
      }
      ++j;
    }
    // An unmatched '{' leaves the rest of the word unexpanded and the word is emitted as it
    // stands.
    if (close == std::string::npos) return void(out.push_back(raw));
    std::string prefix = raw.substr(0, i), suffix = raw.substr(close + 1);
    std::vector<std::string> alts;
    if (!commas.empty()) {
      std::size_t s = i + 1;
      for (std::size_t cpos : commas) {
        alts.push_back(raw.substr(s, cpos - s));
        s = cpos + 1;
      }
      alts.push_back(raw.substr(s, close - s));
    } else if (auto seq = sequence(raw.substr(i + 1, close - i - 1))) {
      alts = std::move(*seq);
    } else {
      // A brace group with neither commas nor a valid sequence, such as {x}, stays literal; the
      // scan resumes just after its '{'.
      ++i;
      continue;
    }
    for (auto& alt : alts) {
      std::string next = prefix + alt + suffix;
      // Rescanning starts at the end of the prefix, so only the alternative and the suffix can
      // expand further. For example "a{b,c}{d,e}" yields abd abe acd ace.
      brace_rec(next, prefix.size(), out, max, depth + 1);
      if (out.size() > max) return;
    }
    return;
  }
  out.push_back(raw);
}

}  // namespace

std::vector<std::string> brace_expand(const std::string& raw, std::size_t max_words) {
  std::vector<std::string> out;
  // keep the expansion's memory bounded too: at most ~16 MiB of words
  std::size_t budget = (16u << 20) / std::max<std::size_t>(raw.size(), 1);
  brace_rec(raw, 0, out, std::min(max_words, std::max<std::size_t>(budget, 1)));
  return out;
}

namespace {

// The characters a $'...' form spells out: control characters, bytes that are not UTF-8, and
// the C1 controls (U+0080..U+009F), as bash does in a UTF-8 locale.
bool needs_ansi_c(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    Utf8Char u = decode_utf8(s, i);
    // decode_utf8 returns code points of kRawByte or above for bytes that are not valid UTF-8.
    if (u.cp >= kRawByte || (u.cp >= 0x80 && u.cp <= 0x9f)) return true;
    i += u.len;
  }
  return false;
}

// $'...' with bash's escapes: \a \b \t \n \v \f \r \E, \' and \\, octal for the other
// control characters and for bytes that are not (printable) UTF-8; printable characters stay.
std::string ansi_c_quote(std::string_view s) {
  std::string out = "$'";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '\a': esc = "\\a"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\v': esc = "\\v"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case 0x1b: esc = "\\E"; break;
      case '\'': esc = "\\'"; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc) {
      out += esc;
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool printable = c >= 0x20 && c != 0x7f;
    if (c >= 0x80) {
      Utf8Char u = decode_utf8(s, i);
      printable = u.cp < kRawByte && !(u.cp >= 0x80 && u.cp <= 0x9f);
      len = printable ? u.len : 1;
      // An invalid byte is one octal escape; a C1 control spells every byte of its UTF-8 encoding,
      // so a two-byte one becomes two \ooo escapes.
      if (!printable) len = u.cp < kRawByte ? u.len : 1;  // a C1 control: every byte in octal
    }
    if (printable) {
      out.append(s.substr(i, len));
    } else {
      for (std::size_t k = 0; k < len; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(s[i + k]));
        out += buf;
      }
    }
    i += len;
  }
  return out + "'";
}

}  // namespace

std::string shell_quote(const std::string& s) {
  if (s.empty()) return "''";
  if (needs_ansi_c(s)) return ansi_c_quote(s);
  bool plain = true;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::strchr("_-./:=+,%@^", c) || c >= 0x80)) plain = false;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    // A single quote closes the quoting, adds an escaped quote and reopens it, so "it's" becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::int64_t parse_int_prefix(const std::string& s, bool* ok) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::size_t start = i;
  unsigned long long v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // ok is true only when at least one digit was read and nothing but whitespace follows. "12a"
  // returns 12 with ok false, and "-" returns 0 with ok false.
  if (ok) *ok = i > start && i == s.size();
  return static_cast<std::int64_t>(neg ? 0 - v : v);  // wraps like bash
}

}  // namespace kivo::shell

namespace kivo::shell {

// A value as `declare -p` shows it: in double quotes, or $'...' when it holds control characters.
std::string declare_quote(const std::string& s) {
  if (needs_ansi_c(s)) return ansi_c_quote(s);
  std::string o = "\"";
  for (char c : s) {
    // These four characters keep their special meaning inside double quotes, so each gets a
    // backslash.
    if (c == '"' || c == '\\' || c == '$' || c == '`') o += '\\';
    o += c;
  }
  return o + "\"";
}

std::string declare_key(const std::string& k) {
  // An empty key is never plain, so it is shown as "".
  bool plain = !k.empty();
  for (unsigned char c : k)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c >= 0x80)) plain = false;
  return plain ? k : declare_quote(k);
}

std::string backslash_quote(const std::string& s) {
  if (s.empty()) return "''";
  if (needs_ansi_c(s)) return ansi_c_quote(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // '~' and '#' are escaped only as the first character, where they would start tilde expansion
    // or a comment.
    if (std::strchr(" \t'\"\\|&;()<>!{}*[]?^$`,", c) || ((c == '~' || c == '#') && i == 0)) out += '\\';
    out += c;
  }
  return out;
}

std::string quote_always(const std::string& s) {
  if (needs_ansi_c(s)) return ansi_c_quote(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace kivo::shell
