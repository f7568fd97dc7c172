/*
 * Decides which content type a response counts as. A missing or unprintable header falls back to
 * octet-stream, then prefix checks pick JSON, text or unsupported.
 */
#include "client/rest/content_type.hpp"

namespace kivo::client::rest {

std::string effective_content_type(const std::optional<std::string>& header) {
  if (!header) return "application/octet-stream";
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 32 || c > 126)) return "application/octet-stream";
  }
  return *header;
}

ContentType classify_content_type(std::string_view value) {
  ContentType out;
  out.value = std::string(value);
  // So "application/problem+json" counts as JSON.
  if (value.size() >= 11 && value.starts_with("application") && value.find("json") != std::string_view::npos) {
    out.kind = ContentType::Kind::Json;
  } else if (value.size() >= 10 && value.starts_with("text/plain")) {
    out.kind = ContentType::Kind::Text;
  } else {
    out.kind = ContentType::Kind::Unsupported;
  }
  return out;
}

}  // namespace kivo::client::rest
