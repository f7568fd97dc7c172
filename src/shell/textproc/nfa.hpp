// A regular-expression matcher that cannot overflow the stack: a Pike VM (Thompson NFA
// simulation with capture slots) over bytes, with POSIX leftmost-longest choice of the overall
// match. It compiles the ECMAScript-syntax text produced by posix_to_ecmascript (groups,
// alternation, bracket classes, anchors, word boundaries, greedy quantifiers and intervals);
// back-references are not supported (the caller falls back for those).
// Time is O(text length x program size), memory O(program size). Immutable after compile.
#pragma once

#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell::textproc {

class Nfa {
 public:
  // nullopt with `error` set when the text does not parse or has back-references
  // (`has_backref` is then true).
  static std::optional<Nfa> compile(std::string_view ecma, bool icase, std::string& error,
                                    bool& has_backref);

  // Leftmost-longest match starting at or after `start`; `groups` receives the capture slots
  // ([0] is the whole match, npos pairs for unset groups). `^` matches only at offset 0.
  bool search(std::string_view text, size_t start, size_t& begin, size_t& end,
              std::vector<std::pair<size_t, size_t>>* groups) const;

  size_t group_count() const { return ngroups_; }

  struct Inst {
    enum Op : unsigned char { Byte, Set, Any, Split, Jmp, Save, Match, Bol, Eol, WordB, NotWordB } op;
    unsigned char c = 0;
    int x = 0, y = 0;  // jump targets; Save: slot in x; Set: set index in x
  };

 private:
  void analyse();

  std::vector<Inst> prog_;
  bool anchored_ = false;    // every match starts with ^
  bool has_first_ = false;   // first_ limits where a match can begin
  std::bitset<256> first_;
  std::vector<std::bitset<256>> sets_;
  size_t ngroups_ = 1;
};

}  // namespace kivo::shell::textproc
