/*
 * Implements cut, paste, nl, rev and seq as functions over whole strings: each splits its input
 * into lines with split_lines and builds an output string from them. seq is the exception. It
 * parses its operands and an optional printf-style format, then streams the numbers to the
 * caller's sink in pieces so that the output is never held whole, and it asks the caller before
 * formatting items that may be very large.
 */
#include "shell/textproc/columns_core.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "shell/textproc/sort_core.hpp"

namespace kivo::shell::textproc {

// Parses a comma list such as "1,3-5,7-" into the ranges {1,1}, {3,5} and {7,0}: a hi of 0 marks
// an open end, and "-4" gives {1,4}. Every part must be non-empty, so "1,,2" and a trailing comma
// fail.
std::optional<std::vector<CutRange>> parse_cut_list(std::string_view text, std::string& error) {
  std::vector<CutRange> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto num = [](std::string_view s, size_t& v) {
      if (s.empty()) return false;
      v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    CutRange r;
    size_t dash = part.find('-');
    bool ok;
    if (dash == std::string_view::npos) {
      ok = num(part, r.lo);
      r.hi = r.lo;
    } else {
      std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
      // A lone "-" has neither end and is refused.
      ok = !(a.empty() && b.empty());
      if (ok && !a.empty()) ok = num(a, r.lo);
      if (ok && !b.empty()) ok = num(b, r.hi);
      if (a.empty()) r.lo = 1;
      // An open range (hi 0) has no order to check; a closed one such as "5-3" fails.
      if (ok && r.hi != 0 && r.hi < r.lo) {
        error = "invalid decreasing range";
        return std::nullopt;
      }
    }
    // A start of 0, as in "0-3", gets its own message; an empty part, which fails num, has its
    // message replaced by the no-endpoint one.
    if (!ok || r.lo == 0) {
      error = r.lo == 0 && ok ? "fields and positions are numbered from 1"
                              : "invalid field value '" + std::string(part) + "'";
      if (part.empty()) error = "invalid range with no endpoint: -";
      return std::nullopt;
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// Whether position i (counted from 1) lies in any range, inverted when complement is set.
bool selected(const std::vector<CutRange>& ranges, size_t i, bool complement) {
  bool in = false;
  for (const auto& r : ranges)
    if (i >= r.lo && (r.hi == 0 || i <= r.hi)) {
      in = true;
      break;
    }
  return in != complement;
}

}  // namespace

std::string cut_text(std::string_view text, const CutOptions& opts) {
  std::string out;
  for (auto line : split_lines(text, opts.terminator)) {
    // Byte mode: positions are bytes. With an output delimiter, one is written only between
    // selected runs that are not adjacent, so 1-2,5 on "abcdef" gives "ab", the delimiter, then
    // "e".
    if (!opts.fields) {
      bool any = false;
      size_t prev = 0;
      for (size_t i = 0; i < line.size(); ++i) {
        if (selected(opts.ranges, i + 1, opts.complement)) {
          if (opts.output_delimiter && any && prev != i) out += *opts.output_delimiter;
          out += line[i];
          any = true;
          prev = i + 1;
        }
      }
      out += opts.terminator;
      continue;
    }
    // A line without the delimiter passes whole, or is dropped when only_delimited is set.
    if (line.find(opts.delimiter) == std::string_view::npos) {
      if (!opts.only_delimited) {
        out.append(line);
        out += opts.terminator;
      }
      continue;
    }
    // The output delimiter defaults to the input delimiter.
    std::string delim = opts.output_delimiter.value_or(std::string(1, opts.delimiter));
    bool first = true;
    size_t field = 1, pos = 0;
    while (true) {
      size_t e = line.find(opts.delimiter, pos);
      std::string_view f = line.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
      if (selected(opts.ranges, field, opts.complement)) {
        if (!first) out += delim;
        out.append(f);
        first = false;
      }
      if (e == std::string_view::npos) break;
      pos = e + 1;
      ++field;
    }
    out += opts.terminator;
  }
  return out;
}

// Serial mode puts each input's lines on one output line; otherwise row r joins line r of every
// input, with nothing where an input is shorter.
std::string paste_texts(const std::vector<std::string_view>& inputs, std::string_view delimiters,
                        bool serial) {
  std::string delims = delimiters.empty() ? std::string() : std::string(delimiters);
  // Delimiters are used in turn and cycle: with ",;" three columns are joined by ',' and then ';'.
  // An empty list joins with nothing.
  auto delim_at = [&](size_t i) -> std::string {
    if (delims.empty()) return "";
    return std::string(1, delims[i % delims.size()]);
  };
  std::string out;
  std::vector<std::vector<std::string_view>> lines;
  for (auto in : inputs) lines.push_back(split_lines(in));
  if (serial) {
    for (const auto& ls : lines) {
      for (size_t i = 0; i < ls.size(); ++i) {
        if (i) out += delim_at(i - 1);
        out.append(ls[i]);
      }
      out += '\n';
    }
    return out;
  }
  size_t rows = 0;
  for (const auto& ls : lines) rows = std::max(rows, ls.size());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < lines.size(); ++c) {
      if (c) out += delim_at(c - 1);
      if (r < lines[c].size()) out.append(lines[c][r]);
    }
    out += '\n';
  }
  return out;
}

std::string nl_text(std::string_view text, const NlOptions& opts) {
  std::string out;
  long long n = opts.start;
  for (auto line : split_lines(text)) {
    // Style 'a' numbers every line and 't' only non-empty ones; an unnumbered line is indented by
    // the width plus the separator length.
    bool number = opts.body_style == 'a' || (opts.body_style == 't' && !line.empty());
    if (number) {
      std::string s = std::to_string(n);
      const size_t pad = static_cast<int>(s.size()) < opts.width ? opts.width - s.size() : 0;
      if (opts.format == "ln") {
        out += s;
        out.append(pad, ' ');
      } else if (opts.format == "rz") {
        // Zero padding goes after the sign: -7 at width 4 gives "-007" (s is "-7", pad 2).
        if (n < 0) out += '-';
        out.append(pad, '0');
        out.append(n < 0 ? s.substr(1) : s);
      } else {
        out.append(pad, ' ');
        out += s;
      }
      out += opts.separator;
      n += opts.increment;
    } else {
      out.append(static_cast<size_t>(opts.width) + opts.separator.size(), ' ');
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

// Reverses each line by code points: a byte whose top bits are 10 is kept with the bytes before
// it, so a multi-byte character keeps its own byte order. A last line without a newline gets none.
std::string rev_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t e = nl == std::string_view::npos ? text.size() : nl;
    // Walk backwards over code points.
    size_t i = e;
    while (i > pos) {
      size_t s = i - 1;
      while (s > pos && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
      out.append(text.substr(s, i - s));
      i = s;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

namespace {

// Reads one operand with strtold; the whole string must be consumed, and NaN is refused. decimals
// counts the digits after the dot, up to any exponent ("1.250e3" gives 3); a dot or an exponent
// makes the operand non-integral.
bool parse_seq_number(const std::string& s, long double& v, int& decimals, bool& integral) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtold(s.c_str(), &end);
  if (end != s.c_str() + s.size() || std::isnan(v)) return false;
  size_t dot = s.find('.');
  size_t exp = s.find_first_of("eE");
  integral = dot == std::string::npos && exp == std::string::npos;
  decimals = 0;
  if (dot != std::string::npos)
    decimals = static_cast<int>((exp == std::string::npos ? s.size() : exp) - dot - 1);
  return true;
}

}  // namespace

namespace {
constexpr size_t kPiece = 64u << 10;

std::string quoted(std::string_view s) { return "\xE2\x80\x98" + std::string(s) + "\xE2\x80\x99"; }

// snprintf of one long double into a string of the size the result needs.
std::string format_long_double(const std::string& spec, long double x) {
  // The first call only measures; the second writes into a buffer one byte longer for the
  // terminator, which is then cut off.
  int n = std::snprintf(nullptr, 0, spec.c_str(), x);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), x);
  out.resize(static_cast<size_t>(n));
  return out;
}

// One number through a -f format. Short fields go to the C library as they stand. A long one is
// built here: the C library would take memory and time in proportion to a long precision, but
// the digits past what a long double holds exactly are zeros, so the number is formatted with
// the precision it can use, the zeros are added, and then the padding.
std::string format_seq_number(const SeqFormat& f, long double x) {
  constexpr std::uint64_t kDirect = 4096;
  std::string field;
  if (f.width <= kDirect && f.precision <= kDirect) {
    std::string spec = "%" + f.flags;
    if (f.width) spec += std::to_string(f.width);
    if (f.has_precision) spec += "." + std::to_string(f.precision);
    spec += 'L';
    spec += f.conversion;
    field = format_long_double(spec, x);
  } else {
    const bool hex = f.conversion == 'a' || f.conversion == 'A';
    const std::uint64_t exact = hex ? 64 : 20000;
    std::string spec = "%";
    for (char c : f.flags)
      if (c != '-' && c != '0') spec += c;
    if (f.has_precision) spec += "." + std::to_string(std::min(f.precision, exact));
    spec += 'L';
    spec += f.conversion;
    field = format_long_double(spec, x);
    // %g without '#' drops trailing zeros, so none are added back.
    const bool trims = (f.conversion == 'g' || f.conversion == 'G') && f.flags.find('#') == std::string::npos;
    if (f.has_precision && f.precision > exact && std::isfinite(x) && !trims) {
      // The extra zeros go before the exponent mark, or at the end when there is none, as with %f.
      size_t at = field.find_first_of(hex ? "pP" : "eE");
      field.insert(at == std::string::npos ? field.size() : at, f.precision - exact, '0');
    }
    if (field.size() < f.width) {
      const size_t pad = f.width - field.size();
      if (f.flags.find('-') != std::string::npos) {
        field.append(pad, ' ');
      } else if (f.flags.find('0') != std::string::npos && std::isfinite(x)) {
        // Zero padding goes after a leading sign and after a hex prefix, where printf would put
        // it.
        size_t at = field.find_first_of("+- ") == 0 ? 1 : 0;
        if (hex && field.compare(at, 2, f.conversion == 'a' ? "0x" : "0X") == 0) at += 2;
        field.insert(at, pad, '0');
      } else {
        field.insert(0, pad, ' ');
      }
    }
  }
  return f.before + field + f.after;
}
}  // namespace

// An upper bound on one formatted item: the surrounding text plus the larger of the width and the
// room for every digit a long double can show. An unset precision counts as 6, and capping the
// precision at half the range keeps the additions from wrapping.
std::uint64_t SeqFormat::max_size() const {
  // a long double's integer part has at most 4933 digits, its exact fraction fewer than 16500
  const std::uint64_t number = (has_precision ? std::min<std::uint64_t>(precision, UINT64_MAX / 2) : 6) + 21000;
  return before.size() + after.size() + std::max(width, number);
}

// Splits the format around exactly one %e, %f, %g or %a style directive: the text before and after
// goes to before and after, with %% reduced to %. Flags, width, precision and an optional L are
// read; width and precision saturate at UINT64_MAX.
std::optional<SeqFormat> parse_seq_format(std::string_view f, std::string& error) {
  SeqFormat out;
  std::string* text = &out.before;
  bool found = false;
  size_t i = 0;
  auto number = [&](std::uint64_t& v) {
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
      v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<std::uint64_t>(f[i] - '0');
  };
  while (i < f.size()) {
    if (f[i] != '%') {
      *text += f[i++];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      *text += '%';
      i += 2;
      continue;
    }
    if (found) {
      error = "format " + quoted(f) + " has too many % directives";
      return std::nullopt;
    }
    found = true;
    ++i;
    while (i < f.size() && std::strchr("-+ #0'", f[i]) && f[i] != '\0') out.flags += f[i++];
    number(out.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      out.has_precision = true;
      number(out.precision);
    }
    if (i < f.size() && f[i] == 'L') ++i;
    if (i >= f.size()) {
      error = "format " + quoted(f) + " ends in %";
      return std::nullopt;
    }
    const char c = f[i++];
    if (c == '\0' || !std::strchr("efgaEFGA", c)) {
      error = "format " + quoted(f) + " has unknown %" + std::string(1, c) + " directive";
      return std::nullopt;
    }
    out.conversion = c;
    text = &out.after;
  }
  if (!found) {
    error = "format " + quoted(f) + " has no % directive";
    return std::nullopt;
  }
  return out;
}

SeqEnd seq_generate(const std::vector<std::string>& args, const SeqOptions& opts, std::string& error,
                    const std::function<bool(std::string_view)>& sink) {
  if (args.empty()) {
    error = "missing operand";
    return SeqEnd::Usage;
  }
  if (args.size() > 3) {
    error = "extra operand \xE2\x80\x98" + args[3] + "\xE2\x80\x99";
    return SeqEnd::Usage;
  }
  std::optional<SeqFormat> format;
  if (opts.format && !(format = parse_seq_format(*opts.format, error))) return SeqEnd::Usage;
  if (format && opts.equal_width) {
    error = "format string may not be specified when printing equal width strings";
    return SeqEnd::Usage;
  }
  long double v[3] = {1, 1, 0};
  int dec[3] = {0, 0, 0};
  bool integral[3] = {true, true, true};
  size_t base = 3 - args.size();  // which of first/incr/last the operands fill
  // Operands fill the slots by count: one sets last, two set first and last, three set all; first
  // and increment otherwise default to 1.
  static const int kSlots[3][3] = {{2, 0, 0}, {0, 2, 0}, {0, 1, 2}};
  for (size_t i = 0; i < args.size(); ++i) {
    int slot = kSlots[args.size() - 1][i];
    if (!parse_seq_number(args[i], v[slot], dec[slot], integral[slot])) {
      error = "invalid floating point argument: \xE2\x80\x98" + args[i] + "\xE2\x80\x99";
      return SeqEnd::Usage;
    }
  }
  (void)base;
  // Only three operands can set the increment, so args[1] is then the increment.
  if (v[1] == 0) {
    error = "invalid Zero increment value: \xE2\x80\x98" + args[1] + "\xE2\x80\x99";
    return SeqEnd::Usage;
  }
  const std::uint64_t item_bound = format ? format->max_size() : 0;
  std::string out;
  // Integer output is used only when all three operands are written without a dot or exponent, no
  // format is given, and each fits well inside long long.
  bool all_int = integral[0] && integral[1] && integral[2] && !opts.format &&
                 std::fabs(v[0]) < 9e18 && std::fabs(v[2]) < 9e18 && std::fabs(v[1]) < 9e18;
  // Without a format, the fraction shows the larger of the first's and the increment's decimals:
  // seq 1 0.25 2 prints "1.00".
  int precision = std::max(dec[0], dec[1]);
  auto format_one = [&](long double x) {
    char buf[128];
    if (format) {
      return format_seq_number(*format, x);
    } else if (all_int) {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
    } else {
      std::snprintf(buf, sizeof buf, "%.*Lf", precision, x);
    }
    return std::string(buf);
  };
  size_t width = 0;
  // Equal width takes the longer of the formatted first and last values.
  if (opts.equal_width) width = std::max(format_one(v[0]).size(), format_one(v[2]).size());
  // Pieces of about kPiece go out; a longer separator or number goes out as it stands, not
  // copied into the piece.
  auto put = [&](std::string_view text) {
    if (text.size() >= kPiece) {
      if (!out.empty() && !sink(out)) return false;
      out.clear();
      return sink(text);
    }
    out += text;
    if (out.size() < kPiece) return true;
    const bool more = sink(out);
    out.clear();
    return more;
  };
  bool first = true;
  for (long long k = 0;; ++k) {
    // Each value is first + k × increment rather than a running sum, so rounding does not
    // accumulate.
    long double x = all_int ? v[0] + k * v[1] : v[0] + static_cast<long double>(k) * v[1];
    // A negative increment counts down and stops once a value falls below last.
    if (v[1] > 0 ? x > v[2] : x < v[2]) break;
    if (!first && !put(opts.separator)) return SeqEnd::Done;
    first = false;
    if (format && (format->width > INT_MAX || format->precision > INT_MAX)) {
      // the C library refuses such a field (EOVERFLOW) when seq prints it
      if (!out.empty()) sink(out);
      error = "write error: Value too large for defined data type";
      return SeqEnd::Failed;
    }
    // Before formatting an item that may be large, the caller's may_hold is asked whether it can
    // take item_bound bytes; a refusal ends the output quietly, as does a sink returning false.
    if (item_bound >= kPiece && opts.may_hold && !opts.may_hold(item_bound)) return SeqEnd::Done;
    std::string s = format_one(x);
    // Equal width pads with zeros after a minus sign: -5 at width 3 becomes "-05".
    if (s.size() < width) {
      bool neg = !s.empty() && s[0] == '-';
      s.insert(neg ? 1 : 0, width - s.size(), '0');
    }
    if (!put(s)) return SeqEnd::Done;
  }
  // The newline follows the last number; an empty sequence prints nothing.
  if (!first) out += '\n';
  if (!out.empty()) sink(out);
  return SeqEnd::Done;
}

}  // namespace kivo::shell::textproc
