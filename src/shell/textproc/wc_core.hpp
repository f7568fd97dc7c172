// wc's counting and column layout.
//
// Counts lines, words, characters (UTF-8 code points), bytes and the longest line's display
// width of a buffer; formats rows the way GNU wc does (column width from the total size of the
// regular files among the inputs). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell::textproc {

struct WcCounts {
  std::uint64_t lines = 0, words = 0, chars = 0, bytes = 0;
  std::uint64_t max_line = 0;  // display width of the longest line (-L)
  WcCounts& operator+=(const WcCounts& o) {
    lines += o.lines; words += o.words; chars += o.chars; bytes += o.bytes;
    max_line = max_line > o.max_line ? max_line : o.max_line;
    return *this;
  }
};

struct WcColumns {
  bool lines = false, words = false, chars = false, bytes = false, max_line = false;
  int count() const { return lines + words + chars + bytes + max_line; }
};

WcCounts wc_count(std::string_view text, const WcColumns& wanted);

// What GNU wc sizes its columns by: the total size of the inputs that are regular files, and
// whether any input is not one (a pipe, a device: columns are then at least 7 wide).
struct WcWidthBasis {
  std::uint64_t regular_bytes = 0;
  bool non_regular = false;
};

struct WcRow {
  WcCounts counts;
  std::string name;  // empty for standard input without a name
};

// Formats the rows (plus a "total" row when there are several). One column of one input is
// printed unpadded; otherwise every column is as wide as `basis` says.
// `total` forces the "total" row (several operands, even when some could not be read).
std::string wc_format(const std::vector<WcRow>& rows, WcColumns cols, WcWidthBasis basis,
                      bool total = false);

}  // namespace kivo::shell::textproc
