/*
 * Sorts, de-duplicates and compares lines of text held in memory, in the manner of GNU sort, uniq
 * and comm. sort_text splits the text at the terminator and picks one of four paths: plain
 * bytewise order with 8-byte line prefixes, a whole-line numeric sort with each number parsed
 * once, a general whole-line comparison under the global flags, or a keyed sort that caches every
 * key of every line. Every comparison ticks the optional StopCheck, and a stop throws out of the
 * sort so that sort_text returns nullopt. uniq_text folds runs of adjacent equal keys, and
 * comm_text merges two sorted line lists into three columns.
 */
#include "shell/textproc/sort_core.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace kivo::shell::textproc {

namespace {

// Only space and tab count as blanks, for field splitting, for the b flag and for numbers alike.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes compare as unsigned through memcmp over the shared length, and a proper prefix sorts
// first: "ab" against "abc" gives -1. The n check keeps memcmp from ever getting a zero-length
// call on a possibly null view.
int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Each byte goes through toupper before comparing, so "abc" against "ABD" first differs at 'C' <
// 'D' and gives -1; length breaks ties as in compare_bytes.
int compare_folded(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = std::toupper(static_cast<unsigned char>(a[i]));
    int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The leading number of a line as GNU sort -n reads it (C locale): blanks, an optional '-',
// digits, an optional fraction; anything else counts as zero.
struct NumericKey {
  bool neg = false;
  // Both views point into the parsed string, so a NumericKey is valid only while that text lives.
  std::string_view ip, fp;  // integer digits without leading zeros, fraction without trailing
};

// Trace of "  -007.250x": the blanks are skipped, '-' sets neg, the zeros are skipped, ip becomes
// "7", and fp becomes "250", trimmed to "25". The 'x' and anything after it is ignored.
NumericKey parse_numeric(std::string_view s) {
  NumericKey k;
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  if (i < s.size() && s[i] == '-') {
    k.neg = true;
    ++i;
  }
  while (i < s.size() && s[i] == '0') ++i;
  // The leading zeros are already gone here, so a longer ip always means a larger magnitude, which
  // compare_numeric_keys relies on.
  size_t is = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  k.ip = s.substr(is, i - is);
  if (i < s.size() && s[i] == '.') {
    size_t fs = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    k.fp = s.substr(fs, i - fs);
    while (!k.fp.empty() && k.fp.back() == '0') k.fp.remove_suffix(1);
  }
  // "-0", "-" and "-.000" end up with no digits, and clearing neg makes them equal to "0" rather
  // than smaller than it.
  if (k.ip.empty() && k.fp.empty()) k.neg = false;  // -0 == 0
  return k;
}

// Sign decides first, then the length of the integer digits, then those digits bytewise, then the
// fractions bytewise. That works because trailing zeros are trimmed: for 1.5 against 1.25, "5" is
// greater than "25" at the first byte, so 1.5 sorts higher. For two negatives the magnitude result
// is flipped.
int compare_numeric_keys(const NumericKey& a, const NumericKey& b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  int mag;
  if (a.ip.size() != b.ip.size()) {
    mag = a.ip.size() < b.ip.size() ? -1 : 1;
  } else {
    mag = compare_bytes(a.ip, b.ip);
    if (mag == 0) mag = compare_bytes(a.fp, b.fp);
  }
  return a.neg ? -mag : mag;
}

// The first eight bytes of `s`, big-endian, zero-padded: ordering these agrees with the
// bytewise order of the strings whenever they differ.
std::uint64_t prefix8(std::string_view s) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i)
    v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return v;
}

struct PrefixedLine {
  std::uint64_t prefix;
  std::string_view line;
};

// Caches the parsed number beside 8-byte images of its integer digits, its fraction digits and the
// whole line, so most comparisons in the numeric path read no text.
struct NumericLine {
  NumericKey k;
  std::uint64_t ip8, fp8, line8;
  std::string_view line;
};

