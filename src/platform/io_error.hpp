// IoError: an operating-system I/O failure with what was being done, or an I/O failure of our
// own making ("other": a text and no system error code).
//
// Its display text is the whole story ("creating heap chunk /tmp/x/chunk_1.bin: No space left
// on device"); layers above show it unchanged (for example inside a system fault). Plain value,
// thread-safe as a value. Calls nothing.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kivo::platform {

struct IoError {
  std::error_code code;  // the system's error; empty for "other"
  std::string text;      // the display text

  // `what` names the step that failed; the system's message for `errno_value` follows it.
  static IoError os(int errno_value, std::string_view what) {
    std::error_code code(errno_value, std::generic_category());
    return IoError{code, std::string(what) + ": " + code.message()};
  }
  static IoError other(std::string text) { return IoError{std::error_code{}, std::move(text)}; }

  bool is_other() const noexcept { return !code; }
};

inline const std::string& to_string(const IoError& e) { return e.text; }
// Os { code: 28, message: "..." } or Other("...").
std::string debug_string(const IoError& e);

}  // namespace kivo::platform
