// Panic: the one exception type for states that cannot happen (broken invariants).
//
// Expected failures are values (see platform/expected.hpp); Panic is thrown only where the
// code has a bug. It carries the source location of the throw so the report points at the
// broken check. The Python call guard turns it into a Python exception. Header-only.
//
// A process may install one panic hook (the crash handler's report printer does): it runs in
// the constructor, on the panicking thread, before the exception unwinds, so that it sees the
// stack of the broken check. Without a hook nothing is printed.
//
//   if (slot == nullptr) throw Panic("inode table lost its root");
//   KIVO_ASSERT(count >= 0, "negative count");   // throws Panic when the condition fails
#pragma once

#include <atomic>
#include <source_location>
#include <stdexcept>
#include <string>

namespace kivo::platform {

// Called for every Panic built while installed. Must not throw.
using PanicHook = void (*)(const std::string& message, const std::source_location& where) noexcept;

namespace detail {
inline std::atomic<PanicHook> panic_hook{nullptr};
}  // namespace detail

// Installs `hook` (nullptr removes it) and returns the one it replaces. Thread-safe.
inline PanicHook set_panic_hook(PanicHook hook) noexcept { return detail::panic_hook.exchange(hook); }

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(format(message, where)), message_(message), where_(where) {
    if (PanicHook hook = detail::panic_hook.load(std::memory_order_acquire)) hook(message_, where_);
  }

  // The message without the location.
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  static std::string format(const std::string& message, const std::source_location& where) {
    std::string out = "internal error: ";
    out += message;
    out += " (at ";
    out += where.file_name();
    out += ':';
    out += std::to_string(where.line());
    out += " in ";
    out += where.function_name();
    out += ')';
    return out;
  }
  std::string message_;
  std::source_location where_;
};

}  // namespace kivo::platform

// Checks an invariant; throws Panic with the caller's location and the condition's text.
#define KIVO_ASSERT(cond, msg)                                                          \
  do {                                                                                  \
    if (!(cond)) [[unlikely]]                                                           \
      throw ::kivo::platform::Panic(std::string(msg) + " [" #cond "]");                 \
  } while (0)
