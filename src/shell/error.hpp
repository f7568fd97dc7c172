// The interpreter's one error type, and Result<T> over it.
//
// Every failure that ends a run (parse error, execution error, I/O error, resource limit,
// network, regex, cancellation, internal fault) is an `Error`; filesystem implementations
// report only the I/O variant. Display texts live in error.cpp. Plain values, thread-safe to copy.
#pragma once

#include <cstdint>
#include <string>

#include "platform/io_error.hpp"
#include "shell/result.hpp"

namespace kivo::shell {

// The I/O error a filesystem reports is the platform's: a kind (the standard I/O error kinds, onto
// which a filesystem maps its own failures) and the display text.
using platform::IoError;
using platform::IoErrorKind;

// Short lower-case name of a kind ("not found", "is a directory", ...), as bash-like commands
// print it ("No such file or directory" style texts come from io_error_strerror).
const char* io_error_kind_name(IoErrorKind kind);
// The text a command prints for a failure of this kind, e.g. "No such file or directory".
const char* io_error_strerror(IoErrorKind kind);
// The reason an I/O error gives as the system words it: the system error it carries when the
// filesystem named one ("Read-only file system", "No space left on device"), else the text of
// its kind.
std::string io_error_reason(const IoError& e);

enum class ErrorKind {
  Parse,      // syntax error; line and column when known
  Execution,  // the run could not go on (e.g. `exit` misuse inside the host)
  Io,         // a filesystem failure that ended the run
  Limit,      // a resource limit was exceeded; message is the limit's text
  Network,    // a network command was refused
  Regex,      // a bad regular expression in [[ =~ ]]
  Cancelled,  // the run was cancelled
  Internal,   // a fault of the interpreter itself
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;   // without prefix; for Io the I/O error's own text
  IoError io;            // meaningful when kind == Io
  std::uint32_t line = 0;    // Parse: 1-based, 0 when unknown
  std::uint32_t column = 0;  // Parse: 1-based, 0 when unknown

  static Error parse(std::string message, std::uint32_t line = 0, std::uint32_t column = 0);
  static Error execution(std::string message);
  static Error io_error(IoErrorKind kind, std::string message);
  static Error limit(std::string limit_text);
  static Error network(std::string message);
  static Error regex(std::string message);
  static Error cancelled();
  static Error internal(std::string message);

  // Display text:
  //   Parse     "parse error at line L, column C: MSG" ("parse error: MSG" without position)
  //   Execution "execution error: MSG"
  //   Io        MSG (the I/O error's own text)
  //   Limit     "bash resource limit exceeded: MSG"
  //   Network   "network error: MSG"
  //   Regex     "regex error: MSG"
  //   Cancelled "bash execution cancelled"
  //   Internal  "internal error: MSG"
  std::string to_string() const;
};

template <class T>
using Result = Expected<T, Error>;

}  // namespace kivo::shell
