/*
 * Formats timestamps with strftime in a zone the caller supplies, and parses date strings into
 * timestamps. format_date shifts the instant by the zone's offset, breaks it down with gmtime_r,
 * and fills in the zone fields by hand. It expands %N, %:z, %s and %% itself and hands the rest to
 * strftime. parse_date reads either an @-epoch form, or an ISO-like date-time with optional
 * fraction and offset. It then applies relative items to the broken-down time through
 * apply_relative, converts back with timegm, and turns zone-local times into instants by asking
 * zone_at twice.
 */
#include "shell/textproc/date_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace kivo::shell::textproc {

std::string format_date(std::string_view format, Timestamp t, const ZoneOffset& zone, TimeConversions conversions) {
  const bool date = conversions == TimeConversions::Date;
  // Adding the offset before gmtime_r yields the zone's wall-clock fields: 0 seconds with offset
  // 3600 breaks down to 1970-01-01 01:00:00.
  std::time_t local = static_cast<std::time_t>(t.seconds + zone.utc_offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  tm.tm_isdst = zone.dst ? 1 : 0;
  tm.tm_gmtoff = static_cast<long>(zone.utc_offset);
  // tm_zone points into zone.abbreviation, so that string must stay unchanged until strftime below
  // has run.
  tm.tm_zone = zone.abbreviation.c_str();
  // Expand our own conversions first (strftime's %s would read the process's zone), then hand
  // the rest to strftime.
  std::string fmt;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone trailing '%' is copied as it is.
    if (c != '%' || i + 1 >= format.size()) {
      fmt += c;
      continue;
    }
    char n = format[i + 1];
    if (n == 'N' && date) {
      char buf[16];
      // Nine digits, zero-padded: 5000 nanos gives "000005000".
      std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(t.nanos));
      fmt += buf;
      ++i;
    } else if (n == ':' && date && i + 2 < format.size() && format[i + 2] == 'z') {
      const std::int64_t off = zone.utc_offset < 0 ? -zone.utc_offset : zone.utc_offset;
      char buf[48];
      // An offset of -19800 gives off 19800, 19800/3600 = 5 and 19800/60%60 = 30, so "-05:30".
      std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", zone.utc_offset < 0 ? '-' : '+', static_cast<long long>(off / 3600),
                    static_cast<long long>(off / 60 % 60));
      fmt += buf;
      i += 2;
    } else if (n == 's') {
      // Expanded in both modes from the unshifted t.seconds, so the zone offset never enters it.
      fmt += std::to_string(t.seconds);
      ++i;
    } else if (n == '%') {
      // Both '%' are consumed here; otherwise the second would start a new conversion on the next
      // pass.
      fmt += "%%";
      ++i;
    } else {
      // Other conversions keep their '%'; the next pass copies the letter, so strftime sees them
      // unchanged (as it does %N and %:z in Strftime mode).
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
    // The buffer doubles until the text fits; past 1 MiB the loop gives up and the result stays
    // empty.
    if (buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  return out;
}

std::string format_date(std::string_view format, Timestamp t) {
  return format_date(format, t, ZoneOffset{}, TimeConversions::Date);
}

namespace {

// Expects month 1 to 12; Gregorian leap rule, so 1900 has 28 days in February and 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Relative items after (or instead of) an absolute date: "[+-]N unit[s] [ago]", "next unit",
// "last unit", "yesterday", ... Calendar units move the broken-down UTC time, which timegm
// normalises afterwards (Jan 31 + 1 month is Mar 2 or 3, as in GNU date).
bool apply_relative(std::string_view text, std::tm& tm) {
  auto lower = [](std::string_view w) {
    std::string out(w);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  size_t i = 0;
  auto skip_space = [&]() {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto word = [&]() {
    size_t st = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    return lower(text.substr(st, i - st));
  };
  while (true) {
    skip_space();
    if (i >= text.size()) return true;
    // n starts at 1, so a bare unit such as "day" moves by one.
    long long n = 1;
    bool have_number = false;
    if (text[i] == '+' || text[i] == '-') {
      n = text[i] == '-' ? -1 : 1;
      ++i;
      skip_space();
    }
    if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      long long v = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        v = v * 10 + (text[i++] - '0');
        // A number above 1000000000 fails the whole parse.
        if (v > 1000000000) return false;
      }
      n *= v;
      have_number = true;
      skip_space();
    }
    std::string w = word();
    // These words count only when no sign or number came before them; "-next" sets n to -1 and
    // skips this branch.
    if (!have_number && n == 1) {
      if (w == "now" || w == "today") continue;
      if (w == "yesterday" || w == "tomorrow") {
        tm.tm_mday += w == "yesterday" ? -1 : 1;
        continue;
      }
      if (w == "next" || w == "last" || w == "this") {
        // "this" sets n to 0, so its unit adds nothing.
        n = w == "next" ? 1 : w == "last" ? -1 : 0;
        skip_space();
        w = word();
      }
    }
    // Drops a plural 's' ("hours" becomes "hour"); a one-letter word is left as it is.
    if (w.size() > 1 && w.back() == 's') w.pop_back();
    int* field = nullptr;
    long long mult = 1;
    if (w == "year") field = &tm.tm_year;
    else if (w == "month") field = &tm.tm_mon;
    else if (w == "fortnight") field = &tm.tm_mday, mult = 14;
    else if (w == "week") field = &tm.tm_mday, mult = 7;
    else if (w == "day") field = &tm.tm_mday;
    else if (w == "hour") field = &tm.tm_hour;
    else if (w == "minute" || w == "min") field = &tm.tm_min;
    else if (w == "second" || w == "sec") field = &tm.tm_sec;
    else return false;
    skip_space();
    size_t save = i;
    // "2 days ago": n = 2 becomes -2 and tm_mday drops by 2; without "ago" the position is
    // restored so the next item reads that word.
    if (word() == "ago") n = -n;
    else i = save;
    *field += static_cast<int>(n * mult);
  }
}

}  // namespace

std::optional<Timestamp> parse_date(std::string_view text, Timestamp now) {
  return parse_date(text, now, [](std::int64_t) { return ZoneOffset{}; });
}

std::optional<Timestamp> parse_date(std::string_view text, Timestamp now,
                                    const std::function<ZoneOffset(std::int64_t)>& zone_at) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Blank or "now" returns `now` unchanged, nanos included.
  if (text.empty() || text == "now") return now;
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
      // "@-1.5": v = -1 and the fraction padded to "500000000" give seconds -2 and nanos
      // 500000000, keeping nanos non-negative.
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
  std::tm tm{};  // the zone's time, or UTC when the text names an offset
  bool local = true;
  std::int64_t nanos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, consumed = 0;
  size_t rel = 0;  // where the relative items start
  // The date must end the text or be followed by a space or 'T'.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) == 3 &&
      (static_cast<size_t>(consumed) == s.size() || s[consumed] == ' ' || s[consumed] == 'T')) {
    rel = consumed;
    if (rel < s.size() && rel + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[rel + 1]))) {
      int c2 = 0;
      // c2 is set after the minutes and again after the seconds when they are present, so rel
      // skips exactly what was read.
      int got = std::sscanf(s.c_str() + rel + 1, "%2d:%2d%n:%2d%n", &h, &mi, &c2, &se, &c2);
      // After 'T' a time is required; after a space the digit instead begins the relative items
      // ("2024-01-01 3 days"), and h is reset because sscanf may already have set it.
      if (got >= 2) rel += 1 + c2;
      else if (s[rel] == 'T') return std::nullopt;
      else h = 0;  // a number starting the relative items
    } else if (rel < s.size() && s[rel] == 'T') {
      return std::nullopt;
    }
    auto digit = [&](size_t k) { return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])); };
    if (rel < s.size() && (s[rel] == '.' || s[rel] == ',') && digit(rel + 1)) {
      // fraction of a second
      std::string frac;
      for (++rel; digit(rel); ++rel)
        if (frac.size() < 9) frac += s[rel];
      frac.resize(9, '0');
      nanos = std::stoll(frac);
    }
    int offset = 0;  // east of UTC, in seconds: "+02:00", "-0530", " +0000"
    {
      size_t k = rel < s.size() && s[rel] == ' ' ? rel + 1 : rel;
      if (k < s.size() && (s[k] == '+' || s[k] == '-') && digit(k + 1) && digit(k + 2)) {
        size_t e = k + 3;
        if (e < s.size() && s[e] == ':') ++e;
        if (digit(e) && digit(e + 1) && (e + 2 == s.size() || s[e + 2] == ' ')) {
          int hh = (s[k + 1] - '0') * 10 + (s[k + 2] - '0');
          int mm = (s[e] - '0') * 10 + (s[e + 1] - '0');
          // "+05:30" gives 19800; it is subtracted from tm_sec below and timegm normalises the
          // fields, so the result is already UTC.
          offset = (s[k] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
          rel = e + 2;
          local = false;
        }
      }
    }
    if (rel < s.size() && s[rel] == 'Z') {
      ++rel;
      local = false;
    } else if (s.compare(rel, 4, " UTC") == 0) {
      rel += 4;
      local = false;
    }
    // a day the month does not have (2023-02-30) is no date, as GNU date says
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 60) return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se - offset;
  } else {
    // With no absolute date, rel stays 0 and the whole text is read as relative items moving the
    // zone's current wall clock.
    std::time_t secs = static_cast<std::time_t>(now.seconds + zone_at(now.seconds).utc_offset);
    if (!gmtime_r(&secs, &tm)) return std::nullopt;
    nanos = now.nanos;
  }
  // The instant a time of the zone names: its offset is the one in force an offset earlier,
  // asked twice so that a time next to a change of offset settles on the right side.
  auto instant = [&](std::int64_t fields) {
    // The offset in force at `fields` taken as UTC gives a first guess; the offset at that guess
    // gives the answer.
    const std::int64_t guess = fields - zone_at(fields).utc_offset;
    return fields - zone_at(guess).utc_offset;
  };
  // Only an absolute date without an explicit offset is checked: a time whose instant does not map
  // back to the same fields fails.
  if (local && rel > 0) {
    // A time the zone skips (the hour clocks jump over) names no instant, as in GNU date.
    std::tm absolute = tm;
    const std::int64_t fields = timegm(&absolute);
    const std::int64_t at = instant(fields);
    if (at + zone_at(at).utc_offset != fields) return std::nullopt;
  }
  if (!apply_relative(std::string_view(s).substr(rel), tm)) return std::nullopt;
  const std::int64_t fields = timegm(&tm);
  if (!local) return Timestamp{fields, nanos};
  return Timestamp{instant(fields), nanos};
}

}  // namespace kivo::shell::textproc
