/*
 * Turns a find -printf format into the text for one file. Backslash escapes go through
 * decode_escape. For each % directive, its flags, width and precision are gathered into a spec,
 * and its value is padded or cut by fielded. The modification and change times are split into
 * seconds and nanoseconds once per call and shared by every time directive. One FieldRoom is
 * shared by all fields of a call, so an oversized field anywhere adds a single warning and sets
 * `failed` at the end. printf_needs_link lets the caller learn in advance whether the link target
 * or followed type must be looked up.
 */
#include "shell/commands/find_printf.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "shell/commands/common.hpp"
#include "shell/parse/escapes.hpp"
#include "shell/textproc/date_format.hpp"

namespace kivo::shell::commands {

namespace {

// Treats the count as nanoseconds and floors it into whole seconds plus a fraction that is never
// negative: -1.5 s (-1'500'000'000 ns) first gives -1 and -500'000'000, which is adjusted to -2
// and 500'000'000.
textproc::Timestamp stamp_of(SystemTime t) {
  auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {secs, frac};
}

// "1709618828.5000000000": seconds and ten fraction digits, as find prints them
std::string epoch_text(textproc::Timestamp t) {
  char buf[48];
  // The nine nanosecond digits and a literal trailing 0 make ten fraction digits: 5 s and 42 ns
  // print "5.0000000420".
  std::snprintf(buf, sizeof buf, "%lld.%09lld0", static_cast<long long>(t.seconds), static_cast<long long>(t.nanos));
  return buf;
}

// %T<k>, %A<k>, %C<k>: a part of the time; nullopt for an unknown <k>.
std::optional<std::string> time_part(char k, textproc::Timestamp t) {
  if (k == '@') return epoch_text(t);
  const std::string fraction = [&] {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld0", static_cast<long long>(t.nanos));
    return std::string(buf);
  }();
  // Only 'T', '+' and 'S' carry the fraction; every other letter prints as the plain
  // strftime-style field.
  if (k == 'T' || k == '+') {
    std::string s = textproc::format_date(k == 'T' ? "%H:%M:%S" : "%Y-%m-%d+%H:%M:%S", t);
    return s + fraction;
  }
  if (k == 'S') return textproc::format_date("%S", t) + fraction;
  static constexpr std::string_view kKnown = "aAbBcdDhHIjklmMnprRsStuUVwWxXyYzZ";
  // An unknown letter gives nullopt, so the caller prints the directive as written and warns.
  if (kKnown.find(k) == std::string_view::npos) return std::nullopt;
  std::string f = "%";
  f += k;
  return textproc::format_date(f, t);
}

// The directory test comes before the symlink test, and any type that is not a directory, link,
// fifo or character device prints "f".
std::string type_letter(const Metadata& md) {
  if (md.is_dir()) return "d";
  if (md.is_symlink()) return "l";
  if (md.type == FileType::Fifo) return "p";
  if (md.type == FileType::CharDevice) return "c";
  return "f";
}

std::uint64_t disk_kib(const Metadata& md) {
  if (md.is_dir()) return 4;
  if (!md.is_file()) return 0;
  // Rounds the size up to whole 4096-byte blocks, counted in KiB: 5000 bytes is 2 blocks, which
  // gives 8.
  return (md.size + 4095) / 4096 * 4;
}

// Only widths above this are passed to may_hold before a padded string is built.
constexpr std::uint64_t kRoomChecked = 1u << 20;

// Both flags only ever become true, so they stay set for every later field of the same
// format_printf call.
struct FieldRoom {
  const std::function<bool(std::uint64_t)>& may_hold;
  bool overflow = false;
  bool no_room = false;
};

// Applies a printf-style field (flags and width, e.g. "-10" or "05") to a value. A width or
// precision past INT_MAX prints nothing (the C library refuses it: `overflow`); a wide field is
// built only when `room` allows it (else nothing, and `no_room`).
std::string fielded(std::string_view spec, std::string value, bool numeric, FieldRoom& room) {
  if (spec.empty()) return value;
  bool left = false;  // (find pads numbers with blanks too: a 0 flag changes nothing)
  std::size_t i = 0;
  for (; i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos; ++i)
    if (spec[i] == '-') left = true;
  auto number = [&] {
    std::uint64_t v = 0;
    for (; i < spec.size() && spec[i] >= '0' && spec[i] <= '9'; ++i)
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(spec[i] - '0'), std::uint64_t{1} << 40);
    return v;
  };
  const std::uint64_t width = number();
  if (i < spec.size() && spec[i] == '.') {  // a precision cuts text
    ++i;
    const std::uint64_t precision = number();
    // On a number, a precision only takes part in this overflow check.
    if (precision > INT_MAX) room.overflow = true;
    if (!numeric && value.size() > precision) value.resize(precision);
  }
  if (width > INT_MAX) room.overflow = true;
  // Because overflow is sticky, every field after an oversized one also prints empty.
  if (room.overflow) return std::string();
  if (value.size() >= width) return value;
  // A null may_hold skips the check, and the wide field is built anyway.
  if (width > kRoomChecked && room.may_hold && !room.may_hold(width)) {
    room.no_room = true;
    return std::string();
  }
  // For example, spec "-5" with value "ab" gives "ab   ".
  std::size_t pad = width - value.size();
  if (left) return value + std::string(pad, ' ');
  return std::string(pad, ' ') + value;
}

}  // namespace

