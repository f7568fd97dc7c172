// UTF-8 characters as the interpreter sees them: decoding one character at a time (through the
// platform's codec, platform/text/utf8_codec.hpp), case mapping and character classes of code
// points (as bash does in a UTF-8 locale).
//
// A byte that does not start a valid UTF-8 sequence is a character of its own: it decodes to
// `kRawByte + byte` (outside Unicode's range, so it equals only itself) and encodes back to that
// byte. Case mapping and classes are the one table of textproc/char_types.hpp, which the
// utilities' matchers use too. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8_codec.hpp"
#include "shell/textproc/char_types.hpp"

namespace kivo::shell {

inline constexpr char32_t kRawByte = 0x110000;

struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 1;
};

// The character starting at s[i] (i < s.size()).
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  platform::Utf8Decoded d = platform::decode_utf8(s, i);
  if (!d.valid) return {kRawByte + static_cast<unsigned char>(s[i]), 1};
  return {d.cp, d.len};
}

// Appends the encoding of `cp` (a raw byte's own byte for kRawByte + b).
void append_utf8(std::string& out, char32_t cp);

char32_t to_upper(char32_t cp);
char32_t to_lower(char32_t cp);

using CharClass = textproc::NamedClass;
// The class named by `name` ("alpha", ..., "word"); false when there is none of that name.
inline bool char_class_named(std::string_view name, CharClass& out) { return textproc::class_named(name, out); }
// A raw byte (kRawByte + b) is in no class.
inline bool char_in_class(char32_t cp, CharClass cls) { return textproc::in_class(cp, cls); }

// Number of characters in `s` (each invalid byte counts as one).
std::size_t utf8_length(std::string_view s);

}  // namespace kivo::shell
