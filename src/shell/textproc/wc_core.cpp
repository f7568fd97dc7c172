#include "shell/textproc/wc_core.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kivo::shell::textproc {

namespace {

constexpr std::array<bool, 256> make_space_table() {
  std::array<bool, 256> t{};
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kSpace = make_space_table();

// Counts newlines eight bytes at a time: a byte of (word ^ 0x0a..) is zero exactly where the
// word holds a newline, and the zero bytes are counted without carries between lanes.
std::uint64_t count_newlines(std::string_view text) {
  constexpr std::uint64_t kNl = 0x0a0a0a0a0a0a0a0aULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  std::uint64_t n = 0;
  size_t i = 0;
  const char* p = text.data();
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

}  // namespace

WcCounts wc_count(std::string_view text, bool want_words, bool want_chars) {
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
  return c;
}

std::string wc_format(const std::vector<WcRow>& rows, WcColumns cols, bool from_stdin,
                      bool total_row) {
  WcCounts total;
  for (const auto& r : rows) total += r.counts;
  size_t width = 1;
  if (cols.count() > 1 || rows.size() > 1 || total_row) {
    width = std::to_string(total.bytes).size();
    if (from_stdin) width = std::max<size_t>(width, 7);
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
