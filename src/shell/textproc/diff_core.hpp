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
};

// Returns the difference text; empty when the texts are equal (under the options).
std::string diff_text(std::string_view a, std::string_view b, const DiffOptions& opts);

}  // namespace kivo::shell::textproc
