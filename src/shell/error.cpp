/*
 * Turns an IoErrorKind into one of two texts: a short lower-case name, or an strerror-style
 * sentence. It also builds each kind of Error through a named factory and formats an Error for
 * display, with a prefix chosen by its kind. Each switch ends with a fallback return, so a value
 * outside the enum still yields a text.
 */
#include "shell/error.hpp"

namespace kivo::shell {

// The short lower-case name of a kind, for callers that print it that way.
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::AlreadyExists: return "already exists";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::InvalidInput: return "invalid input";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::ResourceBusy: return "resource busy";
    case IoErrorKind::ReadOnlyFilesystem: return "read-only file system";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

// The strerror-style sentence for a kind; Other maps to the generic I/O error text.
const char* io_error_strerror(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "No such file or directory";
    case IoErrorKind::AlreadyExists: return "File exists";
    case IoErrorKind::NotADirectory: return "Not a directory";
    case IoErrorKind::IsADirectory: return "Is a directory";
    case IoErrorKind::InvalidInput: return "Invalid argument";
    case IoErrorKind::InvalidData: return "Invalid data";
    case IoErrorKind::Unsupported: return "Operation not supported";
    case IoErrorKind::PermissionDenied: return "Permission denied";
    case IoErrorKind::DirectoryNotEmpty: return "Directory not empty";
    case IoErrorKind::ResourceBusy: return "Device or resource busy";
    case IoErrorKind::ReadOnlyFilesystem: return "Read-only file system";
    case IoErrorKind::Other: return "Input/output error";
  }
  return "Input/output error";
}

std::string io_error_reason(const IoError& e) {
  // A system error code, when set, wins over the kind's generic text.
  if (e.code) return e.code.message();
  return io_error_strerror(e.kind);
}

// The position is only stored here; to_string prints it only when line is non-zero.
Error Error::parse(std::string message, std::uint32_t line, std::uint32_t column) {
  Error e{ErrorKind::Parse, std::move(message)};
  e.line = line;
  e.column = column;
  return e;
}
Error Error::execution(std::string message) { return {ErrorKind::Execution, std::move(message)}; }
Error Error::io_error(IoErrorKind kind, std::string message) {
  // The message is copied into the Error before it is moved into the IoError. Reversing the order
  // would leave Error::message empty.
  Error e{ErrorKind::Io, message};
  e.io = IoError::of_kind(kind, std::move(message));
  return e;
}
Error Error::limit(std::string limit_text) { return {ErrorKind::Limit, std::move(limit_text)}; }
Error Error::network(std::string message) { return {ErrorKind::Network, std::move(message)}; }
Error Error::regex(std::string message) { return {ErrorKind::Regex, std::move(message)}; }
// The fixed text matches what to_string prints for Cancelled.
Error Error::cancelled() { return {ErrorKind::Cancelled, "bash execution cancelled"}; }
Error Error::internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }

std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::Parse:
      if (line != 0)
        return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
               ": " + message;
      return "parse error: " + message;
    case ErrorKind::Execution: return "execution error: " + message;
    // Io shows the IoError's own text with no prefix, not Error::message.
    case ErrorKind::Io: return io.text;
    case ErrorKind::Limit: return "bash resource limit exceeded: " + message;
    case ErrorKind::Network: return "network error: " + message;
    case ErrorKind::Regex: return "regex error: " + message;
    case ErrorKind::Cancelled: return "bash execution cancelled";
    case ErrorKind::Internal: return "internal error: " + message;
  }
  // Reached only for a kind value outside the enum.
  return message;
}

}  // namespace kivo::shell
