/*
 * Formats a duration for debug text in the largest unit that fits, with trailing fractional zeros
 * trimmed.
 */
#include "client/rest_retry.hpp"

namespace kivo::client {

std::string duration_debug(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    const char* suffix;
    int digits;
  };
  static constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  for (const auto& u : units) {
    // Units above the value are skipped and nanoseconds always match. For example, 1'234'000 gives
    // "1.234ms" and 0 gives "0ns".
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::uint64_t frac = ns % u.size;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + u.suffix;
  }
  return "0ns";
}

}  // namespace kivo::client
