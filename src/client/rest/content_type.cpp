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
  if (value.size() >= 11 && value.starts_with("application") && value.find("json") != std::string_view::npos) {
    out.kind = ContentType::Kind::Json;
  } else if (value.size() >= 10 && value.starts_with("text/plain")) {
    out.kind = ContentType::Kind::Text;
  } else {
    out.kind = ContentType::Kind::Unsupported;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The longest valid prefix: one replacement for a truncated or broken sequence.
    std::size_t good = 1;
    if (i + 1 < n && at(i + 1) >= lo && at(i + 1) <= hi) {
      good = 2;
      while (good < len && cont(i + good)) ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += replacement;
    }
    i += good;
  }
  return out;
}

}  // namespace kivo::client::rest