// Gives the same order as compare_numeric_keys. Equal-length digit strings order like their
// zero-padded 8-byte images, so only when both have more than eight integer digits with equal
// images is the full text compared. Fractions hold only digits, so equal images with eight or
// fewer digits each mean equal fractions.
int compare_numeric_lines(const NumericLine& a, const NumericLine& b) {
  if (a.k.neg != b.k.neg) return a.k.neg ? -1 : 1;
  int mag = 0;
  if (a.k.ip.size() != b.k.ip.size()) mag = a.k.ip.size() < b.k.ip.size() ? -1 : 1;
  else if (a.ip8 != b.ip8) mag = a.ip8 < b.ip8 ? -1 : 1;
  else if (a.k.ip.size() > 8) mag = compare_bytes(a.k.ip, b.k.ip);
  if (mag == 0) {
    if (a.fp8 != b.fp8) mag = a.fp8 < b.fp8 ? -1 : 1;
    else if (a.k.fp.size() > 8 || b.k.fp.size() > 8) mag = compare_bytes(a.k.fp, b.k.fp);
  }
  return a.k.neg ? -mag : mag;
}

// Parses both sides on every call; only the general comparison path (compare_with) uses it.
int compare_numeric(std::string_view a, std::string_view b) {
  return compare_numeric_keys(parse_numeric(a), parse_numeric(b));
}

// Start of field `f` (1-based) in `line`, or line.size().
size_t field_start(std::string_view line, size_t f, std::optional<char> sep) {
  size_t pos = 0;
  for (size_t k = 1; k < f; ++k) {
    if (sep) {
      size_t n = line.find(*sep, pos);
      if (n == std::string_view::npos) return line.size();
      pos = n + 1;
    } else {
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      while (pos < line.size() && !is_blank(line[pos])) ++pos;
    }
  }
  return pos;
}

// Ends the field that begins at `start`, using the same rule as field_start: at the next
// separator, or past the blanks and then the non-blanks.
size_t field_end(std::string_view line, size_t start, std::optional<char> sep) {
  if (sep) {
    size_t n = line.find(*sep, start);
    return n == std::string_view::npos ? line.size() : n;
  }
  size_t pos = start;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  while (pos < line.size() && !is_blank(line[pos])) ++pos;
  return pos;
}

// The start character counts from the field start (after its blanks when b applies), and the end
// character is inclusive. For key 2.2,2.3 on "ab cdef", field 2 starts at index 2 (the blank), so
// s=3 and e=5, giving "cd". end_char 0 means the end of the field.
std::string_view extract_key(std::string_view line, const SortKey& k, bool skip_blanks,
                             std::optional<char> sep) {
  size_t s = field_start(line, k.start_field, sep);
  if (skip_blanks)
    while (s < line.size() && is_blank(line[s])) ++s;
  s = std::min(line.size(), s + (k.start_char - 1));
  size_t e = line.size();
  if (k.end_field) {
    size_t fs = field_start(line, k.end_field, sep);
    if (k.end_char == 0) {
      e = field_end(line, fs, sep);
    } else {
      if (k.end_skip_blanks || skip_blanks)
        while (fs < line.size() && is_blank(line[fs])) ++fs;
      e = std::min(line.size(), fs + k.end_char);
    }
  }
  // An end before the start, as in 1.5,1.2, gives an empty key instead of a negative length.
  if (e < s) e = s;
  return line.substr(s, e - s);
}

// sort -h: sign first, then the size suffix (none, K, M, G, ...), then the number.
int compare_human(std::string_view a, std::string_view b) {
  // Skips the number's characters and returns the next character's position in kSuffixes plus one
  // ('k' counts as K), or 0 for none. The c test is needed because strchr finds the terminator
  // when c is '\0'. So "512M" ranks 2 and sorts before "2G", which ranks 3.
  auto suffix_rank = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i < s.size() && s[i] == '-') ++i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i >= s.size()) return 0;
    static const char* kSuffixes = "KMGTPEZYRQ";
    char c = s[i] == 'k' ? 'K' : s[i];
    const char* at = std::strchr(kSuffixes, c);
    return at && c ? static_cast<int>(at - kSuffixes) + 1 : 0;
  };
  NumericKey x = parse_numeric(a), y = parse_numeric(b);
  if (x.neg != y.neg) return x.neg ? -1 : 1;
  int ra = suffix_rank(a), rb = suffix_rank(b);
  // For two negatives the suffix order flips, so -1G sorts before -5M.
  if (ra != rb) return (ra < rb ? -1 : 1) * (x.neg ? -1 : 1);
  return compare_numeric_keys(x, y);
}

