#include "shell/textproc/wc_core.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "shell/textproc/utf8.hpp"

namespace kivo::shell::textproc {

namespace {

constexpr std::array<bool, 256> make_space_table() {
  std::array<bool, 256> t{};
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kSpace = make_space_table();

// Counts newlines: with SSE2 sixteen bytes at a step, four steps a round, the matches summed
// in byte lanes (each gains at most 4 a round: 63 rounds before the lanes are added up, so
// none passes 255); the rest eight bytes at a
// time, where a byte of (word ^ 0x0a..) is zero exactly where the word holds a newline, and the
// zero bytes are counted without carries between lanes.
std::uint64_t count_newlines(std::string_view text) {
  constexpr std::uint64_t kNl = 0x0a0a0a0a0a0a0a0aULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  std::uint64_t n = 0;
  size_t i = 0;
  const char* p = text.data();
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 64 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 63 && i + 64 <= text.size(); ++round, i += 64) {
      const auto* q = reinterpret_cast<const __m128i*>(p + i);
      // a match is 0xff (-1): subtracting it adds one
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(q), nl));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), nl));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(q + 2), nl));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(q + 3), nl));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t v = w ^ kNl;
    std::uint64_t t = ((v & kLow7) + kLow7) | v | kLow7;
    // ~t has 0x80 in each lane that held a newline; sum the lanes with one multiply.
    n += (((~t) >> 7) & 0x0101010101010101ULL) * 0x0101010101010101ULL >> 56;
  }
  for (; i < text.size(); ++i) n += p[i] == '\n';
  return n;
}

// Columns a character takes on a terminal: East Asian wide characters two, combining marks and
// control characters none (a table of the common ranges, not all of Unicode's).
unsigned display_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0x200b && cp <= 0x200f)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf && cp != 0x303f) ||
      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
      (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
      (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd))
    return 2;
  return 1;
}

// The display width of the longest line: tabs stop every 8 columns, carriage return and form
// feed go back to the first column, bytes that are not UTF-8 take no room.
std::uint64_t longest_line(std::string_view text) {
  std::uint64_t best = 0, col = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x80) {
      if (ch == '\n' || ch == '\r' || ch == '\f') col = 0;
      else if (ch == '\t') col = (col / 8 + 1) * 8;
      else col += display_width(ch);
      ++i;
    } else {
      utf8::Decoded d = utf8::decode(text, i);
      if (d.len == 0) {
        ++i;
        continue;
      }
      col += display_width(d.cp);
      i += d.len;
    }
    best = std::max(best, col);
  }
  return best;
}

}  // namespace

WcCounts wc_count(std::string_view text, const WcColumns& wanted) {
  const bool want_words = wanted.words, want_chars = wanted.chars;
  WcCounts c;
  c.bytes = text.size();
  c.lines = count_newlines(text);
  if (want_words) {
    bool in_word = false;
    std::uint64_t words = 0;
    for (unsigned char ch : text) {
      bool space = kSpace[ch];
      words += (!space && !in_word);
      in_word = !space;
    }
    c.words = words;
  }
  if (want_chars) {
    std::uint64_t n = 0;
    for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
    c.chars = n;
  }
  if (wanted.max_line) c.max_line = longest_line(text);
  return c;
}

std::string wc_format(const std::vector<WcRow>& rows, WcColumns cols, WcWidthBasis basis,
                      bool total_row) {
  WcCounts total;
  for (const auto& r : rows) total += r.counts;
  size_t width = 1;
  if (cols.count() > 1 || rows.size() > 1 || total_row) {
    width = std::to_string(basis.regular_bytes).size();
    if (basis.non_regular) width = std::max<size_t>(width, 7);
  }
  std::string out;
  auto row = [&](const WcCounts& c, const std::string& name) {
    bool first = true;
    auto col = [&](std::uint64_t v) {
      std::string s = std::to_string(v);
      if (!first) out += ' ';
      first = false;
      if (s.size() < width) out.append(width - s.size(), ' ');
      out += s;
    };
    if (cols.lines) col(c.lines);
    if (cols.words) col(c.words);
    if (cols.chars) col(c.chars);
    if (cols.bytes) col(c.bytes);
    if (cols.max_line) col(c.max_line);
    if (!name.empty()) {
      out += ' ';
      out += name;
    }
    out += '\n';
  };
  for (const auto& r : rows) row(r.counts, r.name);
  if (rows.size() > 1 || total_row) row(total, "total");
  return out;
}

}  // namespace kivo::shell::textproc
