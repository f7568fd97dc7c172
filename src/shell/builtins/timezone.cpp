/*
 * Resolves a TZ value to the UTC offset, daylight flag and abbreviation in force at a Unix
 * instant. load_zone first tries the value as a file under /usr/share/zoneinfo parsed as TZif, and
 * otherwise reads it as a POSIX rule string. zone_for keeps each result in a process-wide cache
 * guarded by one mutex. tzif_offset searches the transition table and hands instants past the last
 * transition to the file's footer rule. posix_offset places that year's two transitions in UTC
 * with rule_seconds_into_year and tests the instant against them.
 */
#include "shell/builtins/timezone.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace kivo::shell {
namespace {

// ---------- POSIX TZ rules ----------

struct Rule {  // when daylight time starts or ends in a year
  char kind = 'M';  // 'M' month.week.day, 'J' Julian day 1..365 without Feb 29, 'D' day 0..365
  // For 'M', week runs 1..5, where 5 means the month's last such weekday, and day is a weekday
  // counted from 0 for Sunday; 'J' and 'D' use day only.
  int month = 0, week = 0, day = 0;
  // The default of 7200 is 02:00, used when the rule has no "/time" part.
  std::int64_t time = 7200;  // seconds after local midnight
};

// Offsets here are already flipped to seconds east of UTC; start and end are meaningful only when
// has_dst is set.
struct PosixZone {
  std::string std_name, dst_name;
  std::int64_t std_offset = 0, dst_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  Rule start, end;
};

// A cursor over a TZ string: each method advances i_ over what it consumes and returns false on a
// mismatch, after which parse_posix abandons the whole value.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // Returns '\0' at the end, so callers can test the next character without a bounds check.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool name(std::string& out) {
    // The "<...>" form may hold digits and signs, e.g. "<+0330>", and must not be empty; the bare
    // form takes letters only and needs at least three, so "EST5" yields "EST".
    if (eat('<')) {
      std::size_t e = s_.find('>', i_);
      if (e == std::string_view::npos) return false;
      out = std::string(s_.substr(i_, e - i_));
      i_ = e + 1;
      return !out.empty();
    }
    std::size_t b = i_;
    while (!done() && std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
    out = std::string(s_.substr(b, i_ - b));
    return out.size() >= 3;
  }
  bool number(int& out) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    out = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) out = out * 10 + (s_[i_++] - '0');
    return true;
  }
  // [+-]hh[:mm[:ss]]
  bool clock(std::int64_t& out) {
    int sign = 1;
    if (eat('-')) sign = -1;
    else eat('+');
    int h = 0, m = 0, s = 0;
    if (!number(h)) return false;
    // Minutes and seconds are optional, but a ':' must be followed by digits. Example: "-3:30"
    // gives sign -1 and 3*3600+30*60, so -12600.
    if (eat(':') && !number(m)) return false;
    if (eat(':') && !number(s)) return false;
    out = sign * (h * 3600 + m * 60 + s);
    return true;
  }
  bool rule(Rule& r) {
    if (eat('M')) {
      r.kind = 'M';
      if (!number(r.month) || !eat('.') || !number(r.week) || !eat('.') || !number(r.day)) return false;
    } else if (eat('J')) {
      r.kind = 'J';
      if (!number(r.day)) return false;
    } else {
      // A rule with no leading letter is the zero-based day form.
      r.kind = 'D';
      if (!number(r.day)) return false;
    }
    if (eat('/') && !clock(r.time)) return false;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<PosixZone> parse_posix(std::string_view text) {
  Reader r(text);
  PosixZone z;
  std::int64_t off = 0;
  if (!r.name(z.std_name) || !r.clock(off)) return std::nullopt;
  // Example: "JST-9" reads -32400, so std_offset is +32400, nine hours east.
  z.std_offset = -off;  // POSIX offsets are west of UTC
  if (r.done()) return z;
  if (!r.name(z.dst_name)) return std::nullopt;
  z.has_dst = true;
  // Daylight time defaults to one hour ahead of standard: "EST5EDT" gives -18000 and -14400.
  z.dst_offset = z.std_offset + 3600;
  // An explicit daylight offset is present when the next character is neither ',' nor the end.
  if (r.peek() != ',' && !r.done()) {
    if (!r.clock(off)) return std::nullopt;
    z.dst_offset = -off;
  }
  if (r.done()) {
    // the United States' rules when none are given
    z.start = Rule{'M', 3, 2, 0};
    z.end = Rule{'M', 11, 1, 0};
    return z;
  }
  // Once a comma follows, both the start and the end rule are required.
  if (!r.eat(',') || !r.rule(z.start) || !r.eat(',') || !r.rule(z.end)) return std::nullopt;
  return z;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 for a proleptic Gregorian date: the year is shifted to begin in March, so
// February 29 is its last day, then split into 400-year eras of 146097 days. days_from_civil(1970,
// 1, 1) is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds from the start of `year` (UTC-less, local) to the moment the rule names.
std::int64_t rule_seconds_into_year(const Rule& r, std::int64_t year) {
  std::int64_t day = 0;  // zero-based day of the year
  if (r.kind == 'J') {
    day = r.day - 1;
    // 'J' never counts February 29, so in a leap year day 60 and later move one on: J60 is then
    // March 1, zero-based day 60.
    if (leap(year) && r.day >= 60) ++day;
  } else if (r.kind == 'D') {
    day = r.day;
  } else {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::int64_t first = days_from_civil(year, static_cast<unsigned>(r.month), 1);
    // Example: March 1 2024 is day 19783; 19783 % 7 is 1, and (1+11) % 7 is 5, a Friday.
    int wday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    int delta = (r.day - wday + 7) % 7;
    // Continuing the example, M3.2.0 gives delta (0-5+7)%7 = 2 and mday 1+2+7 = 10, March 10.
    int mday = 1 + delta + (r.week - 1) * 7;
    int month_days = kDays[r.month - 1] + (r.month == 2 && leap(year) ? 1 : 0);
    while (mday > month_days) mday -= 7;
    day = days_from_civil(year, static_cast<unsigned>(r.month), static_cast<unsigned>(mday)) - days_from_civil(year, 1, 1);
  }
  // The time part may be negative or past 86400 and simply moves the moment into a neighbouring
  // day.
  return day * 86400 + r.time;
}

ZoneOffset posix_offset(const PosixZone& z, std::int64_t t) {
  ZoneOffset std_off{z.std_offset, false, z.std_name};
  if (!z.has_dst) return std_off;
  // The year is taken from local standard time, so an instant just after local New Year is judged
  // by that year's rules.
  std::time_t tt = static_cast<std::time_t>(t + z.std_offset);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::int64_t year = tm.tm_year + 1900;
  std::int64_t year_start = days_from_civil(year, 1, 1) * 86400;
  // the transitions as UTC instants: the start is given in standard time, the end in daylight time
  std::int64_t start = year_start + rule_seconds_into_year(z.start, year) - z.std_offset;
  std::int64_t end = year_start + rule_seconds_into_year(z.end, year) - z.dst_offset;
  // When start comes after end in the year (southern hemisphere), daylight time covers both the
  // year's beginning and its end.
  bool in_dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return in_dst ? ZoneOffset{z.dst_offset, true, z.dst_name} : std_off;
}

// ---------- TZif files ----------

struct TzifZone {
  // One local time type from the file: offset east of UTC, daylight flag and abbreviation.
  struct Type {
    std::int64_t offset;
    bool dst;
    std::string abbreviation;
  };
  std::vector<std::int64_t> transitions;
  // type_of[k] indexes types for the span starting at transitions[k]; the two vectors have equal
  // length.
  std::vector<std::uint8_t> type_of;
  std::vector<Type> types;
  std::optional<PosixZone> footer;
};

// Reads n big-endian bytes; 4-byte values are sign-extended so negative 32-bit times and offsets
// stay negative.
std::int64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

std::optional<TzifZone> parse_tzif(const std::string& data) {
  auto header = [&](std::size_t at, std::array<std::int64_t, 6>& counts) {
    // A header is 44 bytes starting with "TZif", with the version byte at 4 and six 4-byte counts
    // from byte 20.
    if (at + 44 > data.size() || data.compare(at, 4, "TZif") != 0) return false;
    for (int k = 0; k < 6; ++k) counts[k] = be(reinterpret_cast<const unsigned char*>(data.data()) + at + 20 + 4 * k, 4);
    return true;
  };
  std::array<std::int64_t, 6> c{};  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  if (!header(0, c)) return std::nullopt;
  char version = data[4];
  std::size_t at = 44;
  int tsize = 4;
  if (version >= '2') {
    // skip the 32-bit block; the 64-bit one follows with its own header
    at += c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!header(at, c)) return std::nullopt;
    at += 44;
    tsize = 8;
  }
  auto u = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t need = at + c[3] * tsize + c[3] + c[4] * 6 + c[5];
  // At least one type is required, so tzif_offset can always fall back to types[0].
  if (need > data.size() || c[4] <= 0) return std::nullopt;
  TzifZone z;
  for (std::int64_t k = 0; k < c[3]; ++k) z.transitions.push_back(be(u + at + k * tsize, tsize));
  at += c[3] * tsize;
  for (std::int64_t k = 0; k < c[3]; ++k) z.type_of.push_back(u[at + k]);
  at += c[3];
  std::size_t chars_at = at + c[4] * 6;
  for (std::int64_t k = 0; k < c[4]; ++k) {
    const unsigned char* p = u + at + k * 6;
    std::size_t idx = p[5];
    // An abbreviation index past charcnt gives an empty abbreviation; otherwise the text runs to
    // the next NUL.
    std::string abbr = idx < static_cast<std::size_t>(c[5]) ? std::string(data.c_str() + chars_at + idx) : "";
    z.types.push_back({be(p, 4), p[4] != 0, abbr});
  }
  // Every index is checked here so tzif_offset can index types without further checks.
  for (auto t : z.type_of)
    if (t >= z.types.size()) return std::nullopt;
  if (version >= '2') {
    // The footer follows the leap records (tsize+4 bytes each) and the indicator bytes and is
    // enclosed in newlines; a rule that fails to parse leaves footer empty.
    std::size_t footer = need + c[2] * (tsize + 4) + c[1] + c[0];
    if (footer < data.size() && data[footer] == '\n') {
      std::size_t e = data.find('\n', footer + 1);
      if (e != std::string::npos) z.footer = parse_posix(std::string_view(data).substr(footer + 1, e - footer - 1));
    }
  }
  return z;
}

ZoneOffset tzif_offset(const TzifZone& z, std::int64_t t) {
  // With no transitions, or before the first one, the first non-daylight type is used, else type
  // 0.
  if (z.transitions.empty() || t < z.transitions.front()) {
    // before the first transition: the first standard-time type
    for (auto& ty : z.types)
      if (!ty.dst) return {ty.offset, false, ty.abbreviation};
    return {z.types[0].offset, z.types[0].dst, z.types[0].abbreviation};
  }
  // From the last transition onwards the footer rule, when present, governs.
  if (t >= z.transitions.back() && z.footer) return posix_offset(*z.footer, t);
  // upper_bound finds the first transition after t; the one before it is the last at or before t,
  // and t >= front() guarantees one exists.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(z.transitions.begin(), z.transitions.end(), t) - z.transitions.begin()) - 1;
  const auto& ty = z.types[z.type_of[i]];
  return {ty.offset, ty.dst, ty.abbreviation};
}

// ---------- resolving a TZ value ----------

struct Zone {
  // When neither is set the value was not understood and zone_offset_at returns a default
  // ZoneOffset.
  std::optional<PosixZone> posix;
  std::optional<TzifZone> tzif;
};

std::shared_ptr<const Zone> load_zone(std::string_view tz) {
  // ":Asia/Tokyo" and "Asia/Tokyo" load the same file, though zone_for caches them under separate
  // keys.
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  auto zone = std::make_shared<Zone>();
  if (tz.empty()) return zone;
  // a zone name: letters, digits and "/_-+" only, never leaving the database's folder
  bool name_like = tz.find("..") == std::string_view::npos && tz[0] != '/';
  for (char c : tz)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) name_like = false;
  if (name_like) {
    std::ifstream in("/usr/share/zoneinfo/" + std::string(tz), std::ios::binary);
    // A missing or non-TZif file falls through to the POSIX reading, as for "EST5EDT" when no such
    // file exists.
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      zone->tzif = parse_tzif(ss.str());
      if (zone->tzif) return zone;
    }
  }
  zone->posix = parse_posix(tz);
  return zone;
}

std::shared_ptr<const Zone> zone_for(std::string_view tz) {
  static std::mutex mu;
  // std::less<> lets find take the string_view without building a string.
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  // The lock is held through load_zone, file read included, so one TZ value is never loaded twice
  // at once.
  std::lock_guard lock(mu);
  auto it = cache.find(tz);
  if (it != cache.end()) return it->second;
  auto z = load_zone(tz);
  // Past 256 distinct values, further zones are loaded on each call and not kept.
  if (cache.size() < 256) cache.emplace(std::string(tz), z);
  return z;
}

}  // namespace

ZoneOffset zone_offset_at(std::string_view tz, std::int64_t t) {
  auto z = zone_for(tz);
  // A TZif zone is preferred; load_zone never sets both.
  if (z->tzif) return tzif_offset(*z->tzif, t);
  if (z->posix) return posix_offset(*z->posix, t);
  return ZoneOffset{};
}

std::string format_time(std::string_view format, std::int64_t t, std::string_view tz) {
  // The offset is computed for the same instant t that is formatted.
  return textproc::format_date(format, textproc::Timestamp{t, 0}, zone_offset_at(tz, t),
                               textproc::TimeConversions::Strftime);
}

}  // namespace kivo::shell