// sort -V: glibc's version comparison (digit runs compare as numbers).
int compare_version(std::string_view a, std::string_view b) {
  // strverscmp needs NUL-terminated strings, so both views are copied first.
  std::string x(a), y(b);
  int c = strverscmp(x.c_str(), y.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// sort -g: the longest floating-point prefix (strtold, so 1e3, 0x10, inf); text that is no number
// sorts first, then NaN, then the numbers in order.
int compare_general(std::string_view a, std::string_view b) {
  // Classifies a value as 0 for no number, 1 for NaN and 2 for a number; strtold needs the
  // terminated copy, and end == p means nothing was parsed.
  auto parse = [](std::string_view s, long double& v) {
    std::string t(s);
    const char* p = t.c_str();
    char* end = nullptr;
    v = std::strtold(p, &end);
    if (end == p) return 0;
    return std::isnan(v) ? 1 : 2;
  };
  long double x = 0, y = 0;
  int ka = parse(a, x), kb = parse(b, y);
  if (ka != kb) return ka < kb ? -1 : 1;
  // Two non-numbers compare equal, and so do two NaNs, which leaves their order to later keys or
  // the last resort.
  if (ka < 2 || x == y) return 0;
  return x < y ? -1 : 1;
}

// When several type flags are set, only one applies, in the order h, V, g, n, f, then plain bytes.
// The b flag strips leading blanks from both sides before any of them.
int compare_with(std::string_view a, std::string_view b, const SortKeyFlags& f) {
  if (f.skip_blanks) {
    while (!a.empty() && is_blank(a.front())) a.remove_prefix(1);
    while (!b.empty() && is_blank(b.front())) b.remove_prefix(1);
  }
  int c = f.human      ? compare_human(a, b)
          : f.version  ? compare_version(a, b)
          : f.general  ? compare_general(a, b)
          : f.numeric  ? compare_numeric(a, b)
          : f.fold_case ? compare_folded(a, b)
                        : compare_bytes(a, b);
  return f.reverse ? -c : c;
}

// A key of one line, found and parsed once: its text (-n: the number's integer digits, with
// `m` fraction digits after them and the '.').
struct CachedKey {
  // For a Numeric key, p and n are the integer digits and the m fraction digits sit just past the
  // '.' at p+n+1; for other keys p and n are the key text.
  const char* p = nullptr;
  std::uint32_t n = 0, m = 0;
  bool neg = false;
  std::string_view text() const { return {p, n}; }
  // Rebuilds the parsed number from the cached pointers without parsing again.
  NumericKey number() const {
    NumericKey k;
    k.neg = neg;
    k.ip = {p, n};
    k.fp = m ? std::string_view(p + n + 1, m) : std::string_view();
    return k;
  }
};

// An order-preserving 64-bit image of a number's integer part (0 when it has more than 18
// digits, or with its sign, the extreme): numbers whose images differ compare as their images.
std::uint64_t integer_image(const NumericKey& k) {
  // Nineteen or more digits might not fit in int64, so such numbers take the extreme image and
  // fall back to the full comparison. Eighteen digits always fit.
  if (k.ip.size() > 18) return k.neg ? 0 : UINT64_MAX;
  std::int64_t v = 0;
  for (char c : k.ip) v = v * 10 + (c - '0');
  if (k.neg) v = -v;
  // Flipping the sign bit maps signed order onto unsigned order: -1 becomes 0x7FFF…F, 0 becomes
  // 0x8000…0 and 1 becomes 0x8000…1. Fractions are ignored, so 1.2 and 1.9 share an image and tie
  // here.
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}

// sort -k: every key of every line is found (and a number parsed) once, not in every
// comparison. Lines are sorted as (image of the first key, line number) pairs: the image (the
// key's first eight bytes, or its number's integer part) settles most comparisons without
// touching the lines; the rest compare the cached keys in turn, then the whole lines.
template <class Tick>
void sort_by_cached_keys(std::vector<std::string_view>& lines, const SortOptions& opts, bool last_resort,
                         Tick& tick) {
  // Bytes, Folded and Numeric keys are compared directly from the cache; Other keys (h, V, g) go
  // through compare_with.
  enum Kind { Bytes, Folded, Numeric, Other };
  const std::size_t nk = opts.keys.size();
  std::vector<SortKeyFlags> flags(nk);
  std::vector<Kind> kinds(nk);
  std::vector<bool> reversed(nk);
  for (std::size_t k = 0; k < nk; ++k) {
    // A key that has any flag of its own ignores every global flag. Reversal is pulled out so that
    // compare_key always returns the unreversed result.
    SortKeyFlags f = opts.keys[k].flags.any() ? opts.keys[k].flags : opts.global;
    reversed[k] = f.reverse;
    f.reverse = false;
    flags[k] = f;
    kinds[k] = f.human || f.version || f.general ? Other
               : f.numeric                       ? Numeric
               : f.fold_case                     ? Folded
                                                 : Bytes;
  }
  struct Entry {
    std::uint64_t image;
    std::uint32_t line;
  };
  const std::size_t n = lines.size();
  // The cache is row-major: key k of line i is at i*nk+k.
  std::vector<CachedKey> keys(n * nk);
  std::vector<Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < nk; ++k) {
      std::string_view t = extract_key(lines[i], opts.keys[k], flags[k].skip_blanks, opts.separator);
      // Blanks are stripped here because the Bytes, Folded and Numeric comparisons skip
      // compare_with, which would otherwise strip them.
      if (flags[k].skip_blanks)
        while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
      CachedKey& c = keys[i * nk + k];
      if (kinds[k] == Numeric) {
        const NumericKey num = parse_numeric(t);
        c.p = num.ip.data();
        c.n = static_cast<std::uint32_t>(num.ip.size());
        c.m = static_cast<std::uint32_t>(num.fp.size());
        c.neg = num.neg;
        // With no integer digits, p is placed one before the fraction so that number() finds it at
        // p+n+1.
        if (num.ip.empty() && !num.fp.empty()) c.p = num.fp.data() - 1;  // ".5": the digits follow the '.'
      } else {
        c.p = t.data();
        c.n = static_cast<std::uint32_t>(t.size());
      }
    }
    const CachedKey& first = keys[i * nk];
    std::uint64_t image = 0;
    // The image is built from the first key only. Other keys leave it 0, so every line ties on it
    // and goes to the full key comparison.
    switch (kinds[0]) {
      case Bytes: image = prefix8(first.text()); break;
      case Folded: {
        char up[8] = {};
        const std::string_view t = first.text();
        for (std::size_t j = 0; j < 8 && j < t.size(); ++j)
          up[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[j])));
        image = prefix8(std::string_view(up, std::min<std::size_t>(8, t.size())));
        break;
      }
      case Numeric: image = integer_image(first.number()); break;
      case Other: break;
    }
    // Complementing reverses unsigned order, so images still agree with a reversed first key; for
    // example, 1 < 2 becomes ~1 > ~2.
    entries[i] = {reversed[0] ? ~image : image, static_cast<std::uint32_t>(i)};
  }
  auto compare_key = [&](std::size_t k, const CachedKey& a, const CachedKey& b) {
    switch (kinds[k]) {
      case Bytes: return compare_bytes(a.text(), b.text());
      case Folded: return compare_folded(a.text(), b.text());
      case Numeric: return compare_numeric_keys(a.number(), b.number());
      case Other: return compare_with(a.text(), b.text(), flags[k]);
    }
    return 0;
  };
  // Checks the image, then each key with its own reversal, then the whole line if last_resort
  // applies. Without last_resort, equal lines return false and stable_sort keeps their input
  // order, which -s and -u need.
  auto less = [&](const Entry& a, const Entry& b) {
    tick();
    if (a.image != b.image) return a.image < b.image;
    const CachedKey* ka = &keys[a.line * nk];
    const CachedKey* kb = &keys[b.line * nk];
    for (std::size_t k = 0; k < nk; ++k) {
      const int c = compare_key(k, ka[k], kb[k]);
      if (c != 0) return (reversed[k] ? -c : c) < 0;
    }
    if (!last_resort) return false;
    const int c = compare_bytes(lines[a.line], lines[b.line]);
    return (opts.global.reverse ? -c : c) < 0;
  };
  // Only the small entries move during the sort; the line views are put in order once afterwards.
  std::stable_sort(entries.begin(), entries.end(), less);
  std::vector<std::string_view> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = lines[entries[i].line];
  lines = std::move(sorted);
}

}  // namespace

