// UTF-8 helpers for the matchers: strict decoding of one character and encoding (both the
// platform's codec, platform/text/utf8_codec.hpp), and the simple case pairs that case-insensitive matching folds outside ASCII (Latin-1, Latin Extended-A,
// Greek, Cyrillic). Pure functions, thread-safe; calls only the standard library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8_codec.hpp"

namespace kivo::shell::textproc::utf8 {

// Decodes the character at s[i]: its code point and length, or length 0 when the bytes there
// are not a valid UTF-8 sequence (a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, a cut sequence).
struct Decoded {
  char32_t cp = 0;
  unsigned len = 0;
};
inline Decoded decode(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  platform::Utf8Decoded d = platform::decode_utf8(s, i);
  if (!d.valid) return {};
  return {d.cp, d.len};
}

// Appends the UTF-8 form of `cp` (which must be a valid scalar value).
inline void encode(char32_t cp, std::string& out) { platform::encode_utf8(cp, out); }

// The other case of `cp` when it has a simple one-to-one pair, else `cp` itself.
char32_t other_case(char32_t cp);

}  // namespace kivo::shell::textproc::utf8
