// The matcher for patterns without back-references: a Pike VM (Thompson NFA simulation with
// capture slots) over the bytes of the subject, with POSIX leftmost-longest choice of the
// overall match. No recursion, so a long subject cannot overflow the stack; time is
// O(subject length x program size), memory O(program size). The work is counted on the
// caller's StopCheck, so a run past its deadline ends the search.
// Immutable after construction; may be shared between threads. Calls regex_program and stop.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/textproc/regex_program.hpp"
#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

class Nfa {
 public:
  explicit Nfa(std::shared_ptr<const Program> program) : prog_(std::move(program)) {}

  // Leftmost-longest match starting at or after `start`; `groups` receives the capture slots
  // ([0] is the whole match, npos pairs for unset groups). `^` matches only at offset 0.
  // False when there is none, or when `stop` ended the search (stop.stopped() tells).
  bool search(std::string_view text, size_t start, size_t& begin, size_t& end,
              std::vector<std::pair<size_t, size_t>>* groups, StopCheck& stop) const;

  const Program& program() const { return *prog_; }

 private:
  std::shared_ptr<const Program> prog_;
};

}  // namespace kivo::shell::textproc