// Accepts F[.C][flags][,F[.C][flags]], where the start field, start character and end field must
// be at least 1 and an end character of 0 means the end of the field. The flags from both halves
// merge into k.flags, and a 'b' after the comma also sets end_skip_blanks. For example, "2.3nr,4b"
// gives field 2, character 3, n and r, end field 4, and b.
std::optional<SortKey> parse_sort_key(std::string_view text, std::string& error) {
  SortKey k;
  auto bad = [&]() {
    error = "invalid number at field start: invalid count at start of '" + std::string(text) + "'";
    return std::nullopt;
  };
  // Returns whether at least one digit was read, and consumes the digits from s.
  auto read_num = [&](std::string_view& s, size_t& out) {
    size_t i = 0;
    out = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      out = out * 10 + (s[i++] - '0');
    s.remove_prefix(i);
    return i > 0;
  };
  // Stops at the first non-letter; an unknown letter makes the whole key invalid.
  auto read_flags = [&](std::string_view& s, SortKeyFlags& f, bool* blanks) {
    while (!s.empty() && std::isalpha(static_cast<unsigned char>(s.front()))) {
      switch (s.front()) {
        case 'n': f.numeric = true; break;
        case 'r': f.reverse = true; break;
        case 'f': f.fold_case = true; break;
        case 'b': f.skip_blanks = true; if (blanks) *blanks = true; break;
        case 'h': f.human = true; break;
        case 'V': f.version = true; break;
        case 'g': f.general = true; break;
        default: return false;
      }
      s.remove_prefix(1);
    }
    return true;
  };
  std::string_view s = text;
  if (!read_num(s, k.start_field) || k.start_field == 0) return bad();
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (!read_num(s, k.start_char) || k.start_char == 0) return bad();
  }
  if (!read_flags(s, k.flags, nullptr)) return bad();
  if (!s.empty() && s.front() == ',') {
    s.remove_prefix(1);
    if (!read_num(s, k.end_field) || k.end_field == 0) return bad();
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      if (!read_num(s, k.end_char)) return bad();
    }
    if (!read_flags(s, k.flags, &k.end_skip_blanks)) return bad();
  }
  // Leftover text, such as the "x" in "1,2x3", rejects the key.
  if (!s.empty()) return bad();
  return k;
}

