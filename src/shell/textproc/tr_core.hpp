// tr: byte translation, deletion and squeezing with ranges, classes and escapes.
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell::textproc {

struct TrOptions {
  bool complement = false;  // -c
  bool del = false;         // -d
  bool squeeze = false;     // -s
  bool truncate = false;    // -t: SET1 is cut to SET2's length
};

// Runs tr with SET1 and optional SET2 over `text`; nullopt with GNU's error text on a bad set
// or missing operand.
std::optional<std::string> tr_text(std::string_view text, std::string_view set1,
                                   std::optional<std::string_view> set2, const TrOptions& opts,
                                   std::string& error);

}  // namespace kivo::shell::textproc
