/*
 * Checks a POSIX extended regular expression in one left-to-right scan, and separately rewrites
 * runs of repetition operators. ere_is_valid walks the tokens in a switch and hands bracket
 * expressions to bracket_end and intervals to interval_end; each returns the index just past what
 * it read, so the loop resumes there. A flag records whether the last token may take a repetition,
 * and a count of closed groups bounds back-references. fold_repetitions shares no state with the
 * checker: it copies the text, passing escapes and bracket contents through unchanged.
 */
#include "shell/textproc/ere_syntax.hpp"

#include <cctype>
#include <algorithm>
#include <cstring>
#include <vector>

namespace kivo::shell::textproc {
namespace {

// Largest interval bound accepted; number() clamps at kDupMax + 1, so a long run of digits cannot
// overflow a long and still fails the bound check.
constexpr long kDupMax = 32767;

bool is_class_name(std::string_view n) {
  static constexpr std::string_view kNames[] = {"alpha", "digit", "alnum", "upper", "lower",  "space",
                                                "blank", "punct", "print", "graph", "cntrl", "xdigit"};
  for (auto k : kNames)
    if (k == n) return true;
  return false;
}

// Parses the bracket expression opening at ere[i] == '['; returns the index after it, or npos
// with `error` set.
std::size_t bracket_end(std::string_view ere, std::size_t i, std::string& error) {
  std::size_t j = i + 1;
  if (j < ere.size() && ere[j] == '^') ++j;
  bool first = true;
  int prev = -1;  // the previous single character, a range's possible start
  while (j < ere.size()) {
    char c = ere[j];
    // A ']' straight after '[' or '[^' is a member, not the end, so []a] holds ']' and 'a'.
    if (c == ']' && !first) return j + 1;
    first = false;
    if (c == '[' && j + 1 < ere.size() && (ere[j + 1] == ':' || ere[j + 1] == '=' || ere[j + 1] == '.')) {
      char kind = ere[j + 1];
      std::size_t e = j + 2;
      while (e + 1 < ere.size() && !(ere[e] == kind && ere[e + 1] == ']')) ++e;
      // No closing ":]", "=]" or ".]" was found, so the loop ends and the unmatched-bracket error
      // is reported.
      if (e + 1 >= ere.size()) break;
      std::string_view name = ere.substr(j + 2, e - j - 2);
      if (kind == ':' && !is_class_name(name)) {
        error = "Invalid character class name";
        return std::string_view::npos;
      }
      if (kind != ':' && name.size() != 1) {
        error = "Invalid collation character";
        return std::string_view::npos;
      }
      // A collating element such as [.a.] may start a range; a class such as [:digit:] may not.
      prev = kind == ':' ? -1 : static_cast<unsigned char>(name[0]);
      j = e + 2;
      continue;
    }
    // A '-' forms a range only after a single character and before something other than ']'. The
    // bounds compare as unsigned bytes, so a-c passes and c-a fails; a leading or trailing '-' is
    // an ordinary member.
    if (c == '-' && prev >= 0 && j + 1 < ere.size() && ere[j + 1] != ']') {
      int hi = static_cast<unsigned char>(ere[j + 1]);
      if (hi < prev) {
        error = "Invalid range end";
        return std::string_view::npos;
      }
      prev = -1;
      j += 2;
      continue;
    }
    prev = static_cast<unsigned char>(c);
    ++j;
  }
  error = "Unmatched [, [^, [:, [., or [=";
  return std::string_view::npos;
}

// Parses the interval opening at ere[i] == '{'; returns the index after its '}', or npos.
std::size_t interval_end(std::string_view ere, std::size_t i) {
  std::size_t j = i + 1;
  long lo = -1, hi = -1;
  auto number = [&](long& out) {
    if (j >= ere.size() || !std::isdigit(static_cast<unsigned char>(ere[j]))) return;
    out = 0;
    while (j < ere.size() && std::isdigit(static_cast<unsigned char>(ere[j]))) {
      out = std::min(out * 10 + (ere[j] - '0'), kDupMax + 1);
      ++j;
    }
  };
  number(lo);
  bool comma = j < ere.size() && ere[j] == ',';
  if (comma) {
    ++j;
    number(hi);
  }
  if (j >= ere.size() || ere[j] != '}') return std::string_view::npos;
  // {,n} passes because the comma was seen without a lower bound; {} has neither and fails. {m}
  // leaves hi unset, so no order check applies to it.
  if (lo < 0 && !comma) return std::string_view::npos;  // {}
  // For example, {3,2} fails the order check and {0,40000} fails the bound.
  if (lo > kDupMax || hi > kDupMax || (lo >= 0 && hi >= 0 && hi < lo)) return std::string_view::npos;
  return j + 1;
}

}  // namespace

bool ere_is_valid(std::string_view ere, std::string& error) {
  bool can_repeat = false;  // the last token is something a repetition may follow
  // open numbers groups as they open; closed counts groups already closed, which is what a
  // back-reference may name: (a)\1 passes, while (a\1) fails because its group is still open.
  int open = 0, closed = 0;
  std::vector<int> stack;
  for (std::size_t i = 0; i < ere.size();) {
    char c = ere[i];
    switch (c) {
      case '*':
      case '+':
      case '?':
        if (!can_repeat) {
          error = "Invalid preceding regular expression";
          return false;
        }
        ++i;
        continue;
      case '{': {
        std::size_t e = interval_end(ere, i);
        if (!can_repeat || e == std::string_view::npos) {
          // A well-placed '{' with a bad body gets the interval message; a '{' with nothing to
          // repeat gets the preceding-expression one.
          error = can_repeat ? "Invalid content of \\{\\}" : "Invalid preceding regular expression";
          return false;
        }
        i = e;
        continue;
      }
      case '(':
        // Only the stack's emptiness is used, to detect an unclosed '(' at the end.
        stack.push_back(++open);
        can_repeat = false;
        ++i;
        continue;
      case ')':
        if (!stack.empty()) {
          stack.pop_back();
          ++closed;
        }
        can_repeat = true;  // an unmatched ')' is an ordinary character
        ++i;
        continue;
      case '|':
      case '^':
      case '$':
        can_repeat = false;
        ++i;
        continue;
      case '[': {
        std::size_t e = bracket_end(ere, i, error);
        if (e == std::string_view::npos) return false;
        can_repeat = true;
        i = e;
        continue;
      }
      case '\\': {
        if (i + 1 >= ere.size()) {
          error = "Trailing backslash";
          return false;
        }
        char n = ere[i + 1];
        // \1 to \9 must not exceed the number of groups closed so far.
        if (n >= '1' && n <= '9' && n - '0' > closed) {
          error = "Invalid back reference";
          return false;
        }
        // \b \B \< \> \` \' are anchors: nothing to repeat
        can_repeat = std::strchr("bB<>`'", n) == nullptr;
        i += 2;
        continue;
      }
      default:
        can_repeat = true;
        ++i;
    }
  }
  if (!stack.empty()) {
    error = "Unmatched ( or \\(";
    return false;
  }
  return true;
}

std::string fold_repetitions(std::string_view ere) {
  std::string out;
  out.reserve(ere.size());
  bool in_bracket = false;
  for (std::size_t i = 0; i < ere.size(); ++i) {
    char c = ere[i];
    if (in_bracket) {
      if (c == '[' && i + 1 < ere.size() && (ere[i + 1] == ':' || ere[i + 1] == '=' || ere[i + 1] == '.')) {
        // [:class:] and friends: copied whole
        std::size_t e = ere.find(std::string{ere[i + 1], ']'}, i + 2);
        if (e != std::string_view::npos) {
          out.append(ere.substr(i, e + 2 - i));
          i = e + 1;
          continue;
        }
      }
      out += c;
      if (c == ']') in_bracket = false;
      continue;
    }
    if (c == '\\' && i + 1 < ere.size()) {
      out += c;
      // The escaped character is copied as it stands, so \* is never folded.
      out += ere[++i];
      continue;
    }
    if (c == '[') {
      in_bracket = true;
      out += c;
      if (i + 1 < ere.size() && ere[i + 1] == '^') out += ere[++i];
      // A ']' right after '[' or '[^' is a member; copying it here keeps the check at the
      // bracket's end from closing the bracket on it.
      if (i + 1 < ere.size() && ere[i + 1] == ']') out += ere[++i];
      continue;
    }
    if (c == '*' || c == '+' || c == '?') {
      std::size_t j = i;
      bool all_plus = true, all_opt = true;
      while (j < ere.size() && (ere[j] == '*' || ere[j] == '+' || ere[j] == '?')) {
        all_plus = all_plus && ere[j] == '+';
        all_opt = all_opt && ere[j] == '?';
        ++j;
      }
      // A run of only '+' stays '+', a run of only '?' stays '?', and any mix becomes '*': a+? and
      // a?+ both mean zero or more a's.
      out += all_plus ? '+' : all_opt ? '?' : '*';
      // The for loop's ++i then lands on the first character after the run.
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace kivo::shell::textproc