// A final terminator adds no empty line: "a\nb" and "a\nb\n" both give two lines, while "a\n\nb"
// gives three and empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text, char terminator) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, terminator, text.size() - pos);
    size_t e = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return lines;
}

std::optional<std::string> sort_text(std::string_view text, const SortOptions& opts, StopCheck* stop) {
  // Thrown from inside the comparator, it unwinds through the sort call and is caught below, so a
  // stopped sort returns nullopt instead of partial output.
  struct Stopped {};
  // every comparison counts as work; the run's stop ends the sort from inside the comparator
  auto tick = [stop] {
    if (stop && stop->tick()) throw Stopped{};
  };
  auto lines = split_lines(text, opts.terminator);
  // With -u or -s, lines whose keys are equal must stay in input order (and -u then merges them),
  // so whole lines are not compared as a tiebreak.
  const bool last_resort = !opts.unique && !opts.stable;
  auto key_compare = [&](std::string_view a, std::string_view b) -> int {
    if (opts.keys.empty()) {
      SortKeyFlags f = opts.global;
      f.reverse = false;
      return compare_with(a, b, f);
    }
    for (const auto& k : opts.keys) {
      SortKeyFlags f = k.flags.any() ? k.flags : opts.global;
      bool rev = f.reverse;
      f.reverse = false;
      int c = compare_with(extract_key(a, k, f.skip_blanks, opts.separator),
                           extract_key(b, k, f.skip_blanks, opts.separator), f);
      if (c != 0) return rev ? -c : c;
    }
    return 0;
  };
  // Lines are compared as raw bytes only when there are no keys and global.any() is false.
  const bool plain = opts.keys.empty() && !opts.global.any();
  auto full_compare = [&](std::string_view a, std::string_view b) {
    int c = plain ? compare_bytes(a, b) : key_compare(a, b);
    // A whole-line bytewise comparison breaks ties that are left after the keys.
    if (c == 0 && last_resort && !plain) c = compare_bytes(a, b);
    // Without keys, the global -r reverses everything, the tiebreak included.
    if (opts.keys.empty()) return opts.global.reverse ? -c : c;
    // Keys carry their own reversal; -r still reverses the last-resort comparison.
    return c;
  };
  try {
    if (plain) {
      // Equal lines are identical, so stability does not matter. The first eight bytes of each
      // line travel with it, which settles most comparisons without touching the text.
      std::vector<PrefixedLine> entries(lines.size());
      for (size_t i = 0; i < lines.size(); ++i) entries[i] = {prefix8(lines[i]), lines[i]};
      auto less = [&tick](const PrefixedLine& a, const PrefixedLine& b) {
        tick();
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return compare_bytes(a.line, b.line) < 0;
      };
      // Reversal swaps the comparator's arguments rather than negating, so the same prefix fast
      // path serves both directions.
      if (opts.global.reverse)
        std::sort(entries.begin(), entries.end(), [&](const PrefixedLine& a, const PrefixedLine& b) { return less(b, a); });
      else
        std::sort(entries.begin(), entries.end(), less);
      for (size_t i = 0; i < lines.size(); ++i) lines[i] = entries[i].line;
    } else if (opts.keys.empty() && opts.global.numeric && !opts.global.fold_case &&
               !opts.global.human && !opts.global.version && !opts.global.general) {
      // Whole-line numeric sort: parse every line once and keep short prefixes of the number's
      // parts and of the line next to it.
      std::vector<NumericLine> entries(lines.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        NumericKey k = parse_numeric(lines[i]);
        entries[i] = {k, prefix8(k.ip), prefix8(k.fp), prefix8(lines[i]), lines[i]};
      }
      const bool rev = opts.global.reverse;
      auto cmp = [&](const NumericLine& a, const NumericLine& b) {
        tick();
        int c = compare_numeric_lines(a, b);
        // The tiebreak tries the 8-byte line images before the full bytes.
        if (c == 0 && last_resort) {
          c = a.line8 != b.line8 ? (a.line8 < b.line8 ? -1 : 1) : compare_bytes(a.line, b.line);
        }
        // -r reverses the result including the tiebreak, as the keyless general path does.
        return rev ? c > 0 : c < 0;
      };
      std::stable_sort(entries.begin(), entries.end(), cmp);
      for (size_t i = 0; i < lines.size(); ++i) lines[i] = entries[i].line;
    } else if (opts.keys.empty()) {
      std::stable_sort(lines.begin(), lines.end(),
                       [&](std::string_view a, std::string_view b) {
                         tick();
                         return full_compare(a, b) < 0;
                       });
    } else {
      sort_by_cached_keys(lines, opts, last_resort, tick);
    }
  } catch (Stopped&) {
    return std::nullopt;
  }
  // Every kept line gets a terminator, so input without a final terminator gains one.
  std::string out;
  out.reserve(text.size() + 1);
  std::string_view prev;
  bool have_prev = false;
  for (auto l : lines) {
    // -u compares only keys, not whole lines, so the first line of each run of equal keys is kept
    // and the rest are dropped.
    if (opts.unique && have_prev) {
      int c = plain ? compare_bytes(prev, l) : key_compare(prev, l);
      if (c == 0) continue;
    }
    out.append(l);
    out += opts.terminator;
    prev = l;
    have_prev = true;
  }
  return out;
}

