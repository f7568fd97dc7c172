#include "shell/textproc/date_format.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace kivo::shell::textproc {

std::string format_date(std::string_view format, Timestamp t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Expand our own conversions first, then hand the rest to strftime piece by piece.
  std::string fmt;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      fmt += c;
      continue;
    }
    char n = format[i + 1];
    if (n == 'N') {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(t.nanos));
      fmt += buf;
      ++i;
    } else if (n == ':' && i + 2 < format.size() && format[i + 2] == 'z') {
      fmt += "+00:00";
      i += 2;
    } else if (n == 'Z') {
      fmt += "UTC";
      ++i;
    } else if (n == 's') {
      fmt += std::to_string(t.seconds);
      ++i;
    } else if (n == '%') {
      fmt += "%%";
      ++i;
    } else {
      fmt += '%';
    }
  }
  std::string out;
  // strftime cannot tell an empty result from an error: add a marker character.
  fmt += '\x01';
  std::string buf(fmt.size() * 4 + 64, '\0');
  while (true) {
    size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    if (n > 0) {
      out.assign(buf.data(), n - 1);
      break;
    }
    if (buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  return out;
}

std::optional<Timestamp> parse_date(std::string_view text, Timestamp now) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text == "now") return now;
  if (text == "today") return now;
  if (text == "yesterday") return Timestamp{now.seconds - 86400, now.nanos};
  if (text == "tomorrow") return Timestamp{now.seconds + 86400, now.nanos};
  if (text.front() == '@') {
    std::string s(text.substr(1));
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str()) return std::nullopt;
    Timestamp t{v, 0};
    if (*end == '.') {
      std::string frac = end + 1;
      if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      frac.resize(9, '0');
      t.nanos = std::stoll(frac);
      if (v < 0 && t.nanos) {
        t.seconds -= 1;
        t.nanos = 1000000000 - t.nanos;
      }
    } else if (*end != '\0') {
      return std::nullopt;
    }
    return t;
  }
  std::string s(text);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, " UTC") == 0) s.resize(s.size() - 4);
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, consumed = 0;
  std::tm tm{};
  if (std::sscanf(s.c_str(), "%d-%d-%d%n", &y, &mo, &d, &consumed) != 3) return std::nullopt;
  std::string rest = s.substr(consumed);
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
    int c2 = 0;
    int got = std::sscanf(rest.c_str() + 1, "%d:%d:%d%n", &h, &mi, &se, &c2);
    if (got < 2) return std::nullopt;
    if (got == 2) {
      se = 0;
      std::sscanf(rest.c_str() + 1, "%d:%d%n", &h, &mi, &c2);
    }
    if (rest.size() != static_cast<size_t>(1 + c2)) return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return Timestamp{static_cast<std::int64_t>(timegm(&tm)), 0};
}

}  // namespace kivo::shell::textproc
