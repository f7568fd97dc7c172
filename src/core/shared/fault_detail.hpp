// FaultDetail: the payload of the internal-fault variant of every error layer of the engine.
//
// Either an internal fault (a broken invariant: a fixed message and where the check failed)
// or a system error (an operating-system or cache error's text, where it was caught, and the
// system's error code when one caused it, so that a caller can tell a full disk from the rest).
// Its display text is shown unchanged by every layer that carries it. Plain value.
#pragma once

#include <iosfwd>
#include <source_location>
#include <string>
#include <system_error>
#include <variant>

#include "platform/io_error.hpp"

namespace kivo::core {

struct FaultDetail {
  struct Internal {
    std::string message;
    std::source_location location;
  };
  struct System {
    std::string error;
    std::source_location location;
    std::error_code code;  // empty when no system call failed
  };
  std::variant<Internal, System> value;

  static FaultDetail internal(std::string message,
                              std::source_location where = std::source_location::current()) {
    return FaultDetail{Internal{std::move(message), where}};
  }
  static FaultDetail system(std::string error, std::source_location where = std::source_location::current()) {
    return FaultDetail{System{std::move(error), where, {}}};
  }
  // An I/O failure: its text, and its system error when it has one.
  static FaultDetail system(const platform::IoError& error,
                            std::source_location where = std::source_location::current()) {
    return FaultDetail{System{error.text, where, error.code}};
  }
};

// "internal kivo bug: <message> (at <file>:<line>:<column>)" or "system error: <error>".
std::string to_string(const FaultDetail& f);
// Internal { message: "...", location: "<file>:<line>:<column>" } or System { ... }.
std::string debug_string(const FaultDetail& f);
std::ostream& operator<<(std::ostream& os, const FaultDetail& f);

}  // namespace kivo::core