// Builds each line's key by skipping skip_fields blank-separated fields, then skip_chars bytes,
// then keeping at most check_chars bytes. Each run of lines with equal keys is handled as one
// group.
std::string uniq_text(std::string_view text, const UniqOptions& opts) {
  auto lines = split_lines(text);
  auto key = [&](std::string_view l) {
    size_t pos = 0;
    // Skipping stops at the end of the line, however many fields were asked for.
    for (size_t f = 0; f < opts.skip_fields && pos < l.size(); ++f) {
      while (pos < l.size() && is_blank(l[pos])) ++pos;
      while (pos < l.size() && !is_blank(l[pos])) ++pos;
    }
    // The clamp keeps pos at or below l.size(), which substr requires.
    pos += std::min(l.size() - pos, opts.skip_chars);
    return l.substr(pos, opts.check_chars);
  };
  auto equal = [&](std::string_view a, std::string_view b) {
    return opts.ignore_case ? compare_folded(key(a), key(b)) == 0 : key(a) == key(b);
  };
  std::string out;
  bool printed_group = false;
  for (size_t i = 0; i < lines.size();) {
    size_t j = i + 1;
    while (j < lines.size() && equal(lines[i], lines[j])) ++j;
    size_t n = j - i;
    if (opts.all_repeated) {
      if (n > 1) {
        // 'p' puts a blank line before every group and 's' only between groups; any other nonzero
        // value prints the groups with no blank lines.
        if (opts.all_repeated == 'p' || (opts.all_repeated == 's' && printed_group)) out += '\n';
        printed_group = true;
        // with -u as well, GNU leaves out each group's first line
        for (size_t k = opts.unique_only ? i + 1 : i; k < j; ++k) {
          out.append(lines[k]);
          out += '\n';
        }
      }
      i = j;
      continue;
    }
    // -d keeps only groups of two or more and -u only single lines, so both together print
    // nothing.
    bool show = !(opts.repeated && n < 2) && !(opts.unique_only && n > 1);
    if (show) {
      if (opts.count) {
        std::string num = std::to_string(n);
        // The count is right-aligned in seven columns and followed by a space, as in "      3
        // foo"; the group's first line follows it.
        if (num.size() < 7) out.append(7 - num.size(), ' ');
        out += num;
        out += ' ';
      }
      out.append(lines[i]);
      out += '\n';
    }
    i = j;
  }
  return out;
}

