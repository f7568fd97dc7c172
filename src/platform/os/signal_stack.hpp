// AltSignalStack: gives the calling thread an alternate stack for signal handlers.
//
// A fatal-signal handler that runs on the faulting thread's own stack cannot run when that
// stack has overflowed; handlers installed with SA_ONSTACK run on this stack instead. The
// stack is per thread: every thread that may fault (the runtime's workers, the thread that
// installs the crash handler) makes one. Owned by the thread that made it; not movable.
// If the thread already has an alternate stack (a sanitizer's, Python's faulthandler's), that
// one is kept and this object does nothing. Destruction restores what was there before.
#pragma once

#include <cstddef>

namespace kivo::platform {

class AltSignalStack {
 public:
  static constexpr std::size_t kDefaultSize = 256 * 1024;

  explicit AltSignalStack(std::size_t size = kDefaultSize);
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

  // Whether this object installed a stack (false when one was already there or mapping failed).
  bool installed() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;  // the mapping, guard page included
  std::size_t mapped_ = 0;
  void* previous_sp_ = nullptr;
  std::size_t previous_size_ = 0;
  int previous_flags_ = 0;
};

}  // namespace kivo::platform
