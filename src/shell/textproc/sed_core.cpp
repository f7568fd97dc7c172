#include "shell/textproc/sed_core.hpp"

#include <cctype>
#include <map>

namespace kivo::shell::textproc {

namespace {

// GNU sed's character escapes, decoded in the script before anything reads it: "\a \f \n \r
// \t \v", "\cX" (control-X), "\dNNN" (decimal), "\oNNN" (octal) and "\xHH" (hex), where a
// number letter without its digits stands for itself and a value past 255 keeps its low byte.
// `s[i]` is the character after the backslash: on a match the character is appended to `out`, `i`
// moves past the escape and the answer is true; otherwise nothing changes.
bool char_escape(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size()) return false;
  const char n = s[i];
  auto number = [&](int base, size_t max_digits) {
    size_t k = i + 1;
    int v = 0;
    for (; k < s.size() && k - i - 1 < max_digits; ++k) {
      const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
      const int digit = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : 99;
      if (digit >= base) break;
      v = v * base + digit;
    }
    out += k == i + 1 ? n : static_cast<char>(v & 0xFF);
    i = k;
  };
  switch (n) {
    case 'a': out += '\a'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'v': out += '\v'; break;
    case 'c':
      if (i + 1 >= s.size()) return false;
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])) ^ 0x40);
      i += 2;
      return true;
    case 'd': number(10, 3); return true;
    case 'o': number(8, 3); return true;
    case 'x': number(16, 2); return true;
    default: return false;
  }
  ++i;
  return true;
}

// A regex of the script with the character escapes decoded, as GNU sed hands it to the matcher:
// inside bracket expressions too ("[ \t]" is a space or a tab, "[^\r]" anything but a carriage
// return), where a POSIX expression would read the backslash as itself. The character stands in
// the expression as written there, as in GNU sed ("\x2e" is any character, "\x5e" at the start an
// anchor), except a backslash, which stays a backslash. An escaped backslash stays as it is.
std::string regex_escapes(std::string_view re) {
  std::string out;
  out.reserve(re.size());
  bool in_bracket = false;
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    if (!in_bracket) {
      if (c == '\\' && i + 1 < re.size()) {
        size_t next = i + 1;
        std::string ch;
        if (re[next] != 'n' && char_escape(re, next, ch)) {
          out += ch == "\\" ? "\\\\" : ch;
          i = next - 1;
          continue;
        }
        out += c;
        out += re[++i];
        continue;
      }
      out += c;
      if (c == '[') {
        in_bracket = true;
        // A leading '^' and a ']' right after the opening (or after '^') belong to the set.
        if (i + 1 < re.size() && re[i + 1] == '^') out += re[++i];
        if (i + 1 < re.size() && re[i + 1] == ']') out += re[++i];
      }
      continue;
    }
    if (c == '[' && i + 1 < re.size() && (re[i + 1] == ':' || re[i + 1] == '=' || re[i + 1] == '.')) {
      const char kind = re[i + 1];
      const size_t close = re.find(std::string{kind, ']'}, i + 2);
      if (close != std::string_view::npos) {
        out.append(re.substr(i, close + 2 - i));
        i = close + 1;
        continue;
      }
    }
    if (c == '\\' && i + 1 < re.size()) {
      size_t next = i + 1;
      if (char_escape(re, next, out)) {
        i = next - 1;
        continue;
      }
      if (re[i + 1] == '\\') {
        out += "\\\\";
        ++i;
        continue;
      }
    }
    if (c == ']') in_bracket = false;
    out += c;
  }
  return out;
}

// The replacement of an s command with the character escapes decoded. A decoded "&" or
// backslash stays that character ("\x26" is an ampersand, not the match).
std::string replacement_escapes(std::string_view repl) {
  std::string out;
  out.reserve(repl.size());
  for (size_t i = 0; i < repl.size(); ++i) {
    if (repl[i] != '\\' || i + 1 >= repl.size()) {
      out += repl[i];
      continue;
    }
    size_t next = i + 1;
    std::string ch;
    if (repl[next] != 'n' && char_escape(repl, next, ch)) {
      if (ch == "&" || ch == "\\") out += '\\';
      out += ch;
      i = next - 1;
      continue;
    }
    out += repl[i];
    out += repl[++i];
  }
  return out;
}

