// Perl-compatible regular expressions (grep -P) through the PCRE2 library (8-bit, UTF mode,
// invalid UTF-8 in subjects tolerated). Every match runs under PCRE2's match, depth and heap
// limits, so a pattern that backtracks catastrophically ends with GNU grep's message
// ("exceeded PCRE's backtracking limit") given to StopCheck::fail instead of running on.
// A compiled PerlRegex is immutable and may be shared between threads (match data is per
// thread). Calls PCRE2 and stop.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

class PerlRegex {
 public:
  // nullopt with PCRE2's message in `error` when the pattern does not compile.
  static std::optional<PerlRegex> compile(std::string_view pattern, bool icase, std::string& error);

  // First match (Perl's choice, not the longest) starting at or after `start`.
  bool search(std::string_view text, size_t start, size_t& begin, size_t& end,
              std::vector<std::pair<size_t, size_t>>* groups, StopCheck& stop) const;

  // Match attempts are cut off past this many backtracking steps (PCRE2's own default is
  // ten million, which takes seconds on the worst patterns).
  static constexpr unsigned kMatchLimit = 2'000'000;
  static constexpr unsigned kDepthLimit = 100'000;
  static constexpr unsigned kHeapLimitKiB = 64 * 1024;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace kivo::shell::textproc
