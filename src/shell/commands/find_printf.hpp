// find -printf: the format's directives and escapes for one file. Used by find.cpp only.
// Pure; thread-safe.
#pragma once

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
// directive, GNU's wording without the "find: " prefix) is appended to `warnings`.
std::string format_printf(std::string_view format, const PrintfFile& f, std::string& warnings);

}  // namespace kivo::shell::commands
