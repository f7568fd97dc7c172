// The matcher for patterns with back-references (\1..\9), which no automaton can run: a
// backtracking search over the compiled program with an explicit stack (no recursion, so no
// pattern or subject can overflow the C++ stack) and POSIX leftmost-longest choice of the
// overall match.
//
// The search memoises the states it has explored: a state is the program counter, the
// position and the captures that back-references read; nothing else decides what can follow.
// A state met again cannot lead anywhere new, so the search ends after at most (program size x
// positions x capture values) steps instead of exponentially many, and patterns like
// ^(a+)+\1$ finish quickly. The memo and the stack are bounded (kMaxStates): past that the
// search gives up through StopCheck::fail ("memory exhausted", as GNU's matchers say). Every
// step counts on the StopCheck, so the run's deadline ends any search.
// Immutable after construction; may be shared between threads. Calls regex_program and stop.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/textproc/regex_program.hpp"
#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

class Backtracker {
 public:
  explicit Backtracker(std::shared_ptr<const Program> program) : prog_(std::move(program)) {}

  // As Nfa::search.
  bool search(std::string_view text, size_t start, size_t& begin, size_t& end,
              std::vector<std::pair<size_t, size_t>>* groups, StopCheck& stop) const;

  // States remembered (and choices pending) at most, per search.
  static constexpr size_t kMaxStates = size_t{1} << 20;

 private:
  std::shared_ptr<const Program> prog_;
};

}  // namespace kivo::shell::textproc
