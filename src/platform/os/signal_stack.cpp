#include "platform/os/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kivo::platform {

AltSignalStack::AltSignalStack(std::size_t size) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= static_cast<std::size_t>(MINSIGSTKSZ)) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  // One guard page below the stack, so that a handler overrunning it faults instead of
  // writing over whatever lies below.
  void* mem = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return;
  mprotect(mem, page, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mem) + page;
  ours.ss_size = size;
  ours.ss_flags = 0;
  if (sigaltstack(&ours, nullptr) != 0) {
    munmap(mem, size + page);
    return;
  }
  memory_ = mem;
  mapped_ = size + page;
  previous_sp_ = current.ss_sp;
  previous_size_ = current.ss_size;
  previous_flags_ = current.ss_flags;
}

AltSignalStack::~AltSignalStack() {
  if (!memory_) return;
  stack_t previous{};
  previous.ss_sp = previous_sp_;
  previous.ss_size = previous_size_;
  previous.ss_flags = previous_flags_ & SS_DISABLE;
  if (sigaltstack(&previous, nullptr) != 0) return;  // still in use (inside a handler): keep the memory
  munmap(memory_, mapped_);
}

}  // namespace kivo::platform
