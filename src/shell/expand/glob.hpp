// Compiled shell patterns (`*`, `?`, `[...]`, backslash escapes and the extended groups
// `?(..)`, `*(..)`, `+(..)`, `@(..)`, `!(..)`), as used by pathname expansion, `case`,
// `[[ == ]]` and the `${x#pat}` / `${x/pat/rep}` family.
//
// A pattern compiles once into a small automaton that is run over the subject a character at a
// time with a set of live states (no backtracking, no recursion per character): matching costs
// O(subject length x pattern size), and searches that try every start are done in one pass
// where the pattern allows it. `!(..)` groups are evaluated per start position and may cost
// more; every loop polls the caller's `Deadline` and gives up (answering "no match") once it has
// expired, so the caller must check the deadline after a match and report the timeout.
// Characters are UTF-8 (an invalid byte is a character of its own) unless `bytes` is set.
// Immutable after construction; one instance may be used from one thread at a time per call
// (calls keep their scratch state on the stack). Calls only the standard library and unicode.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/limits/deadline.hpp"

namespace kivo::shell {

struct GlobOptions {
  bool extglob = true;
  bool nocase = false;
  bool bytes = false;  // every byte is one character (the C locale)
};

class GlobPattern {
 public:
  static constexpr std::size_t npos = std::string_view::npos;
  // Extended groups nested deeper than this are read as literal text.
  static constexpr int kMaxNesting = 64;

  explicit GlobPattern(std::string_view pattern, GlobOptions opts = {});
  ~GlobPattern();
  GlobPattern(GlobPattern&&) noexcept;
  GlobPattern& operator=(GlobPattern&&) noexcept;

  // True when the pattern has no special characters: it matches exactly `literal()`
  // (compared case-insensitively with `nocase`).
  bool is_literal() const { return literal_; }
  const std::string& literal() const { return text_; }

  // The whole of `text` matches.
  bool matches(std::string_view text, Deadline& dl) const;
  // Length of the shortest / longest prefix of `text` that matches; npos when none does.
  std::size_t shortest_prefix(std::string_view text, Deadline& dl) const;
  std::size_t longest_prefix(std::string_view text, Deadline& dl) const;
  // Start of the longest (leftmost start) / shortest (rightmost start) suffix of `text` that
  // matches; npos when none does.
  std::size_t longest_suffix(std::string_view text, Deadline& dl) const;
  std::size_t shortest_suffix(std::string_view text, Deadline& dl) const;
  // The leftmost match starting at or after `from`, the longest one at that start.
  bool find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end, Deadline& dl) const;

  struct Program;

 private:
  // False inside a multi-byte character (a suffix never starts there).
  bool at_char_boundary(std::string_view text, std::size_t k) const;

  std::unique_ptr<Program> prog_;
  GlobOptions opts_;
  bool literal_ = false;
  std::string text_;  // the unescaped pattern when literal_
};

// Convenience for one-off matches (compiles the pattern each call).
bool glob_matches(std::string_view pattern, std::string_view text, GlobOptions opts, Deadline& dl);

}  // namespace kivo::shell
