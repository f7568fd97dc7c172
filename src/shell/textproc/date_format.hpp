// The one formatter of times (date, printf's %(...)T, ls -l, stat, diff and find -printf), in
// the zone it is given (UTC when none is), and the date strings date -d, touch -d and find
// -newermt accept, read as times of that zone. Pure; thread-safe (uses gmtime_r/timegm only;
// the zone's offsets come from the caller: builtins/timezone.hpp resolves TZ).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell::textproc {

struct Timestamp {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int64_t nanos = 0;
};

// The zone a time is shown in at one instant: its offset east of UTC, daylight flag and
// abbreviation.
struct ZoneOffset {
  std::int64_t utc_offset = 0;  // seconds east of UTC
  bool dst = false;
  std::string abbreviation = "UTC";
};

// Which conversions a format knows besides the C library's: GNU date's (%N nanoseconds, %:z),
// or none (printf's %(...)T, where they stay as written, as in bash).
enum class TimeConversions { Date, Strftime };

// strftime in `zone` (%z, %Z and the fields are the zone's; %s the seconds since the epoch),
// with `conversions`' additions and glibc's flags (%-d, %_H).
std::string format_date(std::string_view format, Timestamp t, const ZoneOffset& zone, TimeConversions conversions);
// The same in UTC with GNU date's additions.
std::string format_date(std::string_view format, Timestamp t);

// Accepts "@SECONDS[.FRACTION]", "YYYY-MM-DD", "YYYY-MM-DD[ T]HH:MM[:SS[.FRACTION]]" (optionally
// ending in an offset "+HH:MM", "-HHMM", "Z" or " UTC"), or nothing (`now`), followed by relative items: "now", "today", "yesterday",
// "tomorrow", "[+-]N UNIT[s] [ago]", "next UNIT", "last UNIT" (UNIT: year, month, fortnight,
// week, day, hour, minute/min, second/sec).
// A date-time without an offset is a time of the zone `zone_at` gives for an instant, as are the
// calendar units of the relative items.
std::optional<Timestamp> parse_date(std::string_view text, Timestamp now,
                                    const std::function<ZoneOffset(std::int64_t)>& zone_at);
// The same in UTC.
std::optional<Timestamp> parse_date(std::string_view text, Timestamp now);

}  // namespace kivo::shell::textproc
