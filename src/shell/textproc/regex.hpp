// POSIX-style regular expressions for grep, sed, awk and find.
//
// Basic (grep, sed) and extended (-E, awk) syntax are translated into one ECMAScript-like form
// and run by our own NFA matcher (nfa.hpp: no recursion, so long lines cannot overflow the
// stack; POSIX leftmost-longest matches). Only patterns with back-references use std::regex,
// and then only on subjects up to kBackrefSubjectLimit bytes. A pattern without
// metacharacters (or a -F pattern) is searched as plain bytes.
// A compiled Pattern is immutable and may be shared between threads. Calls only the standard
// library.
#pragma once

#include <memory>

#include "shell/textproc/nfa.hpp"
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell::textproc {

enum class RegexSyntax { Basic, Extended, Fixed };

// Longest subject a pattern with back-references is matched against (std::regex's recursion
// grows with the subject); longer subjects do not match.
inline constexpr size_t kBackrefSubjectLimit = 8192;

struct Match {
  size_t begin = 0;
  size_t end = 0;
  std::vector<std::pair<size_t, size_t>> groups;  // [0] is the whole match; npos for unset
};

class Pattern {
 public:
  // Compiles `pattern`; on failure returns nullopt and sets `error` (a short description).
  static std::optional<Pattern> compile(std::string_view pattern, RegexSyntax syntax,
                                        bool icase, std::string& error);

  // First match in `text` starting at or after `start`. `not_bol`: text[0] is not the start
  // of a line (used when continuing after an earlier match on the same line).
  bool search(std::string_view text, size_t start, Match& m, bool want_groups = false) const;

  // True when the whole pattern is plain bytes (fast path).
  bool is_literal() const { return literal_; }
  // Bytes every match must contain (lower-cased when icase); empty when unknown.
  const std::string& required() const { return required_; }
  const std::string& literal() const { return text_; }
  bool icase() const { return icase_; }

 private:
  bool literal_ = false;
  bool icase_ = false;
  std::string text_;  // the literal, lower-cased when icase
  std::string required_;
  std::shared_ptr<const Nfa> nfa_;            // every pattern without back-references
  std::shared_ptr<const std::regex> re_;      // patterns with back-references
};

// Translates a POSIX basic/extended expression into ECMAScript syntax. Exposed for tests.
std::optional<std::string> posix_to_ecmascript(std::string_view pattern, bool extended,
                                               std::string& error);

// The longest run of literal bytes that every match of a POSIX expression contains, or "" when
// the expression has alternation or groups (kept simple: those are not analysed).
std::string required_literal(std::string_view pattern, bool extended);

// Finds `needle` in `hay` starting at `from` (npos when absent); ASCII case-folding if icase.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from, bool icase);

}  // namespace kivo::shell::textproc
