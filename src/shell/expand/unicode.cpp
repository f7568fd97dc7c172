/*
 * Turns code points back into bytes, maps case through the shared textproc table and counts the
 * characters of a UTF-8 string.
 */
#include "shell/expand/unicode.hpp"

namespace kivo::shell {

void append_utf8(std::string& out, char32_t v) {
  if (v >= kRawByte) {
    // A raw byte kRawByte + b is written back as the single byte b, so invalid input comes out
    // exactly as it went in.
    out += static_cast<char>(v - kRawByte);
  } else {
    platform::encode_utf8(v, out);
  }
}

char32_t to_upper(char32_t cp) { return textproc::upper_of(cp); }

char32_t to_lower(char32_t cp) { return textproc::lower_of(cp); }

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // Each step moves on by the decoded length, so an invalid byte counts as one character.
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
  return n;
}

}  // namespace kivo::shell
