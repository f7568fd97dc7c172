/*
 * Converts epoch milliseconds into whole seconds and nanoseconds by reading the double's bits, and
 * formats doubles for the error text. epoch_ms_to_system_time takes the magnitude in seconds and
 * hands it to seconds_to_duration. That function splits the significand into an integer part and a
 * fixed-point fraction, then rounds the fraction through round_nanos. The caller then applies the
 * sign and the signed 64-bit range. Every refusal goes through invalid, which prints the original
 * milliseconds with display_double.
 */
#include "python/epoch.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kivo::py {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// Holds a magnitude only; epoch_ms_to_system_time applies the sign afterwards.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// Rounds `value / 2^shift` nanoseconds (value already scaled by 1e9) to the nearest, ties to even.
std::uint32_t round_nanos(unsigned __int128 scaled, int shift) {
  // `shift` must be at least 1, since `half` is 1 shifted by shift - 1.
  const unsigned __int128 one = 1;
  auto nanos = static_cast<std::uint32_t>(scaled >> shift);
  const unsigned __int128 rem = scaled & ((one << shift) - 1);
  const unsigned __int128 half = one << (shift - 1);
  // With a remainder of exactly half, an odd result goes up and an even one stays, so 4.5 ns gives
  // 4 and 5.5 ns gives 6.
  if (rem > half || (rem == half && (nanos & 1) != 0)) ++nanos;
  return nanos;
}

// Exact conversion of a non-negative double of seconds; false for NaN, infinity or 2^64 s and up.
bool seconds_to_duration(double s, Duration& out) {
  std::uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  constexpr int kMantBits = 52;
  // The sign bit is not read, so callers pass a magnitude. NaN and infinity have biased exponent
  // 0x7ff, which gives exp 1024 and reaches the final false.
  const int biased = static_cast<int>((bits >> kMantBits) & 0x7ff);
  const std::uint64_t mant = (bits & ((std::uint64_t{1} << kMantBits) - 1)) | (std::uint64_t{1} << kMantBits);
  const int exp = biased - 1023;  // s = mant * 2^(exp - 52), for normal numbers
  if (exp < -31) {  // below 2^-31 s (subnormals and zero included): rounds to zero
    out = {};
    return true;
  }
  if (exp < 0) {  // below one second
    // t = mant << (exp + 44) holds the fraction with 96 fractional bits.
    const unsigned __int128 t = static_cast<unsigned __int128>(mant) << (44 + exp);
    // At exp = -1, t has up to 96 bits and 1e9 adds about 30, so the product fits in 128 bits.
    // Example: 0.5 s has mant 2^52 and t = 2^95, half of 2^96, which gives 500'000'000 ns.
    const unsigned __int128 scaled = t * kNanosPerSec;
    std::uint32_t nanos = round_nanos(scaled, 96);
    // A fraction just under one second can round to 1e9 ns, which carries into the seconds.
    out = nanos == kNanosPerSec ? Duration{1, 0} : Duration{0, nanos};
    return true;
  }
  if (exp < kMantBits) {
    const std::uint64_t secs = mant >> (kMantBits - exp);
    // Example for 1.5 s: exp is 0, secs = 1 and frac = 2^51, so round_nanos gives 500'000'000.
    const std::uint64_t frac = (mant << exp) & ((std::uint64_t{1} << kMantBits) - 1);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(frac) * kNanosPerSec;
    std::uint32_t nanos = round_nanos(scaled, kMantBits);
    out = nanos == kNanosPerSec ? Duration{secs + 1, 0} : Duration{secs, nanos};
    return true;
  }
  if (exp < 64) {
    // From exp 52 the value has no fraction. Shifting the 53-bit significand left by at most 11
    // still fits in 64 bits.
    out = {mant << (exp - kMantBits), 0};
    return true;
  }
  return false;  // 2^64 s or more, infinity, NaN
}

std::string invalid(std::string_view name, double ms) {
  std::string text = "invalid ";
  text += name;
  text += ' ';
  text += display_double(ms);
  text += ": cannot convert float seconds to Duration: value is either too big or NaN";
  return text;
}

}  // namespace

platform::Expected<EpochTime, std::string> epoch_ms_to_system_time(std::string_view name, double ms) {
  Duration d;
  if (!seconds_to_duration(std::fabs(ms) / 1000.0, d)) return platform::Unexpected(invalid(name, ms));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!(ms < 0)) {  // also -0.0 and +0.0
    if (d.secs >= kLimit) return platform::Unexpected(invalid(name, ms));
    return EpochTime{static_cast<std::int64_t>(d.secs), d.nanos};
  }
  // Without a fraction the seconds are simply negated, so exactly -2^63 s is accepted although
  // +2^63 s is not.
  if (d.nanos == 0) {
    if (d.secs > kLimit) return platform::Unexpected(invalid(name, ms));
    return EpochTime{static_cast<std::int64_t>(0 - d.secs), 0};  // 2^63 wraps to INT64_MIN
  }
  if (d.secs >= kLimit) return platform::Unexpected(invalid(name, ms));
  // Example: -1500 ms gives 1 s and 500'000'000 ns, held as -2 s plus 500'000'000 ns.
  return EpochTime{-static_cast<std::int64_t>(d.secs) - 1, static_cast<std::uint32_t>(kNanosPerSec - d.nanos)};
}

std::string display_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e[+-]xx
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // Steps over a '+' because std::from_chars does not accept a leading plus sign for integers.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = 0.d1d2... * 10^(exponent + 1)
  const int point = exponent + 1;
  // Example: 0.25 prints as 2.5e-01, giving digits 25 and point 0, hence 0.25. 1e22 gives digits 1
  // and point 23, so 22 zeros follow.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace kivo::py
