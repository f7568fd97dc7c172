// diff: line differences of two texts (Myers' algorithm), printed in the normal or the unified
// format as GNU diff prints them. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kivo::shell::textproc {

struct DiffOptions {
  bool unified = false;
  int context = 3;
  bool ignore_case = false;        // -i
  bool ignore_all_space = false;   // -w
  bool ignore_space_change = false;  // -b
  bool ignore_blank_lines = false;   // -B (blank lines are dropped before comparing)
  std::string label_a, label_b;      // the "--- " and "+++ " header lines (without prefix)
  // -y: both files side by side in `width` columns, GNU's layout (tabs pad unless
  // `expand_tabs`); common lines shown (only the left one with `left_column`) unless
  // `suppress_common`.
  bool side_by_side = false;
  int width = 130;
  bool expand_tabs = false, left_column = false, suppress_common = false;
};

// Returns the difference text; empty when the texts are equal (under the options), except in
// side-by-side form, which shows the common lines too.
std::string diff_text(std::string_view a, std::string_view b, const DiffOptions& opts);

}  // namespace kivo::shell::textproc
