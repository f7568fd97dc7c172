// Panic: the one exception type for states that cannot happen (broken invariants).
//
// Expected failures are values (see platform/expected.hpp); Panic is thrown only where the
// code has a bug. It carries the source location of the throw so the report points at the
// broken check. The Python call guard turns it into a Python exception. Header-only.
//
//   if (slot == nullptr) throw Panic("inode table lost its root");
//   KIVO_ASSERT(count >= 0, "negative count");   // throws Panic when the condition fails
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace kivo::platform {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(format(message, where)), message_(message), where_(where) {}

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
