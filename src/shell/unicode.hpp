// UTF-8 characters as the interpreter sees them: decoding one character at a time, case mapping
// and character classes of code points (as bash does in a UTF-8 locale).
//
// A byte that does not start a valid UTF-8 sequence is a character of its own: it decodes to
// `kRawByte + byte` (outside Unicode's range, so it equals only itself) and encodes back to that
// byte. Case mapping and classes use the C library's tables of the C.UTF-8 locale, opened once
// per process (thread-safe after that); nothing here touches the process's global locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::shell {

inline constexpr char32_t kRawByte = 0x110000;

struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 1;
};

// The character starting at s[i] (i < s.size()).
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {kRawByte + c, 1};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {kRawByte + c, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  // overlong forms, surrogates and values past U+10FFFF are not characters
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRawByte + c, 1};
  return {cp, n};
}

// Appends the encoding of `cp` (a raw byte's own byte for kRawByte + b).
void append_utf8(std::string& out, char32_t cp);

char32_t to_upper(char32_t cp);
char32_t to_lower(char32_t cp);

enum class CharClass { Alpha, Digit, Alnum, Upper, Lower, Space, Blank, Punct, Print, Graph, Cntrl, Xdigit, Word };
// The class named by `name` ("alpha", ...); false when there is none of that name.
bool char_class_named(std::string_view name, CharClass& out);
bool char_in_class(char32_t cp, CharClass cls);

// Number of characters in `s` (each invalid byte counts as one).
std::size_t utf8_length(std::string_view s);

}  // namespace kivo::shell
