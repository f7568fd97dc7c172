#include "platform/io_error.hpp"

namespace kivo::platform {
namespace {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string debug_string(const IoError& e) {
  if (e.is_other()) return "Other(" + quote(e.text) + ")";
  return "Os { code: " + std::to_string(e.code.value()) + ", message: " + quote(e.text) + " }";
}

}  // namespace kivo::platform
