#include "shell/expand/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace kivo::shell {
namespace {

locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

bool is_char(char32_t cp) { return cp < kRawByte; }

}  // namespace

void append_utf8(std::string& out, char32_t v) {
  if (v >= kRawByte) {
    out += static_cast<char>(v - kRawByte);
  } else {
    platform::encode_utf8(v, out);
  }
}

char32_t to_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  if (!is_char(cp)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale()));
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (!is_char(cp)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale()));
}

bool char_class_named(std::string_view name, CharClass& out) {
  static constexpr std::pair<std::string_view, CharClass> kNames[] = {
      {"alpha", CharClass::Alpha}, {"digit", CharClass::Digit}, {"alnum", CharClass::Alnum},
      {"upper", CharClass::Upper}, {"lower", CharClass::Lower}, {"space", CharClass::Space},
      {"blank", CharClass::Blank}, {"punct", CharClass::Punct}, {"print", CharClass::Print},
      {"graph", CharClass::Graph}, {"cntrl", CharClass::Cntrl}, {"xdigit", CharClass::Xdigit},
      {"word", CharClass::Word},
  };
  for (auto& [n, c] : kNames)
    if (n == name) {
      out = c;
      return true;
    }
  return false;
}

bool char_in_class(char32_t cp, CharClass cls) {
  if (!is_char(cp)) return false;
  locale_t l = utf8_locale();
  wint_t c = static_cast<wint_t>(cp);
  switch (cls) {
    case CharClass::Alpha: return iswalpha_l(c, l);
    case CharClass::Digit: return cp >= '0' && cp <= '9';
    case CharClass::Alnum: return iswalnum_l(c, l);
    case CharClass::Upper: return iswupper_l(c, l);
    case CharClass::Lower: return iswlower_l(c, l);
    case CharClass::Space: return iswspace_l(c, l);
    case CharClass::Blank: return iswblank_l(c, l);
    case CharClass::Punct: return iswpunct_l(c, l);
    case CharClass::Print: return iswprint_l(c, l);
    case CharClass::Graph: return iswgraph_l(c, l);
    case CharClass::Cntrl: return iswcntrl_l(c, l);
    case CharClass::Xdigit: return iswxdigit_l(c, l);
    case CharClass::Word: return cp == '_' || iswalnum_l(c, l);
  }
  return false;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
  return n;
}

}  // namespace kivo::shell