// The loop stops before the last character, so a trailing '%' is ignored.
bool printf_needs_link(std::string_view format) {
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j < format.size() && (format[j] == 'l' || format[j] == 'Y')) return true;
    // In "%%l" the second '%' is consumed here, so the 'l' is literal and does not count.
    if (j < format.size() && format[j] == '%') i = j;
  }
  return false;
}

std::string format_printf(std::string_view format, const PrintfFile& f, std::string& warnings, bool& failed,
                          const std::function<bool(std::uint64_t)>& may_hold) {
  std::string out;
  FieldRoom room{may_hold};
  const textproc::Timestamp mtime = stamp_of(f.md.modified), ctime = stamp_of(f.md.changed);
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone backslash at the very end fails this test and is printed as it is.
    if (c == '\\' && i + 1 < format.size()) {
      std::size_t next = i + 1;
      const EscapeEnd end = decode_escape(format, next, kFindPrintfEscapes, out);
      if (end == EscapeEnd::Stop) return out;  // \c: stop printing here
      if (end == EscapeEnd::Unknown) warnings += "warning: unrecognized escape `\\" + std::string(1, format[i + 1]) + "'\n";
      // decode_escape leaves `next` just past the escape, and the loop's ++i then lands there.
      i = next - 1;
      continue;
    }
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) ++j;
    // If the format ends inside the flags, as in "%-5", the rest is copied verbatim.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const std::string_view spec = format.substr(i + 1, j - i - 1);
    const char d = format[j];
    i = j;
    auto text = [&](std::string v) { out += fielded(spec, std::move(v), false, room); };
    auto number = [&](std::uint64_t v) { out += fielded(spec, std::to_string(v), true, room); };
    switch (d) {
      case '%': out += '%'; break;
      case 'p': text(f.shown); break;
      case 'f': text(base_name(f.shown)); break;
      case 'h': {
        std::size_t slash = f.shown.rfind('/');
        // "a/b" gives "a", "b" gives ".", and "/b" gives "/".
        text(slash == std::string::npos ? "." : slash == 0 ? "/" : f.shown.substr(0, slash));
        break;
      }
      case 'P': {
        // With start "dir" and shown "dir/x/y" this yields "x/y". The start point itself yields
        // "".
        std::string rest = f.shown.size() > f.start.size() ? f.shown.substr(f.start.size()) : "";
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        text(rest);
        break;
      }
      case 'H': text(f.start); break;
      case 's': number(f.md.is_dir() ? 4096 : f.md.size); break;
      case 'd': number(static_cast<std::uint64_t>(f.depth)); break;
      case 'm': {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%o", f.md.mode & 07777);
        text(buf);
        break;
      }
      case 'M': text(permission_string(f.md)); break;
      case 'y': text(type_letter(f.md)); break;
      // A followed_type of 0 means it was not looked up, so the entry's own type is used instead.
      case 'Y': text(f.followed_type ? std::string(1, f.followed_type) : type_letter(f.md)); break;
      case 'l': text(f.md.is_symlink() ? f.link : ""); break;
      case 'k': number(disk_kib(f.md)); break;
      case 'b': number(disk_kib(f.md) * 2); break;
      case 'n': number(f.md.is_dir() ? 2 : 1); break;
      case 'u':
      case 'g': text("user"); break;
      case 'U':
      case 'G': number(1000); break;
      case 'i': number(0); break;
      case 'D': number(0); break;
      case 'S': text("1"); break;  // sparseness: every file is dense
      case 't':
      case 'a':
      case 'c': {
        // %a and %t both show the modification time.
        textproc::Timestamp t = d == 'c' ? ctime : mtime;
        std::string s = textproc::format_date("%a %b %e %H:%M:%S", t);
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld0", static_cast<long long>(t.nanos));
        text(s + frac + textproc::format_date(" %Y", t));
        break;
      }
      case 'T':
      case 'A':
      case 'C': {
        // A %T, %A or %C at the very end of the format prints as written.
        if (i + 1 >= format.size()) {
          out += '%';
          out += d;
          break;
        }
        const char k = format[++i];
        auto part = time_part(k, d == 'C' ? ctime : mtime);
        if (part) {
          text(*part);
        } else {
          warnings += "warning: unrecognized format directive `%" + std::string(1, d) + std::string(1, k) + "'\n";
          out += '%';
          out += d;
          out += k;
        }
        break;
      }
      default:
        warnings += "warning: unrecognized format directive `%" + std::string(1, d) + "'\n";
        out += '%';
        out += d;
    }
  }
  if (room.overflow) {
    warnings += "\xE2\x80\x98standard output\xE2\x80\x99: Value too large for defined data type\n";
    failed = true;
  }
  // Keeps any failure the caller had already recorded, because `failed` is never cleared here.
  failed = failed || room.no_room;
  return out;
}

}  // namespace kivo::shell::commands
