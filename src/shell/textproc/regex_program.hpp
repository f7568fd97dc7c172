// The compiled form of a regular expression, shared by the two matchers: the Pike VM (nfa.hpp,
// patterns without back-references) and the memoising backtracker (backtrack.hpp, patterns
// with them). compile_program parses the ECMAScript-like text that posix_to_ecmascript
// produces: groups, alternation, bracket expressions, anchors, word boundaries, greedy
// quantifiers and intervals, back-references \1..\9.
//
// Text is UTF-8: `.` and bracket expressions match one whole character (never a byte of one,
// never an invalid byte), a multi-byte character is one atom for a quantifier, and -i folds
// the simple case pairs of utf8.hpp besides ASCII. Parsing and compiling recurse once per
// level of group or quantifier nesting, which is bounded, so no pattern can exhaust the stack.
// A Program is immutable after compile and may be shared between threads.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/textproc/char_types.hpp"
#include "shell/textproc/utf8.hpp"

namespace kivo::shell::textproc {

// A set of characters by code point. ASCII members are bits; the others sorted, disjoint ranges
// and the named classes (bits of 1 << NamedClass) whose members beyond ASCII belong too.
struct CharClass {
  std::bitset<128> ascii;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::uint16_t named = 0;
  bool negate = false;

  bool contains(char32_t cp) const;
};

struct Inst {
  enum Op : unsigned char {
    Byte,      // one byte equal to c
    Set,       // one byte in sets[x]
    Char,      // one UTF-8 character in classes[x]; always followed by three Cont: a character
               // of n bytes goes on at pc + 5 - n, through n - 1 of them
    Cont,      // a continuation byte of the character that Char checked
    Split,     // go on at x, or else at y (x has priority)
    Jmp,       // go on at x
    Save,      // capture slot x = position
    Match,
    Bol,
    Eol,
    WordB,
    NotWordB,
    Backref,   // the text of group x again
  } op;
  unsigned char c = 0;
  int x = 0, y = 0;
};

struct Program {
  std::vector<Inst> insts;
  std::vector<std::bitset<256>> sets;
  std::vector<CharClass> classes;
  size_t ngroups = 1;             // capture groups, the whole match included
  bool icase = false;
  std::vector<int> backref_groups;  // groups named by back-references, ascending
  // From the analysis of the start: every match begins with ^; `first` holds every byte a
  // match can begin with (meaningful when has_first).
  bool anchored = false;
  bool has_first = false;
  std::bitset<256> first;

  bool has_backrefs() const { return !backref_groups.empty(); }
  // Length of the character at text[pos] when Char instruction `in` accepts it, else 0.
  unsigned char_length(const Inst& in, std::string_view text, size_t pos) const;
};

// Longest program a pattern may compile to ("Regular expression too big" past it).
inline constexpr size_t kMaxProgramSize = 200000;

// nullopt with `error` set (GNU's wording) when the text does not parse or is too big.
std::optional<Program> compile_program(std::string_view ecma, bool icase, std::string& error);

// ASCII word characters, for \b, \<, \> and -w.
inline bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace kivo::shell::textproc
