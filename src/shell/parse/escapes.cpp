#include "shell/parse/escapes.hpp"

#include "platform/text/utf8_codec.hpp"

namespace kivo::shell {
namespace {

// Returns -1 for a non-hex character, which is what stops the digit loop in decode_escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool octal_digit(char c) { return c >= '0' && c <= '7'; }

char letter_value(char e) {
  switch (e) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'e': case 'E': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return e;  // \\ ' " ? /
  }
}

}  // namespace

EscapeEnd decode_escape(std::string_view s, std::size_t& i, const EscapeDialect& d, std::string& out) {
  const char e = s[i++];
  if (e == 'c' && d.c == EscapeDialect::BackslashC::Stop) return EscapeEnd::Stop;
  // Only the low five bits of the next character are kept: "\cA" (0x41) gives 0x01. A \c at the
  // very end of the text falls through to the unknown-escape case.
  if (e == 'c' && d.c == EscapeDialect::BackslashC::Control && i < s.size()) {
    out += static_cast<char>(s[i++] & 0x1f);
    return EscapeEnd::Go;
  }
  if (e != 'c' && d.letters.find(e) != std::string_view::npos) {
    out += letter_value(e);
    return EscapeEnd::Go;
  }
  if ((e == 'x' && d.hex) || ((e == 'u' || e == 'U') && d.unicode)) {
    // Reads at most 2, 4 or 8 digits and stops at the first non-hex character: "\x41z" reads 0x41
    // and leaves 'z' for the caller.
    const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    std::size_t n = 0;
    char32_t v = 0;
    for (; n < max && i < s.size() && hex_digit(s[i]) >= 0; ++n) v = v * 16 + static_cast<char32_t>(hex_digit(s[i++]));
    // With no digit at all, "\xg" stays "\x" and the 'g' is copied on the next step.
    if (n == 0) {
      out += '\\';
      out += e;
    } else if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      platform::encode_utf8(v, out);
    }
    return EscapeEnd::Go;
  }
  if (octal_digit(e) && (e == '0' || d.octal != EscapeDialect::Octal::AfterZero)) {
    // \0 opens three more digits where octal may be written \0NNN; elsewhere it is the first of three
    const bool after_zero = e == '0' && d.octal != EscapeDialect::Octal::UpToThree;
    unsigned v = after_zero ? 0 : static_cast<unsigned>(e - '0');
    for (int n = after_zero ? 0 : 1; n < 3 && i < s.size() && octal_digit(s[i]); ++n)
      v = v * 8 + static_cast<unsigned>(s[i++] - '0');
    // Three octal digits can reach 0777 (511); only the low byte is kept.
    out += static_cast<char>(v & 0xff);
    return EscapeEnd::Go;
  }
  if (d.unknown == EscapeDialect::Unknown::AsWritten) out += '\\';
  out += e;
  return EscapeEnd::Unknown;
}

bool decode_escapes(std::string_view s, const EscapeDialect& d, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i++];
    // A backslash that is the last character is copied as it is.
    if (c != '\\' || i >= s.size()) {
      out += c;
      continue;
    }
    if (decode_escape(s, i, d, out) == EscapeEnd::Stop) return false;
  }
  return true;
}

}  // namespace kivo::shell
