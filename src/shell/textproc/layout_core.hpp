// Line layout: fold (wrap at a width), expand and unexpand (tabs and spaces), fmt (fill
// paragraphs), column (tables and newspaper columns).
// Pure functions over text held in memory; thread-safe. Long inputs poll the StopCheck once
// per line and return what they have when it says stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/textproc/stop.hpp"

namespace kivo::shell::textproc {

// Columns a UTF-8 text takes on a terminal: one per character, two for the wide East Asian
// ranges; an invalid byte counts one.
size_t display_width(std::string_view text);

struct FoldOptions {
  size_t width = 80;
  bool bytes = false;   // -b: count bytes, not columns (a tab is one)
  bool spaces = false;  // -s: break after the last blank that fits
};
// GNU fold: a tab moves to the next multiple of 8, a backspace one column back, a carriage
// return to column 0; every other byte is one column (as GNU fold counts).
std::string fold_text(std::string_view text, const FoldOptions& opts, StopCheck& stop);

// Tab stops: a list of positions (ascending), after whose last one a tab is one space; or, with
// a single value, every N columns.
struct TabStops {
  std::vector<size_t> stops{8};
  // The column a tab at `column` moves to.
  size_t next(size_t column) const;
  // Whether `column` is a tab stop.
  bool is_stop(size_t column) const;
};
// Parses "-t" values ("4", "2,5,9", "4 8"); several values accumulate. nullopt with GNU's
// error text.
std::optional<TabStops> parse_tab_stops(const std::vector<std::string>& values, std::string& error);

std::string expand_text(std::string_view text, const TabStops& tabs, bool initial_only, StopCheck& stop);
// GNU unexpand: runs of blanks that reach a tab stop become a tab (a single space stays a
// space); without `all`, only the blanks before a line's first other character.
std::string unexpand_text(std::string_view text, const TabStops& tabs, bool all, StopCheck& stop);

struct FmtOptions {
  size_t width = 75;
  size_t goal = 0;           // 0: 93% of the width
  bool split_only = false;   // -s: split long lines, never join short ones
  bool uniform = false;      // -u: one space between words, two after sentences
  bool crown = false;        // -c: the second line's indentation for the rest of a paragraph
  bool tagged = false;       // -t: like -c, but a first line indented like the second is its own paragraph
  std::string prefix;        // -p: only lines starting with it are filled (it is kept)
};
// Fills paragraphs (runs of lines with the same indentation, separated by blank lines),
// choosing line breaks over the whole paragraph: lines close to the goal width, breaks after
// sentences preferred, breaks after a sentence's first word or before its last one avoided.
std::string fmt_text(std::string_view text, const FmtOptions& opts, StopCheck& stop);

struct ColumnOptions {
  bool table = false;                // -t
  std::string separators;            // -s (table input); empty: any run of blanks
  std::string output_separator = "  ";  // -o
  bool across = false;               // -x: fill rows before columns
  size_t width = 80;                 // -c
  std::vector<std::string> headers;  // -N
  std::vector<size_t> right;         // -R: 1-based columns aligned to the right
};
// util-linux column: a table (-t) pads every column but the last to its widest cell; the
// newspaper layout fills columns of tab-aligned cells within the width.
std::string column_text(std::string_view text, const ColumnOptions& opts, StopCheck& stop);

}  // namespace kivo::shell::textproc
