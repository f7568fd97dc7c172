// date and printf's %(...)T show times through one formatter in the zone of the exported TZ, and
// date -d reads a time without an offset as a time of that zone, as GNU date and bash do.
#include <gtest/gtest.h>

#include "shell/script_table.hpp"

namespace kivo::shell::testing {
namespace {

TEST(TimeZone, DateAndPrintfShowAndReadTimesInTheZoneOfTz) {
  expect_like_bash_with_stderr({
      {"export TZ=Asia/Tokyo; date -d @0 \"+%H:%M %Z %z\"; printf \"%(%H:%M %Z %z)T\\n\" 0; date -d @0; date -u -d @0 "
       "\"+%H:%M %Z\"; TZ=UTC0 date -d @0 +%Z; TZ=EST5EDT date -d @1700000000 \"+%H:%M %Z\"; TZ=EST5EDT printf \"%(%H:%M "
       "%Z)T\\n\" 1700000000; date -d \"2024-01-01 10:00\" +%s; TZ=Europe/Paris date -d @1719000000 -R; TZ=Asia/Kolkata "
       "date -d @0 -Iseconds; date -d \"2024-01-01 10:00 UTC\" +%s; date -d \"2024-01-01T10:00+02:00\" \"+%F %T %Z\"; "
       "TZ=America/New_York date -d \"2024-03-10 02:30\" \"+%F %T %Z\"; TZ=America/New_York date -d \"2024-11-03 01:30\" "
       "\"+%F %T %Z %s\"; printf \"%(%s|%N|%:z)T\\n\" 0; x=Asia/Kolkata; TZ=$x date -d \"1970-01-01 05:30 tomorrow\" "
       "+%s; TZ=y date -d @0 +%H",
       "09:00 JST +0900\n09:00 JST +0900\nThu Jan  1 09:00:00 JST 1970\n00:00 UTC\nUTC\n17:13 EST\n17:13 EST\n"
       "1704070800\nFri, 21 Jun 2024 22:00:00 +0200\n1970-01-01T05:30:00+05:30\n1704103200\n2024-01-01 17:00:00 JST\n"
       "2024-11-03 01:30:00 EDT 1730611800\n0|%N|%:z\n86400\n00\n",
       0, "date: invalid date \u20182024-03-10 02:30\u2019\n"},
      // a TZ that is not exported is not the command's
      {"TZ=Asia/Tokyo; date -d @0 +%H; printf '%(%H)T\\n' 0", "00\n00\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