enum class AddrKind { None, Line, Last, Regex, Step };

struct Address {
  AddrKind kind = AddrKind::None;
  long long n = 0, step = 0;
  std::shared_ptr<Pattern> re;  // null with Regex kind: reuse the last regex
};

}  // namespace

// The text of a, i or c. `line` is false only for an empty text cut by the script's end (`$a\`),
// which adds no line.
struct SedText {
  std::string text;
  bool line = true;
};

struct SedCommand {
  Address a1, a2;
  bool a2_relative = false;  // addr1,+N
  bool a2_multiple = false;  // addr1,~N: up to the next line whose number is a multiple of N
  bool negate = false;
  char cmd = 0;
  // s
  std::shared_ptr<Pattern> re;  // null: last regex
  std::string replacement;
  bool global = false, print = false;
  long long nth = 1;
  // y
  std::string y_from, y_to;
  // a i c
  SedText text;
  // labels, q exit code
  int exit_code = 0;
  size_t jump = 0;  // resolved target for b t T, and the matching '}' for '{'
  // range state lives in the run, indexed by command position
};

namespace {

struct Parser {
  std::string_view s;
  size_t i = 0;
  bool extended;
  std::string& error;

  bool eof() const { return i >= s.size(); }
  void skip_ws() {
    while (!eof() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  void skip_ws_nl() {
    while (!eof() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ';')) ++i;
  }

  // Reads up to the unescaped delimiter; "\delim" becomes delim, "\n" a newline (unless regex
  // keeps escapes).
  std::optional<std::string> until(char delim, bool keep_escapes) {
    std::string out;
    while (!eof()) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        char n = s[i + 1];
        i += 2;
        if (n == delim) {
          out += delim;
        } else if (n == 'n' && !keep_escapes) {
          out += '\n';
        } else {
          out += '\\';
          out += n;
        }
        continue;
      }
      if (c == delim) {
        ++i;
        return out;
      }
      if (c == '[' && keep_escapes) {
        // copy a bracket expression whole (the delimiter may appear inside)
        size_t j = i + 1;
        if (j < s.size() && s[j] == '^') ++j;
        if (j < s.size() && s[j] == ']') ++j;
        while (j < s.size() && s[j] != ']') {
          if (s[j] == '[' && j + 1 < s.size() && s[j + 1] == ':') {
            size_t e = s.find(":]", j + 2);
            if (e != std::string_view::npos) {
              j = e + 2;
              continue;
            }
          }
          ++j;
        }
        if (j < s.size()) {
          out.append(s.substr(i, j + 1 - i));
          i = j + 1;
          continue;
        }
      }
      out += c;
      ++i;
    }
    return std::nullopt;
  }

  std::optional<std::shared_ptr<Pattern>> regex(char delim, bool icase = false) {
    auto body = until(delim, true);
    if (!body) {
      error = "unterminated address regex";
      return std::nullopt;
    }
    if (body->empty()) return std::shared_ptr<Pattern>();
    auto p = Pattern::compile(regex_escapes(*body), extended ? RegexSyntax::Extended : RegexSyntax::Basic,
                              icase, error);
    if (!p) return std::nullopt;
    return std::make_shared<Pattern>(std::move(*p));
  }

