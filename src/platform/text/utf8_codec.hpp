// The one UTF-8 decoder and encoder: every reader of UTF-8 in the project (validation and lossy
// reading in platform/text/utf8, the shell's matchers and character model, the client's wire
// and JSON readers) decodes through decode_utf8 and encodes through encode_utf8.
//
// Strict decoding: overlong forms, surrogates (U+D800..U+DFFF) and values past U+10FFFF are not
// characters. A failed decode tells how many bytes the bad sequence spans (its maximal subpart:
// the lead byte and the continuation bytes that could still have followed it), so callers can
// replace it as one unit or skip it byte by byte, as they need.
//
// Header-only, standard library only (the shell uses it without linking the rest of the
// platform); pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::platform {

struct Utf8Decoded {
  char32_t cp = 0;         // the code point when valid, else 0
  unsigned len = 0;        // valid: bytes of the character (1..4); invalid: bytes of the bad sequence (>= 1)
  bool valid = false;
  bool truncated = false;  // invalid only because the text ends inside a sequence valid so far
};

// The character starting at s[i]; i < s.size().
inline Utf8Decoded decode_utf8(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true, false};
  unsigned len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0, 1, false, false};  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  for (unsigned k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0, k, false, true};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true, false};
}

// Appends the UTF-8 form of `cp` (below U+110000; a surrogate gets its three-byte form, which
// only callers that mean to write one ask for).
inline void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kivo::platform
