/*
 * Maps errno values onto IoErrorKind and renders an IoError in a debug form that quotes its text.
 */
#include "platform/io_error.hpp"

#include <cerrno>

namespace kivo::platform {
namespace {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Backslash-escapes quotes and backslashes, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

IoErrorKind io_error_kind_of(int errno_value) {
  switch (errno_value) {
    case ENOENT: return IoErrorKind::NotFound;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOTSUP: return IoErrorKind::Unsupported;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    // Any value not listed above, zero included, lands here.
    default: return IoErrorKind::Other;
  }
}

std::string debug_string(const IoError& e) {
  // An error with no system code prints as Other("text"); one with a system code prints its
  // numeric code and the quoted text.
  if (!e.from_system()) return "Other(" + quote(e.text) + ")";
  return "Os { code: " + std::to_string(e.code.value()) + ", message: " + quote(e.text) + " }";
}

}  // namespace kivo::platform
