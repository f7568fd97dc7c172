// date's formatting and the date strings it accepts, in UTC.
// Pure; thread-safe (uses gmtime_r/timegm only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell::textproc {

struct Timestamp {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int64_t nanos = 0;
};

// strftime with GNU date's additions: %N (nanoseconds), %:z, %-d style flags (glibc).
std::string format_date(std::string_view format, Timestamp t);

// Accepts "@SECONDS[.FRACTION]", "YYYY-MM-DD", "YYYY-MM-DD[ T]HH:MM[:SS[.FRACTION]]" (optionally
// ending in an offset "+HH:MM", "-HHMM", "Z" or " UTC"), or nothing (`now`), followed by relative items: "now", "today", "yesterday",
// "tomorrow", "[+-]N UNIT[s] [ago]", "next UNIT", "last UNIT" (UNIT: year, month, fortnight,
// week, day, hour, minute/min, second/sec).
std::optional<Timestamp> parse_date(std::string_view text, Timestamp now);

}  // namespace kivo::shell::textproc
