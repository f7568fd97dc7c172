/*
 * Counts the lines, words, characters and bytes of a text as wc does. It lays the counts out in
 * aligned columns, with a total row when more than one row is shown or one is asked for.
 */
#include "shell/utils/wc_core.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kivo::shell::utils {

namespace {

constexpr std::array<bool, 256> make_space_table() {
  std::array<bool, 256> t{};
  // Only these six ASCII bytes separate words; any other byte is part of a word.
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kSpace = make_space_table();

std::uint64_t count_newlines(std::string_view text) {
  std::uint64_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', end - p);
    if (!nl) break;
    // Only newline bytes count, so a last line without one adds nothing: "a\nb" has 1 line.
    ++n;
    p = static_cast<const char*>(nl) + 1;
  }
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
      // A word starts at each non-space byte that follows a space or opens the text: "a  b\n"
      // gives 2.
      words += (!space && !in_word);
      in_word = !space;
    }
    c.words = words;
  }
  if (want_chars) {
    std::uint64_t n = 0;
    // Every byte except a UTF-8 continuation byte (top bits 10) counts once: "é" is 2 bytes but 1
    // char.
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
    // All columns share the width of the total byte count's digits, e.g. 5 for 12345 bytes. A
    // single column of a single row is left unpadded.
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

}  // namespace kivo::shell::utils
