// head and tail over text held in memory: by lines or bytes, counted from either end.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace kivo::shell::textproc {

struct HeadTailCount {
  bool bytes = false;      // -c rather than -n
  long long n = 10;        // magnitude
  bool from_other_end = false;  // head -n -N (all but the last N) / tail -n +N (from line N)
};

// Returns a view into `text`.
std::string_view head_text(std::string_view text, const HeadTailCount& c);
std::string_view tail_text(std::string_view text, const HeadTailCount& c);

}  // namespace kivo::shell::textproc
