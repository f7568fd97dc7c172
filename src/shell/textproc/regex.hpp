// Regular expressions for grep, sed, awk, find and expr.
//
// Basic (grep, sed) and extended (-E, awk) syntax are translated into one ECMAScript-like form,
// compiled once (regex_program.hpp, UTF-8 aware) and run by our own matchers, neither of which
// recurses: the Pike VM (nfa.hpp) for patterns without back-references, the memoising
// backtracker (backtrack.hpp) for those with them. Both give POSIX leftmost-longest matches.
// Perl syntax (grep -P) goes to PCRE2 (perl_regex.hpp). A pattern without metacharacters (or a
// -F pattern) is searched as plain bytes.
//
// Every search counts its work on a StopCheck: when the run's deadline passes or a matcher
// gives up (StopCheck::fail), search returns false and the caller must look at the check.
// A compiled Pattern is immutable and may be shared between threads. Calls the files above.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/textproc/backtrack.hpp"
#include "shell/textproc/nfa.hpp"
#include "shell/textproc/perl_regex.hpp"
#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

// Extended is POSIX ERE as GNU grep, sed and awk take it; ExtendedGlibc the same as glibc's
// regcomp takes it (bash's [[ =~ ]]): what regcomp refuses is refused, with its message. Awk is
// extended syntax whose bracket expressions take backslash escapes, as awk reads them ("[ \t]" is
// a blank or a tab, "[\]]" a bracket).
enum class RegexSyntax { Basic, Extended, ExtendedGlibc, Fixed, Perl, Awk };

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

  // First match in `text` starting at or after `start` (the leftmost-longest one, except for
  // Perl syntax). `^` matches only at text[0]. Without `stop` the search cannot be ended early
  // (tests, small fixed inputs); a matcher's failure then simply gives no match.
  bool search(std::string_view text, size_t start, Match& m, bool want_groups = false,
              StopCheck* stop = nullptr) const;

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
  std::shared_ptr<const Nfa> nfa_;                  // no back-references
  std::shared_ptr<const Backtracker> backtracker_;  // back-references
  std::shared_ptr<const PerlRegex> perl_;           // Perl syntax
};

// Translates a POSIX basic/extended expression into ECMAScript syntax (with awk's bracket
// escapes when `awk_brackets`). Exposed for tests. (Overloads, not a default argument: GCC 12
// crashes on the default in some of the files that include this.)
std::optional<std::string> posix_to_ecmascript(std::string_view pattern, bool extended, std::string& error);
std::optional<std::string> posix_to_ecmascript(std::string_view pattern, bool extended, std::string& error,
                                               bool awk_brackets);

// The longest run of literal bytes that every match of a POSIX expression contains, or "" when
// the expression has alternation or groups (kept simple: those are not analysed).
std::string required_literal(std::string_view pattern, bool extended);
std::string required_literal(std::string_view pattern, bool extended, bool awk_brackets);

// Finds `needle` in `hay` starting at `from` (npos when absent); ASCII case-folding if icase.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from, bool icase);

}  // namespace kivo::shell::textproc
