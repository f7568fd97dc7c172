/*
 * Implements the form encoding used for the path segments and query strings of REST URLs.
 */
#include "client/rest/url_encoding.hpp"

namespace kivo::client::rest {

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      // The high nibble comes first, then the low one. For example, "/" (0x2F) becomes "%2F", so
      // "a/b c" gives "a%2Fb+c".
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return form_encode(text);
}

std::string encode_query(const std::vector<std::pair<std::string_view, std::optional<std::string>>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!value) continue;
    // The first present pair opens with "?" and later ones with "&"; a missing value skips its key
    // as well.
    out += out.empty() ? '?' : '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(*value);
  }
  return out;
}

}  // namespace kivo::client::rest
