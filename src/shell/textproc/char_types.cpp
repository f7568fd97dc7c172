/*
 * Answers class membership and case mapping for code points with the C library's wide-character
 * functions, under a private C.UTF-8 locale object that is opened once and shared by every call.
 * ASCII digits and ASCII case mapping are handled directly, without the locale.
 */
#include "shell/textproc/char_types.hpp"

#include <locale.h>
#include <wctype.h>

#include <utility>

namespace kivo::shell::textproc {

namespace {

// Falls back to the C locale when C.UTF-8 cannot be opened; the static initialiser runs once, even
// with concurrent first callers.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

constexpr char32_t kMaxCodePoint = 0x10FFFF;

}  // namespace

// Searches the thirteen names in order for an exact, case-sensitive match.
bool class_named(std::string_view name, NamedClass& out) {
  static constexpr std::pair<std::string_view, NamedClass> kNames[] = {
      {"alpha", NamedClass::Alpha}, {"digit", NamedClass::Digit}, {"alnum", NamedClass::Alnum},
      {"upper", NamedClass::Upper}, {"lower", NamedClass::Lower}, {"space", NamedClass::Space},
      {"blank", NamedClass::Blank}, {"punct", NamedClass::Punct}, {"print", NamedClass::Print},
      {"graph", NamedClass::Graph}, {"cntrl", NamedClass::Cntrl}, {"xdigit", NamedClass::Xdigit},
      {"word", NamedClass::Word},
  };
  for (const auto& [n, c] : kNames)
    if (n == name) {
      out = c;
      return true;
    }
  return false;
}

bool in_class(char32_t cp, NamedClass cls) {
  if (cp > kMaxCodePoint) return false;
  locale_t l = utf8_locale();
  const wint_t c = static_cast<wint_t>(cp);
  switch (cls) {
    case NamedClass::Alpha: return iswalpha_l(c, l);
    // Only ASCII 0 to 9 count as digits, whatever else the locale calls a digit.
    case NamedClass::Digit: return cp >= '0' && cp <= '9';
    case NamedClass::Alnum: return iswalnum_l(c, l);
    case NamedClass::Upper: return iswupper_l(c, l);
    case NamedClass::Lower: return iswlower_l(c, l);
    case NamedClass::Space: return iswspace_l(c, l);
    case NamedClass::Blank: return iswblank_l(c, l);
    case NamedClass::Punct: return iswpunct_l(c, l);
    case NamedClass::Print: return iswprint_l(c, l);
    case NamedClass::Graph: return iswgraph_l(c, l);
    case NamedClass::Cntrl: return iswcntrl_l(c, l);
    case NamedClass::Xdigit: return iswxdigit_l(c, l);
    case NamedClass::Word: return cp == '_' || iswalnum_l(c, l);
  }
  return false;
}

char32_t upper_of(char32_t cp) {
  // ASCII maps without the locale: 'a' (97) becomes 'A' (65). Values beyond U+10FFFF come back
  // unchanged, the same in lower_of.
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  if (cp > kMaxCodePoint) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale()));
}

char32_t lower_of(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp > kMaxCodePoint) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale()));
}

}  // namespace kivo::shell::textproc
