// Time zones for showing and reading times (printf's %(...)T, date): a TZ value resolved into the
// UTC offset, abbreviation and daylight flag in force at a given instant.
//
// A TZ value is either a POSIX rule ("JST-9", "EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30") or the
// name of a zone ("Asia/Tokyo", ":Europe/Lisbon"), read from the host's read-only time-zone
// database (/usr/share/zoneinfo, TZif files, including their POSIX rule for times after the
// last transition). An empty or unknown value means UTC, the interpreter's time base. Parsed
// zones are cached for the process; thread-safe. Calls the standard library and reads files
// under /usr/share/zoneinfo only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/textproc/date_format.hpp"

namespace kivo::shell {

using textproc::ZoneOffset;

ZoneOffset zone_offset_at(std::string_view tz, std::int64_t unix_seconds);

// printf's %(...)T: strftime of `unix_seconds` in zone `tz` (%z and %Z show the zone), through
// the interpreter's one time formatter (textproc/date_format.hpp).
std::string format_time(std::string_view format, std::int64_t unix_seconds, std::string_view tz);

}  // namespace kivo::shell
