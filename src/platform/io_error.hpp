// IoError: an I/O failure: its kind, the operating system's error when it came from one, and its
// display text. The one I/O error of the project: the heaps' and directories' failures, the REST
// client's Io variant and the failures the bash interpreter's filesystems report are all this.
//
// Its display text is the whole story ("creating heap chunk /tmp/x/chunk_1.bin: No space left
// on device"); layers above show it unchanged (for example inside a system fault). The kind is
// what callers branch on (a missing file, an existing one, ...); `os` reads it from the errno
// value. Plain value, thread-safe as a value. Calls nothing.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kivo::platform {

// The standard I/O error kinds. A filesystem maps its own failures onto these.
enum class IoErrorKind {
  NotFound,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  InvalidData,
  Unsupported,
  PermissionDenied,
  DirectoryNotEmpty,
  ResourceBusy,
  ReadOnlyFilesystem,
  Other,
};

// The kind of an errno value: ENOENT NotFound, EEXIST AlreadyExists, ENOTDIR NotADirectory,
// EISDIR IsADirectory, EINVAL InvalidInput, ENOTSUP Unsupported, EACCES and EPERM
// PermissionDenied, ENOTEMPTY DirectoryNotEmpty, EBUSY ResourceBusy, EROFS ReadOnlyFilesystem,
// any other Other.
IoErrorKind io_error_kind_of(int errno_value);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::error_code code;  // the system's error; empty when the failure is not the system's
  std::string text;      // the display text

  // `what` names the step that failed; the system's message for `errno_value` follows it.
  static IoError os(int errno_value, std::string_view what) {
    std::error_code code(errno_value, std::generic_category());
    return IoError{io_error_kind_of(errno_value), code, std::string(what) + ": " + code.message()};
  }
  // A failure of our own making: a text, no system error.
  static IoError other(std::string text) { return IoError{IoErrorKind::Other, std::error_code{}, std::move(text)}; }
  // A failure of a known kind that no system call gave (a filesystem's own refusal).
  static IoError of_kind(IoErrorKind kind, std::string text) { return IoError{kind, std::error_code{}, std::move(text)}; }

  bool from_system() const noexcept { return static_cast<bool>(code); }
};

inline const std::string& to_string(const IoError& e) { return e.text; }
// Os { code: 28, message: "..." } or Other("...").
std::string debug_string(const IoError& e);

}  // namespace kivo::platform
