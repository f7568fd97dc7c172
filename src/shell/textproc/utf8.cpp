#include "shell/textproc/utf8.hpp"

namespace kivo::shell::textproc::utf8 {

char32_t other_case(char32_t c) {
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    return c;
  }
  // Latin-1: À..Þ and à..þ, except × and ÷.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0x178) return 0xFF;
  // Latin Extended-A pairs capital and small letters on neighbouring code points; the runs
  // U+0139..U+0148 and U+0179..U+017E start on an odd one.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c - 1;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F)
    return (c & 1) ? c - 1 : c + 1;
  // Greek: Α..Ω and α..ω (no capital final sigma).
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  // Cyrillic: А..Я / а..я and Ѐ..Џ / ѐ..џ.
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace kivo::shell::textproc::utf8
