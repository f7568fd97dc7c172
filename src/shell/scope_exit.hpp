// ScopeExit: runs a callable when the scope that holds it ends, however it ends (a return, an
// exception, a coroutine frame destroyed while suspended). The interpreter restores what a
// command changed for its duration (a flag, a depth, a frame of the call stack) with one of
// these rather than a struct written for each case.
//
// The callable must not throw (it runs in a destructor). Not copyable or movable: the guard
// stays where it was declared. Header-only; thread-compatible.
#pragma once

#include <utility>

namespace kivo::shell {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace kivo::shell