  bool address(Address& a) {
    if (eof()) return true;
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      long long n = 0;
      while (!eof() && std::isdigit(static_cast<unsigned char>(s[i]))) n = n * 10 + (s[i++] - '0');
      if (!eof() && s[i] == '~') {
        ++i;
        long long st = 0;
        while (!eof() && std::isdigit(static_cast<unsigned char>(s[i]))) st = st * 10 + (s[i++] - '0');
        a.kind = AddrKind::Step;
        a.n = n;
        a.step = st;
        return true;
      }
      a.kind = AddrKind::Line;
      a.n = n;
      return true;
    }
    if (c == '$') {
      ++i;
      a.kind = AddrKind::Last;
      return true;
    }
    if (c == '/' || c == '\\') {
      char delim = '/';
      if (c == '\\') {
        if (i + 1 >= s.size()) {
          error = "unexpected `,'";
          return false;
        }
        delim = s[i + 1];
        i += 2;
      } else {
        ++i;
      }
      auto re = regex(delim);
      if (!re) return false;
      bool icase = false;
      while (!eof() && (s[i] == 'I' || s[i] == 'M')) {
        icase |= s[i] == 'I';
        ++i;
      }
      if (icase && *re) {
        // recompile case-insensitively
        auto p = Pattern::compile((*re)->literal(), extended ? RegexSyntax::Extended : RegexSyntax::Basic, true, error);
        if (p) *re = std::make_shared<Pattern>(std::move(*p));
      }
      a.kind = AddrKind::Regex;
      a.re = *re;
      return true;
    }
    return true;
  }

  // The text of a, i and c, GNU's forms: "a text" (leading blanks dropped), "a\" newline "text"
  // and "a\text" (the first backslash only introduces the text). The text runs to the end of the
  // line; a backslash before a newline continues it on the next line, and the other escapes are
  // GNU's ("\n" a newline, "\t" a tab, ...; an unknown one stands for its character). A text
  // that the script's end cuts right after "a\" is empty and adds no line: `$a\` only supplies
  // a missing final newline. Nullopt (with `error`) when the script ends before any text.
  std::optional<SedText> read_text_arg() {
    skip_ws();
    if (eof()) {
      error = "expected \\ after `a', `c' or `i'";
      return std::nullopt;
    }
    SedText out;
    if (s[i] == '\\') {
      ++i;
      if (eof()) {
        out.line = false;
        return out;
      }
      if (s[i] == '\n') ++i;
    }
    while (!eof() && s[i] != '\n') {
      if (s[i] != '\\') {
        out.text += s[i++];
        continue;
      }
      ++i;
      if (eof()) break;
      text_escape(out.text);
    }
    return out;
  }

  // The escape after a backslash of a, i or c text, at s[i]: appended to `out`, i moved past it.
  // "\\" is a backslash, "\<newline>" a newline, any other unknown escape its character.
  void text_escape(std::string& out) {
    if (!char_escape(s, i, out)) out += s[i++];
  }

  std::string read_label() {
    skip_ws();
    std::string out;
    while (!eof() && s[i] != '\n' && s[i] != ';') out += s[i++];
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
  }
};

}  // namespace

SedScript::SedScript() = default;
SedScript::~SedScript() = default;
SedScript::SedScript(SedScript&&) noexcept = default;
SedScript& SedScript::operator=(SedScript&&) noexcept = default;

std::optional<SedScript> SedScript::compile(std::string_view script, bool extended,
                                            std::string& error) {
  size_t at = 0;
  return compile(script, extended, error, at);
}

