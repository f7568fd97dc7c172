// Time zones for formatting times (printf's %(...)T): a TZ value resolved into the UTC offset,
// abbreviation and daylight flag in force at a given instant.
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

namespace kivo::shell {

struct ZoneOffset {
  std::int64_t utc_offset = 0;  // seconds east of UTC
  bool dst = false;
  std::string abbreviation = "UTC";
};

ZoneOffset zone_offset_at(std::string_view tz, std::int64_t unix_seconds);

// strftime of `unix_seconds` in zone `tz` (%z and %Z show the zone).
std::string format_time(std::string_view format, std::int64_t unix_seconds, std::string_view tz);

}  // namespace kivo::shell
