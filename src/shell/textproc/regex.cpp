#include "shell/textproc/regex.hpp"

#include <cctype>
#include <cstring>

#include "shell/textproc/ere_syntax.hpp"

namespace kivo::shell::textproc {

namespace {

bool has_meta(std::string_view p, bool extended) {
  for (char c : p) {
    switch (c) {
      case '\\': case '.': case '[': case ']': case '*': case '^': case '$':
        return true;
      case '+': case '?': case '(': case ')': case '{': case '}': case '|':
        if (extended) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character an awk escape of a character stands for, as gawk reads it in a regular
// expression: "\a \f \n \r \t \v", "\NNN" (one to three octal digits), "\xHH" (one or two hex
// digits), "\/" and "\"" themselves. p[i] is the character after the backslash; on a match `i`
// moves past the escape. Nullopt for the escapes that are operators of the expression ("\y",
// "\<", "\.", ...) or stand for their character anyway.
std::optional<char> awk_char_escape(std::string_view p, size_t& i) {
  const char n = p[i];
  char c = 0;
  switch (n) {
    case 'a': c = '\a'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case '/': case '"': c = n; break;
    case 'x': {
      if (i + 1 >= p.size() || hex_digit(p[i + 1]) < 0) return std::nullopt;
      int v = 0;
      size_t k = i + 1;
      for (; k < p.size() && k < i + 3 && hex_digit(p[k]) >= 0; ++k) v = v * 16 + hex_digit(p[k]);
      i = k;
      return static_cast<char>(v);
    }
    default:
      if (n >= '0' && n <= '7') {
        int v = 0;
        size_t k = i;
        for (; k < p.size() && k < i + 3 && p[k] >= '0' && p[k] <= '7'; ++k) v = v * 8 + (p[k] - '0');
        i = k;
        return static_cast<char>(v);
      }
      return std::nullopt;
  }
  ++i;
  return c;
}

// The character a backslash escape inside an awk bracket expression stands for: "\t" a tab,
// "\/" a slash, "\]" a bracket, "\b" a backspace, ...; p[i] is the character after the
// backslash, and `i` moves past the escape.
char awk_bracket_escape(std::string_view p, size_t& i) {
  if (auto c = awk_char_escape(p, i)) return *c;
  const char n = p[i++];
  return n == 'b' ? '\b' : n;
}

// The end of the bracket expression that starts at p[i] == '[' (the index after its ']'), npos
// when it has none; awk's escapes inside it are skipped whole when `awk`.
size_t bracket_end(std::string_view p, size_t i, bool awk) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  bool first = true;
  while (i < p.size()) {
    const char c = p[i];
    if (c == ']' && !first) return i + 1;
    first = false;
    if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '=' || p[i + 1] == '.')) {
      const size_t close = p.find(std::string{p[i + 1], ']'}, i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
      continue;
    }
    i += awk && c == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

// An awk expression with the escapes of characters outside bracket expressions decoded, as gawk
// decodes them before compiling (in a /literal/ and in a string used as an expression alike): the
// character then stands in the expression as written there ("\x2e" is any character, "\x41+"
// one or more "A"), except a backslash, which stays a backslash. "\8" and "\9" are the digits:
// awk has no back-references. Bracket expressions are left to copy_bracket.
std::string awk_escapes(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      const size_t end = bracket_end(p, i, true);
      if (end == std::string_view::npos) {
        out.append(p.substr(i));  // the translation reports it
        break;
      }
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out += p[i++];
      continue;
    }
    size_t next = i + 1;
    if (auto c = awk_char_escape(p, next)) {
      if (*c == '\\') out += '\\';
      out += *c;
    } else if (p[next] == '8' || p[next] == '9') {
      out += p[next++];
    } else {
      out += '\\';
      out += p[next++];
    }
    i = next;
  }
  return out;
}

// Copies a bracket expression starting at p[i] == '[' into out, escaping what ECMAScript
// would read differently (a backslash is literal inside POSIX brackets; in awk's it escapes the
// next character). Returns the index after the closing ']', or npos when unterminated; `error`
// tells which: an expression that ends right after "[" or "[^" is not one at all.
size_t copy_bracket(std::string_view p, size_t i, std::string& out, bool awk, std::string& error) {
  out += '[';
  ++i;
  if (i < p.size() && p[i] == '^') {
    out += '^';
    ++i;
  }
  const bool bare = i == p.size();
  auto unterminated = [&] {
    error = bare ? "Invalid regular expression" : "Unmatched [, [^, [:, [., or [=";
    return std::string_view::npos;
  };
  bool first = true;
  while (i < p.size()) {
    char c = p[i];
    if (c == ']' && !first) {
      out += ']';
      return i + 1;
    }
    first = false;
    if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '=' || p[i + 1] == '.')) {
      char kind = p[i + 1];
      size_t close = p.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return unterminated();
      out.append(p.substr(i, close + 2 - i));
      i = close + 2;
      continue;
    }
    ++i;
    if (awk && c == '\\' && i < p.size()) {
      c = awk_bracket_escape(p, i);
      if (c == '-' || c == '^') out += '\\';
    }
    if (c == '\\' || c == ']' || c == '[') out += '\\';
    out += c;
  }
  return unterminated();
}

}  // namespace

