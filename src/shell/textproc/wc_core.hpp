// wc's counting and column layout.
//
// Counts lines, words, characters (UTF-8 code points) and bytes of a buffer; formats rows the
// way GNU wc does (column width from the total size of the inputs). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell::textproc {

struct WcCounts {
  std::uint64_t lines = 0, words = 0, chars = 0, bytes = 0;
  WcCounts& operator+=(const WcCounts& o) {
    lines += o.lines; words += o.words; chars += o.chars; bytes += o.bytes;
    return *this;
  }
};

WcCounts wc_count(std::string_view text, bool want_words, bool want_chars);

struct WcColumns {
  bool lines = false, words = false, chars = false, bytes = false;
  int count() const { return lines + words + chars + bytes; }
};

struct WcRow {
  WcCounts counts;
  std::string name;  // empty for standard input without a name
};

// Formats the rows (plus a "total" row when there are several). `from_stdin` widens columns
// to 7, as for a pipe.
// `total` forces the "total" row (several operands, even when some could not be read).
std::string wc_format(const std::vector<WcRow>& rows, WcColumns cols, bool from_stdin,
                      bool total = false);

}  // namespace kivo::shell::textproc