std::optional<SedScript> SedScript::compile(std::string_view script, bool extended, std::string& error,
                                            size_t& error_at) {
  error_at = std::string_view::npos;
  SedScript out;
  Parser p{script, 0, extended, error};
  std::vector<size_t> open_blocks;
  std::map<std::string, size_t> labels;
  std::vector<std::pair<size_t, std::string>> jumps;
  while (true) {
    p.skip_ws_nl();
    if (p.eof()) break;
    if (p.s[p.i] == '#') {
      while (!p.eof() && p.s[p.i] != '\n') ++p.i;
      continue;
    }
    auto cmd = std::make_shared<SedCommand>();
    if (!p.address(cmd->a1)) return std::nullopt;
    if (cmd->a1.kind != AddrKind::None && !p.eof() && p.s[p.i] == ',') {
      ++p.i;
      if (!p.eof() && p.s[p.i] == '+') {
        ++p.i;
        cmd->a2_relative = true;
      } else if (!p.eof() && p.s[p.i] == '~') {
        // N may be left out, as 0: the range is addr1's line alone
        ++p.i;
        cmd->a2_multiple = true;
        cmd->a2.kind = AddrKind::Line;
        while (!p.eof() && std::isdigit(static_cast<unsigned char>(p.s[p.i])))
          cmd->a2.n = cmd->a2.n * 10 + (p.s[p.i++] - '0');
      }
      if (!cmd->a2_multiple && !p.address(cmd->a2)) return std::nullopt;
      if (cmd->a2.kind == AddrKind::None) {
        error = "unexpected `,'";
        return std::nullopt;
      }
    }
    p.skip_ws();
    while (!p.eof() && p.s[p.i] == '!') {
      cmd->negate = true;
      ++p.i;
      p.skip_ws();
    }
    if (p.eof()) {
      error = "missing command";
      return std::nullopt;
    }
    char c = p.s[p.i++];
    cmd->cmd = c;
    switch (c) {
      case '{':
        open_blocks.push_back(out.commands_.size());
        break;
      case '}':
        if (open_blocks.empty()) {
          error = "unexpected `}'";
          return std::nullopt;
        }
        out.commands_[open_blocks.back()]->jump = out.commands_.size() + 1;
        open_blocks.pop_back();
        break;
      case 's': {
        if (p.eof()) {
          error = "unterminated `s' command";
          return std::nullopt;
        }
        char delim = p.s[p.i++];
        auto re_text = p.until(delim, true);
        if (!re_text) {
          error = "unterminated `s' command";
          return std::nullopt;
        }
        auto repl = p.until(delim, true);
        if (!repl) {
          error = "unterminated `s' command";
          return std::nullopt;
        }
        cmd->replacement = replacement_escapes(*repl);
        bool icase = false;
        while (!p.eof()) {
          char f = p.s[p.i];
          if (f == 'g') cmd->global = true;
          else if (f == 'p') cmd->print = true;
          else if (f == 'i' || f == 'I') icase = true;
          else if (f == 'm' || f == 'M' || f == 'e') {}
          else if (std::isdigit(static_cast<unsigned char>(f))) {
            long long n = 0;
            while (!p.eof() && std::isdigit(static_cast<unsigned char>(p.s[p.i]))) n = n * 10 + (p.s[p.i++] - '0');
            if (n == 0) {
              error = "number option to `s' command may not be zero";
              return std::nullopt;
            }
            cmd->nth = n;
            continue;
          } else if (f == ' ' || f == '\t' || f == ';' || f == '\n' || f == '}' || f == '#') {
            break;
          } else {
            error = "unknown option to `s'";
            error_at = p.i + 1;
            return std::nullopt;
          }
          ++p.i;
        }
        if (!re_text->empty()) {
          auto pat = Pattern::compile(regex_escapes(*re_text),
                                      extended ? RegexSyntax::Extended : RegexSyntax::Basic, icase, error);
          if (!pat) return std::nullopt;
          cmd->re = std::make_shared<Pattern>(std::move(*pat));
        }
        break;
      }
      case 'y': {
        if (p.eof()) {
          error = "unterminated `y' command";
          return std::nullopt;
        }
        char delim = p.s[p.i++];
        auto a = p.until(delim, false), b = a ? p.until(delim, false) : std::nullopt;
        if (!a || !b) {
          error = "unterminated `y' command";
          return std::nullopt;
        }
        auto unescape = [](const std::string& in) {
          std::string o;
          for (size_t k = 0; k < in.size(); ++k) {
            if (in[k] == '\\' && k + 1 < in.size()) {
              size_t next = k + 1;
              if (char_escape(in, next, o)) {
                k = next - 1;
              } else {
                o += in[++k];
              }
            } else {
              o += in[k];
            }
          }
          return o;
        };
        cmd->y_from = unescape(*a);
        cmd->y_to = unescape(*b);
        if (cmd->y_from.size() != cmd->y_to.size()) {
          error = "strings for `y' command are different lengths";
          return std::nullopt;
        }
        break;
      }
      case 'a': case 'i': case 'c': {
        std::optional<SedText> text = p.read_text_arg();
        if (!text) return std::nullopt;
        cmd->text = std::move(*text);
        break;
      }
      case ':': {
        std::string label = p.read_label();
        if (label.empty()) {
          error = "\":\" lacks a label";
          return std::nullopt;
        }
        labels[label] = out.commands_.size();
        break;
      }
      case 'b': case 't': case 'T':
        jumps.push_back({out.commands_.size(), p.read_label()});
        break;
      case 'q': case 'Q': {
        p.skip_ws();
        int n = 0;
        while (!p.eof() && std::isdigit(static_cast<unsigned char>(p.s[p.i]))) n = n * 10 + (p.s[p.i++] - '0');
        cmd->exit_code = n;
        break;
      }
      case 'p': case 'P': case 'd': case 'D': case 'n': case 'N': case '=': case 'h':
      case 'H': case 'g': case 'G': case 'x': case 'l': case 'z':
        break;
      default:
        error = std::string("unknown command: `") + c + "'";
        error_at = p.i;
        return std::nullopt;
    }
    out.commands_.push_back(cmd);
    // after a command: spaces, then ';', '}', newline or end
    p.skip_ws();
    if (!p.eof() && p.s[p.i] == '}') continue;
    if (!p.eof() && p.s[p.i] != ';' && p.s[p.i] != '\n' && p.s[p.i] != '#' && c != '}' && c != '{') {
      error = std::string("extra characters after command");
      return std::nullopt;
    }
  }
  if (!open_blocks.empty()) {
    error = "unmatched `{'";
    return std::nullopt;
  }
  for (auto& [at, label] : jumps) {
    if (label.empty()) {
      out.commands_[at]->jump = out.commands_.size();
      continue;
    }
    auto it = labels.find(label);
    if (it == labels.end()) {
      error = "can't find label for jump to `" + label + "'";
      return std::nullopt;
    }
    out.commands_[at]->jump = it->second;
  }
  return out;
}