std::optional<std::string> posix_to_ecmascript(std::string_view p, bool extended, std::string& error,
                                               bool awk_brackets) {
  std::string out;
  out.reserve(p.size() + 8);
  // Whether a '*' here would be literal (start of the expression or of a group, after '|').
  bool at_start = true;
  int depth = 0;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    bool was_start = at_start;
    at_start = false;
    if (c == '[') {
      size_t next = copy_bracket(p, i, out, awk_brackets, error);
      if (next == std::string_view::npos) return std::nullopt;
      i = next;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        error = "Trailing backslash";
        return std::nullopt;
      }
      char n = p[i + 1];
      i += 2;
      if (!extended && (n == '(' || n == ')' || n == '{' || n == '}' || n == '|' || n == '+' ||
                        n == '?')) {
        if (n == '(') {
          ++depth;
          at_start = true;
        } else if (n == ')') {
          if (depth == 0) {
            error = "Unmatched ) or \\)";
            return std::nullopt;
          }
          --depth;
        } else if (n == '|') {
          at_start = true;
        }
        out += n;
        if (n == '{' && i < p.size() && p[i] == ',') out += '0';  // "\{,n\}" is "\{0,n\}"
        continue;
      }
      if (n == '<' || n == '>') {
        out += "\\b";
        continue;
      }
      if (n == '`') {
        out += "^";
        continue;
      }
      if (n == '\'') {
        out += "$";
        continue;
      }
      if ((n >= '1' && n <= '9') || n == 'w' || n == 'W' || n == 's' || n == 'S' || n == 'b' ||
          n == 'B') {
        out += '\\';
        out += n;
        continue;
      }
      if (n == 'n') {
        out += "\\n";
        continue;
      }
      if (n == 't') {
        out += "\\t";
        continue;
      }
      // Any other escaped character stands for itself.
      if (std::isalnum(static_cast<unsigned char>(n))) {
        out += n;
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (c == '*' && was_start) {
      out += "\\*";
      ++i;
      continue;
    }
    if (c == '^') {
      // In a basic expression '^' is an anchor only at the start.
      if (extended || was_start) {
        out += '^';
        at_start = true;
      } else {
        out += "\\^";
      }
      ++i;
      continue;
    }
    if (c == '$') {
      bool at_end = i + 1 == p.size() || (!extended && p.substr(i + 1, 2) == "\\)") ||
                    (!extended && p.substr(i + 1, 2) == "\\|");
      out += (extended || at_end) ? "$" : "\\$";
      ++i;
      continue;
    }
    if (!extended && (c == '(' || c == ')' || c == '{' || c == '}' || c == '|' || c == '+' ||
                      c == '?')) {
      out += '\\';
      out += c;
      ++i;
      continue;
    }
    if (extended) {
      if (c == '(') {
        ++depth;
        at_start = true;
      } else if (c == ')') {
        if (depth == 0) {
          out += "\\)";
          ++i;
          continue;
        }
        --depth;
      } else if (c == '|') {
        at_start = true;
      } else if (c == '{') {
        // A '{' that does not start a valid interval is literal.
        size_t close = p.find('}', i);
        bool valid = close != std::string_view::npos && close > i + 1;
        for (size_t k = i + 1; valid && k < close; ++k)
          if (!std::isdigit(static_cast<unsigned char>(p[k])) && p[k] != ',') valid = false;
        if (!valid || was_start) {
          out += "\\{";
          ++i;
          continue;
        }
        if (p[i + 1] == ',') {  // "{,n}" means "{0,n}"
          out += "{0";
          ++i;
          continue;
        }
      } else if (c == '}') {
        // closing brace of an interval is emitted with it below; a stray one is literal
      } else if ((c == '*' || c == '+' || c == '?') && was_start) {
        out += '\\';
        out += c;
        ++i;
        continue;
      }
    }
    if (c == '/') {
      out += '/';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  if (depth != 0) {
    error = "Unmatched ( or \\(";
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> posix_to_ecmascript(std::string_view p, bool extended, std::string& error) {
  return posix_to_ecmascript(p, extended, error, false);
}

std::string required_literal(std::string_view p, bool extended) { return required_literal(p, extended, false); }

std::string required_literal(std::string_view p, bool extended, bool awk_brackets) {
  std::string best, run;
  auto end_run = [&]() {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return "";
      char n = p[i + 1];
      i += 2;
      if (n == '|' || n == '(' || n == ')') return "";
      if (!extended && (n == '{' || n == '?')) {
        if (!run.empty()) run.pop_back();
        end_run();
        if (n == '{') {
          size_t close = p.find("\\}", i);
          if (close == std::string_view::npos) return "";
          i = close + 2;
        }
        continue;
      }
      if (!extended && n == '+') {
        end_run();
        continue;
      }
      if (std::isalnum(static_cast<unsigned char>(n)) || n == '<' || n == '>' || n == '`' || n == '\'') {
        end_run();
        continue;
      }
      run += n;
      continue;
    }
    if (extended && (c == '|' || c == '(' || c == ')')) return "";
    if (c == '*' || (extended && (c == '?' || c == '{'))) {
      if (!run.empty()) run.pop_back();
      end_run();
      if (c == '{') {
        size_t close = p.find('}', i);
        if (close == std::string_view::npos) return "";
        i = close + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (extended && c == '+') {
      end_run();
      ++i;
      continue;
    }
    if (c == '.' || c == '^' || c == '$') {
      end_run();
      ++i;
      continue;
    }
    if (c == '[') {
      end_run();
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
          size_t close = p.find(std::string{p[j + 1], ']'}, j + 2);
          if (close == std::string_view::npos) return "";
          j = close + 2;
          continue;
        }
        j += awk_brackets && p[j] == '\\' ? 2 : 1;
      }
      if (j >= p.size()) return "";
      i = j + 1;
      continue;
    }
    run += c;
    ++i;
  }
  end_run();
  return best;
}

size_t find_bytes(std::string_view hay, std::string_view needle, size_t from, bool icase) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (!icase) {
    const void* r = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return r ? static_cast<const char*>(r) - hay.data() : std::string_view::npos;
  }
  // needle is already lower-cased by the caller. For an ASCII letter, OR-ing 0x20 folds the
  // upper case onto the lower one, so each byte costs one comparison.
  const unsigned char f = static_cast<unsigned char>(needle[0]);
  const bool letter = f >= 'a' && f <= 'z';
  const unsigned char fold = letter ? 0x20 : 0x00;
  const char* base = hay.data();
  const size_t last = hay.size() - std::min(hay.size(), needle.size() - 1);
  for (size_t i = from; i < last; ++i) {
    if ((static_cast<unsigned char>(base[i]) | fold) != f) continue;
    size_t k = 1;
    while (k < needle.size() &&
           std::tolower(static_cast<unsigned char>(base[i + k])) == static_cast<unsigned char>(needle[k]))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

namespace {

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

std::optional<Pattern> Pattern::compile(std::string_view pattern, RegexSyntax syntax, bool icase,
                                        std::string& error) {
  Pattern p;
  p.icase_ = icase;
  std::string folded;
  if (syntax == RegexSyntax::ExtendedGlibc) {
    if (!ere_is_valid(pattern, error)) return std::nullopt;
    // runs of repetitions folded (a** is a*), so that none nests one level per operator
    folded = fold_repetitions(pattern);
    pattern = folded;
    syntax = RegexSyntax::Extended;
  }
  if (syntax == RegexSyntax::Perl) {
    auto perl = PerlRegex::compile(pattern, icase, error);
    if (!perl) return std::nullopt;
    p.perl_ = std::make_shared<const PerlRegex>(std::move(*perl));
    p.text_ = std::string(pattern);
    return p;
  }
  std::string decoded;
  if (syntax == RegexSyntax::Awk) {
    decoded = awk_escapes(pattern);
    pattern = decoded;
  }
  // The byte search folds ASCII only: a case-insensitive pattern with other letters goes to
  // the matcher, which knows their pairs.
  const bool bytes_only = !(icase && has_non_ascii(pattern));
  if (bytes_only && (syntax == RegexSyntax::Fixed || !has_meta(pattern, syntax != RegexSyntax::Basic))) {
    p.literal_ = true;
    p.text_ = std::string(pattern);
    if (icase)
      for (auto& ch : p.text_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return p;
  }
  std::string fixed;
  if (syntax == RegexSyntax::Fixed) {
    // Only case-insensitive fixed strings with non-ASCII letters get here: escape every byte.
    for (char c : pattern) {
      if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
        fixed += c;
      } else {
        fixed += '\\';
        fixed += c;
      }
    }
    pattern = fixed;
    syntax = RegexSyntax::Extended;
  }
  const bool awk = syntax == RegexSyntax::Awk;
  const bool extended = awk || syntax == RegexSyntax::Extended;
  auto ecma = posix_to_ecmascript(pattern, extended, error, awk);
  if (!ecma) return std::nullopt;
  auto prog = compile_program(*ecma, icase, error);
  if (!prog) return std::nullopt;
  auto shared = std::make_shared<const Program>(std::move(*prog));
  if (shared->has_backrefs()) p.backtracker_ = std::make_shared<const Backtracker>(shared);
  else p.nfa_ = std::make_shared<const Nfa>(shared);
  p.text_ = std::string(pattern);
  p.required_ = required_literal(pattern, extended, awk);
  if (icase) {
    if (has_non_ascii(p.required_)) p.required_.clear();
    for (auto& ch : p.required_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return p;
}

bool Pattern::search(std::string_view text, size_t start, Match& m, bool want_groups,
                     StopCheck* stop) const {
  if (start > text.size()) return false;
  if (literal_) {
    size_t at = find_bytes(text, text_, start, icase_);
    if (at == std::string_view::npos) return false;
    m.begin = at;
    m.end = at + text_.size();
    m.groups.clear();
    if (want_groups) m.groups.push_back({m.begin, m.end});
    return true;
  }
  if (!required_.empty() && find_bytes(text, required_, start, icase_) == std::string_view::npos)
    return false;
  StopCheck unbounded;
  StopCheck& check = stop ? *stop : unbounded;
  if (!want_groups) m.groups.clear();
  auto* groups = want_groups ? &m.groups : nullptr;
  if (nfa_) return nfa_->search(text, start, m.begin, m.end, groups, check);
  if (backtracker_) return backtracker_->search(text, start, m.begin, m.end, groups, check);
  return perl_->search(text, start, m.begin, m.end, groups, check);
}

}  // namespace kivo::shell::textproc
