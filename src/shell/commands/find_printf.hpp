// find -printf: the format's directives and escapes for one file. Used by find.cpp only.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shell/fs.hpp"

namespace kivo::shell::commands {

// What a -printf format can show of one file; what needs a filesystem call is looked up by
// find before formatting, and only when the format asks for it.
struct PrintfFile {
  std::string shown;      // %p
  std::string start;      // the starting point it was found under (%P drops it)
  Metadata md;            // the entry itself (a link is a link)
  long long depth = 0;    // %d
  std::string link;       // %l: the target when it is a link
  char followed_type = 0; // %Y: its type through links ('N' when the link leads nowhere)
};

// Whether the format uses a directive that needs the link target or the followed type.
bool printf_needs_link(std::string_view format);

// Formats one file; unknown directives are printed as written, and their warning (once per
// directive, GNU's wording without the "find: " prefix) is appended to `warnings`. A field
// wider than INT_MAX prints nothing and sets `failed` (with GNU's warning); one wider than 1 MiB
// is built only when `may_hold` allows it (else nothing, and `failed`).
std::string format_printf(std::string_view format, const PrintfFile& f, std::string& warnings, bool& failed,
                          const std::function<bool(std::uint64_t)>& may_hold = nullptr);

}  // namespace kivo::shell::commands
