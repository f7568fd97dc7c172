// Epoch milliseconds (a double, as Python passes times) to a point in time, with the module's
// rounding and error text. Pure C++, no interpreter needed; thread-safe.
//
// The magnitude |x| / 1000 becomes whole seconds plus nanoseconds, rounded to the nearest
// nanosecond with ties to even (magnitudes below 2^-31 s give zero); NaN, infinities and
// magnitudes of 2^64 s or more are refused, and so are times that do not fit signed 64-bit
// seconds since the epoch. A negative time with a fraction is held as the next lower second plus
// the complementary nanoseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace kivo::py {

// A point in time: seconds since the Unix epoch and nanoseconds 0 to 999'999'999 after them.
struct EpochTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  bool operator==(const EpochTime&) const = default;
};

// Fails with the ValueError text "invalid {name} {x}: cannot convert float seconds to Duration:
// value is either too big or NaN".
platform::Expected<EpochTime, std::string> epoch_ms_to_system_time(std::string_view name, double ms);

// The shortest decimal that reads back as `x`, written out in full without an exponent ("3",
// "0.25", "1" and 22 zeros, "-0"); "NaN", "inf" and "-inf" for the special values.
std::string display_double(double x);

}  // namespace kivo::py
