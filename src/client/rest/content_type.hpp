// What the REST client makes of a response's content type, and of its body bytes.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace kivo::client::rest {

struct ContentType {
  enum class Kind { Json, Text, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string value;  // the content type as received (kept for the unsupported message)
};

// The header value that counts: the received one when every byte is a tab or visible ASCII
// (32 to 126), else (or when missing) "application/octet-stream".
std::string effective_content_type(const std::optional<std::string>& header);

// Exact, case-sensitive: at least 11 bytes, "application" prefix and "json" anywhere is JSON;
// else at least 10 bytes with the "text/plain" prefix is text; else unsupported.
ContentType classify_content_type(std::string_view value);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
using platform::utf8_lossy;

}  // namespace kivo::client::rest
