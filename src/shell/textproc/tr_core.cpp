#include "shell/textproc/tr_core.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "shell/parse/escapes.hpp"
#include "shell/textproc/char_types.hpp"

namespace kivo::shell::textproc {

namespace {

// tr works on bytes, as GNU tr does even in a UTF-8 locale: a byte is in a class when it is a
// character of it by itself (ASCII), by the interpreter's one class table; no byte of a
// multi-byte character is.
bool class_member(std::string_view name, int c, bool& known) {
  NamedClass k;
  known = class_named(name, k) && k != NamedClass::Word;
  return known && c < 0x80 && in_class(static_cast<char32_t>(c), k);
}

// Reads one possibly escaped character at s[i]; advances i. (Every escape of tr's stands for one
// byte, and a backslash at the end for itself.)
unsigned char read_char(std::string_view s, size_t& i) {
  if (s[i] != '\\' || i + 1 >= s.size()) return static_cast<unsigned char>(s[i++]);
  ++i;
  std::string decoded;
  (void)decode_escape(s, i, kTrEscapes, decoded);  // Stop never comes, Unknown is the bare character
  return static_cast<unsigned char>(decoded[0]);
}

// Expands a set into its sequence of bytes. `upper_lower` records classes for translation.
std::optional<std::vector<unsigned char>> expand_set(std::string_view s, std::string& error) {
  std::vector<unsigned char> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      size_t close = s.find(":]", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = s.substr(i + 2, close - i - 2);
        bool known = false;
        class_member(name, 'a', known);
        if (!known) {
          error = "invalid character class '" + std::string(name) + "'";
          return std::nullopt;
        }
        for (int c = 0; c < 256; ++c) {
          bool k;
          if (class_member(name, c, k)) out.push_back(static_cast<unsigned char>(c));
        }
        i = close + 2;
        continue;
      }
    }
    if (s[i] == '[' && i + 2 < s.size() && s[i + 2] == '*') {
      // [c*n] repeats c n times (n empty: fill; handled as a single copy here).
      size_t close = s.find(']', i + 3);
      if (close != std::string_view::npos) {
        unsigned char c = static_cast<unsigned char>(s[i + 1]);
        std::string_view num = s.substr(i + 3, close - i - 3);
        // Beyond a few thousand copies a repeat changes nothing (sets map single bytes).
        size_t n = 0;
        for (char d : num) {
          if (d < '0' || d > '9') break;
          n = std::min<size_t>(n * 10 + static_cast<size_t>(d - '0'), 1u << 16);
        }
        if (num.empty()) n = 1;
        out.insert(out.end(), n, c);
        i = close + 1;
        continue;
      }
    }
    unsigned char lo = read_char(s, i);
    if (i + 1 < s.size() && s[i] == '-') {
      size_t j = i + 1;
      unsigned char hi = read_char(s, j);
      if (hi < lo) {
        error = "range-endpoints of '" + std::string(1, static_cast<char>(lo)) + "-" +
                std::string(1, static_cast<char>(hi)) + "' are in reverse collating sequence order";
        return std::nullopt;
      }
      for (int c = lo; c <= hi; ++c) out.push_back(static_cast<unsigned char>(c));
      i = j;
      continue;
    }
    out.push_back(lo);
  }
  return out;
}

}  // namespace

std::optional<std::string> tr_text(std::string_view text, std::string_view set1,
                                   std::optional<std::string_view> set2, const TrOptions& opts,
                                   std::string& error) {
  auto s1 = expand_set(set1, error);
  if (!s1) return std::nullopt;
  std::vector<unsigned char> s2v;
  if (set2) {
    auto s2 = expand_set(*set2, error);
    if (!s2) return std::nullopt;
    s2v = std::move(*s2);
  }
  std::array<bool, 256> in1{};
  for (auto c : *s1) in1[c] = true;
  if (opts.complement)
    for (auto& b : in1) b = !b;

  const bool translate = set2 && !opts.del;
  if (translate && s2v.empty() && !opts.truncate) {
    error = "when not truncating set1, string2 must be non-empty";
    return std::nullopt;
  }
  std::array<unsigned char, 256> map{};
  for (int c = 0; c < 256; ++c) map[c] = static_cast<unsigned char>(c);
  if (translate && !s2v.empty()) {
    if (opts.complement) {
      // Every byte not in SET1, in order, maps to SET2 (padded with its last byte).
      size_t k = 0;
      for (int c = 0; c < 256; ++c)
        if (in1[c]) map[c] = s2v[std::min(k++, s2v.size() - 1)];
    } else {
      size_t n = opts.truncate ? std::min(s1->size(), s2v.size()) : s1->size();
      for (size_t k = 0; k < n; ++k) map[(*s1)[k]] = s2v[std::min(k, s2v.size() - 1)];
    }
  }
  // The squeeze set: SET2 when translating or deleting with two sets, else SET1.
  std::array<bool, 256> squeeze{};
  if (opts.squeeze) {
    if (set2) {
      for (auto c : s2v) squeeze[c] = true;
    } else {
      squeeze = in1;
    }
  }
  std::string out;
  out.reserve(text.size());
  int last = -1;
  for (unsigned char c : text) {
    if (opts.del && in1[c]) continue;
    unsigned char o = translate ? map[c] : c;
    if (opts.squeeze && squeeze[o] && last == o) continue;
    out += static_cast<char>(o);
    last = o;
  }
  return out;
}

}  // namespace kivo::shell::textproc