// Walks both lists like a merge: a line only in a goes to column 0, a line only in b to column 1,
// and a shared line to column 2. emit counts each line even when its column is suppressed, and
// indents by one delimiter for each earlier column that is shown; with column 0 suppressed, a
// shared line gets one delimiter.
CommResult comm_text(std::string_view a, std::string_view b, const CommOptions& opts) {
  const std::vector<std::string_view> lines[2] = {split_lines(a, opts.terminator), split_lines(b, opts.terminator)};
  CommResult r;
  std::uint64_t counts[3] = {0, 0, 0};
  auto emit = [&](int col, std::string_view l) {
    ++counts[col];
    if (opts.suppress[col]) return;
    for (int c = 0; c < col; ++c)
      if (!opts.suppress[c]) r.out += opts.delimiter;
    r.out.append(l);
    r.out += opts.terminator;
  };
  size_t at[2] = {0, 0};
  bool unpaired_seen = false;
  bool reported[2] = {false, false};
  // Steps past the current line of file f, checking the next one against it.
  auto advance = [&](int f) -> bool {
    size_t next = ++at[f];
    bool check = opts.order == CommOptions::Order::Check ||
                 (opts.order == CommOptions::Order::Default && unpaired_seen);
    if (!check || next >= lines[f].size() || reported[f]) return true;
    // Equal neighbours count as sorted; only a strict decrease is reported.
    if (compare_bytes(lines[f][next - 1], lines[f][next]) <= 0) return true;
    reported[f] = true;
    r.unsorted.push_back(f + 1);
    return opts.order != CommOptions::Order::Check;
  };
  while (at[0] < lines[0].size() || at[1] < lines[1].size()) {
    // A list that has run out counts as larger, so the other list's remaining lines go to its own
    // column.
    int c = at[0] >= lines[0].size() ? 1
            : at[1] >= lines[1].size() ? -1
                                       : compare_bytes(lines[0][at[0]], lines[1][at[1]]);
    bool go_on = true;
    if (c < 0) {
      unpaired_seen = true;
      emit(0, lines[0][at[0]]);
      go_on = advance(0);
    } else if (c > 0) {
      unpaired_seen = true;
      emit(1, lines[1][at[1]]);
      go_on = advance(1);
    } else {
      emit(2, lines[0][at[0]]);
      // If advance(0) fails, advance(1) is skipped by short-circuit evaluation, which is harmless
      // because the run ends right away.
      go_on = advance(0) && advance(1);
    }
    if (!go_on) {
      r.stopped = true;
      return r;
    }
  }
  // Prints the three counts, each followed by the delimiter, then "total". Suppressed lines are
  // counted too.
  if (opts.total) {
    for (std::uint64_t n : counts) r.out += std::to_string(n) + opts.delimiter;
    r.out += "total";
    r.out += opts.terminator;
  }
  return r;
}

}  // namespace kivo::shell::textproc