namespace {

std::string apply_case(std::string_view s, char mode) {
  std::string o(s);
  if (mode == 'U') for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (mode == 'L') for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

void expand_replacement(const std::string& repl, std::string_view space, const Match& m,
                        std::string& out) {
  char case_mode = 0;   // U or L until \E
  char one_shot = 0;    // u or l for the next character
  auto put = [&](std::string_view piece) {
    std::string t = apply_case(piece, case_mode);
    if (one_shot && !t.empty()) {
      t[0] = static_cast<char>(one_shot == 'u' ? std::toupper(static_cast<unsigned char>(t[0]))
                                               : std::tolower(static_cast<unsigned char>(t[0])));
      one_shot = 0;
    }
    out += t;
  };
  for (size_t k = 0; k < repl.size(); ++k) {
    char c = repl[k];
    if (c == '&') {
      put(space.substr(m.begin, m.end - m.begin));
      continue;
    }
    if (c == '\\' && k + 1 < repl.size()) {
      char n = repl[++k];
      if (n >= '0' && n <= '9') {
        size_t g = static_cast<size_t>(n - '0');
        if (g < m.groups.size() && m.groups[g].first != std::string_view::npos)
          put(space.substr(m.groups[g].first, m.groups[g].second - m.groups[g].first));
      } else if (n == 'n') {
        put("\n");
      } else if (n == 't') {
        put("\t");
      } else if (n == 'U' || n == 'L') {
        case_mode = n;
      } else if (n == 'E') {
        case_mode = 0;
      } else if (n == 'u' || n == 'l') {
        one_shot = n;
      } else {
        put(std::string_view(&repl[k], 1));
      }
      continue;
    }
    put(std::string_view(&repl[k], 1));
  }
}

std::string escape_l(std::string_view s) {
  std::string o;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': o += "\\\\"; break;
      case '\a': o += "\\a"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '\v': o += "\\v"; break;
      default:
        if (c < 32 || c >= 127) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  o += "$";
  return o;
}

}  // namespace

SedScript::RunResult SedScript::run(std::string_view text, bool quiet, StopCheck& stop, char delim) const {
  RunResult r;
  std::vector<std::string_view> lines;
  {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find(delim, pos);
      if (nl == std::string_view::npos) {
        lines.push_back(text.substr(pos));
        break;
      }
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  const bool missing_final_newline = !text.empty() && text.back() != delim;
  size_t next_line = 0;
  long long line_no = 0;
  std::string space, hold;
  std::vector<char> range_active(commands_.size(), 0);
  std::vector<long long> range_end(commands_.size(), 0);
  // 0,/re/ is in its range from the first line on, so the end regex can match line 1
  for (size_t i = 0; i < commands_.size(); ++i) {
    const SedCommand& c = *commands_[i];
    if (c.a1.kind == AddrKind::Line && c.a1.n == 0 && c.a2.kind == AddrKind::Regex && !c.a2_relative)
      range_active[i] = 1;
  }
  const Pattern* last_re = nullptr;
  std::string append_queue;
  bool appended = false;  // an `a` ran: even an empty text supplies a missing final newline

  auto is_last = [&]() { return next_line >= lines.size(); };
  // The last line of input without a newline is printed without one; anything printed after
  // it first supplies the missing newline.
  bool pending_newline = false;
  auto put = [&](std::string_view s) {
    if (pending_newline) {
      r.out += delim;
      pending_newline = false;
    }
    r.out.append(s);
  };
  auto emit_space = [&](std::string_view s, bool line_end_missing) {
    put(s);
    if (!line_end_missing) r.out += delim;
    else pending_newline = true;
  };
  auto read_next = [&]() -> bool {
    if (next_line >= lines.size()) return false;
    space.assign(lines[next_line++]);
    ++line_no;
    return true;
  };
  auto this_missing_nl = [&]() { return is_last() && missing_final_newline; };
  auto flush_append = [&]() {
    if (appended) put(append_queue);
    append_queue.clear();
    appended = false;
  };
  auto match_re = [&](const std::shared_ptr<Pattern>& re, std::string_view s) {
    const Pattern* p = re ? re.get() : last_re;
    if (!p) return false;
    last_re = p;
    Match m;
    return p->search(s, 0, m, false, &stop);
  };
  auto match_addr = [&](const Address& a) {
    switch (a.kind) {
      case AddrKind::None: return true;
      case AddrKind::Line: return line_no == a.n;
      case AddrKind::Last: return is_last();
      case AddrKind::Step:
        return a.step <= 0 ? line_no == a.n : (line_no >= a.n && (line_no - a.n) % a.step == 0);
      case AddrKind::Regex: return match_re(a.re, space);
    }
    return false;
  };
  auto selected = [&](size_t idx) {
    const SedCommand& c = *commands_[idx];
    bool sel;
    if (c.a1.kind == AddrKind::None) {
      sel = true;
    } else if (c.a2.kind == AddrKind::None && !c.a2_relative) {
      sel = match_addr(c.a1);
    } else if (range_active[idx]) {
      sel = true;
      bool ends;
      if (c.a2_relative || c.a2_multiple) ends = line_no >= range_end[idx];
      else if (c.a2.kind == AddrKind::Line) ends = line_no >= c.a2.n;
      else ends = match_addr(c.a2);
      if (ends) range_active[idx] = 0;
    } else if (match_addr(c.a1)) {
      sel = true;
      if (c.a2_relative) {
        range_end[idx] = line_no + c.a2.n;
        range_active[idx] = c.a2.n > 0;
      } else if (c.a2_multiple) {
        // GNU sed ends it at the next multiple after addr1's line (4,~4 runs to line 8)
        range_active[idx] = c.a2.n > 0;
        if (c.a2.n > 0) range_end[idx] = (line_no / c.a2.n + 1) * c.a2.n;
      } else if (c.a2.kind == AddrKind::Line) {
        range_active[idx] = c.a2.n > line_no;
      } else if (c.a2.kind == AddrKind::Last) {
        range_active[idx] = !is_last();
      } else {
        range_active[idx] = 1;  // a regex end is checked from the next line on
      }
    } else {
      sel = false;
    }
    return sel != c.negate;
  };

  while (read_next()) {
    bool substituted = false;
    bool delete_cycle = false;
    bool restart_without_read = false;
    size_t pc = 0;
  restart:
    while (pc < commands_.size()) {
      if (stop.tick()) {
        r.stopped = true;
        return r;
      }
      const SedCommand& c = *commands_[pc];
      // Scripts like ":a;G;h;ba" double the buffers; stop before they exhaust memory.
      if (space.size() > kMaxBuffer || hold.size() > kMaxBuffer) {
        r.stopped = true;
        r.too_large = true;
        return r;
      }
      if (c.cmd == ':' || c.cmd == '}') {
        ++pc;
        continue;
      }
      if (!selected(pc)) {
        pc = c.cmd == '{' ? c.jump : pc + 1;
        continue;
      }
      switch (c.cmd) {
        case '{': break;
        case 's': {
          const Pattern* p = c.re ? c.re.get() : last_re;
          if (!p) break;
          last_re = p;
          std::string result;
          size_t pos = 0, copied = 0;
          long long count = 0;
          bool did = false;
          Match m;
          // An empty match right where the previous match ended is not taken ("foo" with
          // s/o*/X/g gives "XfX").
          size_t prev_end = std::string::npos;
          while (pos <= space.size() && p->search(space, pos, m, true, &stop)) {
            if (m.begin == m.end && m.begin == prev_end) {
              if (m.begin >= space.size()) break;
              pos = m.begin + 1;
              continue;
            }
            prev_end = m.end;
            ++count;
            if (count >= c.nth) {
              result.append(space, copied, m.begin - copied);
              expand_replacement(c.replacement, space, m, result);
              copied = m.end;
              did = true;
              if (!c.global) break;
            }
            if (m.end == m.begin) {
              if (m.end < space.size() && count >= c.nth) result += space[m.end];
              if (count >= c.nth) copied = m.end + 1;
              pos = m.end + 1;
            } else {
              pos = m.end;
            }
          }
          if (stop.stopped()) {
            r.stopped = true;
            return r;
          }
          if (did) {
            if (copied < space.size()) result.append(space, copied, std::string::npos);
            space = std::move(result);
            substituted = true;
            if (c.print) emit_space(space, this_missing_nl());
          }
          break;
        }
        case 'y':
          for (auto& ch : space) {
            size_t k = c.y_from.find(ch);
            if (k != std::string::npos) ch = c.y_to[k];
          }
          break;
        case 'p': emit_space(space, this_missing_nl()); break;
        case 'P': emit_space(space.substr(0, space.find(delim)), false); break;
        case 'd': delete_cycle = true; break;
        case 'D': {
          size_t nl = space.find(delim);
          if (nl == std::string::npos) {
            delete_cycle = true;
          } else {
            space.erase(0, nl + 1);
            restart_without_read = true;
          }
          break;
        }
        case 'n':
          if (is_last()) {
            if (!quiet) emit_space(space, this_missing_nl());
            flush_append();
            return r;  // GNU sed: n at the end quits without running the rest
          }
          if (!quiet) emit_space(space, false);
          flush_append();
          read_next();
          break;
        case 'N':
          if (is_last()) {
            if (!quiet) emit_space(space, this_missing_nl());
            flush_append();
            return r;
          }
          space += delim;
          space.append(lines[next_line++]);
          ++line_no;
          break;
        case 'q':
          if (!quiet) emit_space(space, this_missing_nl());
          flush_append();
          r.quit = true;
          r.exit_code = c.exit_code;
          return r;
        case 'Q':
          r.quit = true;
          r.exit_code = c.exit_code;
          return r;
        case '=': put(std::to_string(line_no) + delim); break;
        case 'a':
          // GNU ends an appended text with a newline even under -z, an inserted one with the delimiter.
          if (c.text.line) append_queue += c.text.text + "\n";
          appended = true;
          break;
        case 'i':
          if (c.text.line) put(c.text.text + delim);
          break;
        case 'c':
          // In a range, the text is printed at the range's end only.
          if ((c.a2.kind == AddrKind::None || !range_active[pc]) && c.text.line) put(c.text.text + delim);
          delete_cycle = true;
          break;
        case 'h': hold = space; break;
        case 'H': hold += delim; hold += space; break;
        case 'g': space = hold; break;
        case 'G': space += delim; space += hold; break;
        case 'x': std::swap(space, hold); break;
        case 'l': put(escape_l(space) + delim); break;
        case 'z': space.clear(); break;
        case 'b': pc = c.jump; continue;
        case 't':
          if (substituted) {
            substituted = false;
            pc = c.jump;
            continue;
          }
          break;
        case 'T':
          if (!substituted) {
            pc = c.jump;
            continue;
          }
          substituted = false;
          break;
        default: break;
      }
      if (delete_cycle || restart_without_read) break;
      ++pc;
    }
    if (restart_without_read) {
      flush_append();
      restart_without_read = false;
      pc = 0;
      substituted = false;
      goto restart;
    }
    if (!delete_cycle && !quiet) emit_space(space, this_missing_nl());
    flush_append();
  }
  return r;
}

}  // namespace kivo::shell::textproc
