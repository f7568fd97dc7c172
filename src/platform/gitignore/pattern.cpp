/*
 * Compiles one gitignore rule line into a token program and matches it against relative paths.
 * parse trims the line, takes off the "!" and trailing "/" markers, and decides anchoring. It then
 * tokenizes the rest, with parse_class filling one 256-bit set per bracket expression, and records
 * either a whole literal or a literal prefix, suffix and minimum length. matches picks the text
 * (whole path or last component), rejects cheaply with those, and only then calls run, which
 * tracks reachable text positions token by token.
 */
#include "platform/gitignore/pattern.hpp"

#include <array>
#include <cstring>

namespace kivo::platform {

std::string GitignoreError::to_string() const {
  switch (kind) {
    case Kind::TrailingBackslash:
      return "rule \"" + line + "\" ends in an unescaped backslash";
    case Kind::UnknownCharacterClass:
      return "unknown character class \"" + detail + "\" in rule \"" + line + "\"";
    case Kind::UnclosedBrace:
      return "unclosed \"{\" in rule \"" + line + "\"";
    case Kind::Io:
      return "cannot read ignore file " + line + ": " + detail;
  }
  return "invalid ignore rule \"" + line + "\"";
}

namespace {

// Whether the byte at `pos` is quoted by an odd run of backslashes right before it.
bool is_escaped(std::string_view s, std::size_t pos) {
  // The count stops at index 0, so a run of backslashes starting the string is counted whole. A
  // space after one backslash is escaped; after two, the backslashes quote each other and the
  // space is not.
  std::size_t backslashes = 0;
  while (pos > backslashes && s[pos - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// The ASCII character classes of [:name:], as in the C locale.
bool add_named_class(std::string_view name, std::bitset<256>& set) {
  using Pred = bool (*)(unsigned char);
  struct Named {
    const char* name;
    Pred pred;
  };
  // Only bytes below 0x80 fall in any class. (c | 0x20) maps 'A'..'Z' onto 'a'..'z', so one range
  // tests letters of both cases.
  static constexpr std::array<Named, 12> kClasses{{
      {"alnum", [](unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }},
      {"alpha", [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }},
      {"blank", [](unsigned char c) { return c == ' ' || c == '\t'; }},
      {"cntrl", [](unsigned char c) { return c < 0x20 || c == 0x7f; }},
      {"digit", [](unsigned char c) { return c >= '0' && c <= '9'; }},
      {"graph", [](unsigned char c) { return c > 0x20 && c < 0x7f; }},
      {"lower", [](unsigned char c) { return c >= 'a' && c <= 'z'; }},
      {"print", [](unsigned char c) { return c >= 0x20 && c < 0x7f; }},
      {"punct",
       [](unsigned char c) {
         return c > 0x20 && c < 0x7f && !((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
       }},
      {"space", [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
      {"upper", [](unsigned char c) { return c >= 'A' && c <= 'Z'; }},
      {"xdigit",
       [](unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }},
  }};
  for (const auto& named : kClasses) {
    if (name == named.name) {
      for (unsigned c = 0; c < 256; ++c) {
        if (named.pred(static_cast<unsigned char>(c))) set.set(c);
      }
      return true;
    }
  }
  return false;
}

// Whether an unescaped "}" follows position `open`.
bool brace_closed(std::string_view p, std::size_t open) {
  for (std::size_t j = open + 1; j < p.size(); ++j) {
    if (p[j] == '}' && !is_escaped(p, j)) return true;
  }
  return false;
}

enum class ClassParse { Closed, Unclosed, UnknownName };

// Parses a bracket expression whose "[" is at `open`. On Closed, `end` is the index after "]".
ClassParse parse_class(std::string_view p, std::size_t open, std::bitset<256>& set, std::size_t& end,
                       std::string& bad_name) {
  std::size_t j = open + 1;
  bool negate = false;
  // A "!" or "^" right after "[" negates. The set is built positively and flipped once at the end.
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool first = true;
  while (true) {
    if (j >= p.size()) return ClassParse::Unclosed;
    unsigned char c = static_cast<unsigned char>(p[j]);
    // A "]" as the first member is literal, so "[]a]" holds "]" and "a", and "[!]]" holds
    // everything but "]".
    if (c == ']' && !first) {
      end = j + 1;
      break;
    }
    first = false;
    if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      // "[:name:]" needs the next "]" to follow a ":"; otherwise the "[" is an ordinary byte.
      std::size_t close = p.find(']', j + 2);
      // In "[[:digit:]x]" the name is "digit" and parsing resumes at "x". A "[:" whose next "]"
      // has no ":" before it falls through as a plain "[".
      if (close != std::string_view::npos && close >= j + 3 && p[close - 1] == ':') {
        std::string_view name = p.substr(j + 2, close - 1 - (j + 2));
        if (!add_named_class(name, set)) {
          bad_name = std::string(name);
          return ClassParse::UnknownName;
        }
        j = close + 1;
        continue;
      }
    }
    // An escaped byte is taken as is, so "[\]]" holds "]". A backslash as the pattern's last byte
    // leaves the class Unclosed.
    if (c == '\\') {
      if (j + 1 >= p.size()) return ClassParse::Unclosed;
      c = static_cast<unsigned char>(p[j + 1]);
      j += 2;
    } else {
      j += 1;
    }
    set.set(c);
    // A range "c-e"; a "-" right before the closing "]" is an ordinary byte.
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      std::size_t k = j + 1;
      unsigned char e = static_cast<unsigned char>(p[k]);
      if (e == '\\') {
        if (k + 1 >= p.size()) return ClassParse::Unclosed;
        e = static_cast<unsigned char>(p[k + 1]);
        k += 2;
      } else {
        k += 1;
      }
      // "[a-cx]" holds a, b, c and x. A reversed range such as "z-a" adds nothing beyond its first
      // byte, which is already set.
      for (unsigned x = c; x <= e; ++x) set.set(x);
      j = k;
    }
  }
  // Flipping also sets "/", but run never lets a Class token consume "/".
  if (negate) set.flip();
  return ClassParse::Closed;
}

}  // namespace

Expected<std::optional<GitignorePattern>, GitignoreError> GitignorePattern::parse(std::string_view line) {
  using Result = Expected<std::optional<GitignorePattern>, GitignoreError>;
  // Only the raw line is tested here, so "\#" is not a comment and reaches the tokenizer as a
  // literal "#". A line of spaces is caught after trimming.
  if (line.empty() || line.front() == '#') return Result{std::nullopt};

  std::string_view p = line;
  while (!p.empty() && p.back() == ' ' && !is_escaped(p, p.size() - 1)) p.remove_suffix(1);
  if (p.empty()) return Result{std::nullopt};

  GitignorePattern pat;
  // The "!" is taken after trimming, so "!" alone and "!/" leave nothing and yield no rule.
  if (p.front() == '!') {
    pat.negated_ = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/' && !is_escaped(p, p.size() - 1)) {
    pat.dir_only_ = true;
    p.remove_suffix(1);
  }
  // Tested after the trailing "/" is gone, so "build/" stays unanchored while "/build" and "a/b"
  // are anchored. A leading "/" only anchors and is then dropped.
  pat.anchored_ = p.find('/') != std::string_view::npos;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return Result{std::nullopt};

  auto reject = [&](GitignoreError::Kind kind, std::string detail = {}) {
    return Result{Unexpected(GitignoreError{kind, std::string(line), std::move(detail)})};
  };

  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return reject(GitignoreError::Kind::TrailingBackslash);
      pat.tokens_.push_back({Op::Literal, static_cast<unsigned char>(p[i + 1])});
      i += 2;
    } else if (c == '*') {
      std::size_t run_end = i;
      while (run_end < p.size() && p[run_end] == '*') ++run_end;
      bool left_edge = i == 0 || p[i - 1] == '/';
      bool right_edge = run_end == p.size() || p[run_end] == '/';
      if (run_end - i >= 2 && left_edge && right_edge) {
        if (run_end == p.size()) {
          pat.tokens_.push_back({Op::AnyPath});
          i = run_end;
        } else {
          pat.tokens_.push_back({Op::AnyDirs});
          i = run_end + 1;  // the "/" belongs to "**/"
        }
      } else {
        pat.tokens_.push_back({Op::Star});
        i = run_end;
      }
    } else if (c == '?') {
      pat.tokens_.push_back({Op::AnyByte});
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      std::size_t end = 0;
      std::string bad_name;
      switch (parse_class(p, i, set, end, bad_name)) {
        case ClassParse::Closed:
          pat.tokens_.push_back({Op::Class, 0, static_cast<std::uint32_t>(pat.classes_.size())});
          pat.classes_.push_back(set);
          i = end;
          break;
        // An unclosed "[" becomes a literal, and scanning resumes right after it, so the bytes
        // that followed are tokenized normally.
        case ClassParse::Unclosed:
          pat.tokens_.push_back({Op::Literal, '['});
          ++i;
          break;
        case ClassParse::UnknownName:
          return reject(GitignoreError::Kind::UnknownCharacterClass, std::move(bad_name));
      }
    } else {
      // Only an unclosed "{" is rejected. A closed one and its "}" become ordinary literals.
      if (c == '{' && !brace_closed(p, i)) return reject(GitignoreError::Kind::UnclosedBrace);
      pat.tokens_.push_back({Op::Literal, static_cast<unsigned char>(c)});
      ++i;
    }
  }

  // A rule of literals only is later compared whole with ==, skipping run. literal_ is collected
  // as the loop goes and cleared below if any other token appears.
  pat.all_literal_ = true;
  for (const Token& t : pat.tokens_) {
    if (t.op != Op::Literal) {
      pat.all_literal_ = false;
      break;
    }
    pat.literal_.push_back(static_cast<char>(t.byte));
  }
  if (!pat.all_literal_) {
    pat.literal_.clear();
    const auto& toks = pat.tokens_;
    std::size_t front = 0;
    while (front < toks.size() && toks[front].op == Op::Literal) pat.prefix_.push_back(static_cast<char>(toks[front++].byte));
    std::size_t back = toks.size();
    while (back > front && toks[back - 1].op == Op::Literal) --back;
    for (std::size_t k = back; k < toks.size(); ++k) pat.suffix_.push_back(static_cast<char>(toks[k].byte));
    for (const Token& t : toks) {
      // Only these tokens take exactly one byte. Star, AnyPath and AnyDirs may take none, so
      // "*.swp" has min_len_ 4.
      if (t.op == Op::Literal || t.op == Op::AnyByte || t.op == Op::Class) ++pat.min_len_;
    }
  }
  return Result{std::move(pat)};
}

bool GitignorePattern::matches(std::string_view path, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  std::string_view text = path;
  // A rule that is not anchored sees only the part after the last "/": for "src/x.o", "*.o" tests
  // "x.o".
  if (!anchored_) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) text = path.substr(slash + 1);
  }
  if (all_literal_) return text == literal_;
  // These are necessary conditions only, so passing them still needs run. "*.swp" rejects "x.c"
  // here by its suffix.
  if (text.size() < min_len_ || !text.starts_with(prefix_) || !text.ends_with(suffix_)) return false;
  return run(text);
}

// Runs the tokens over `text` as a set of reachable positions: reach[j] says that the tokens
// so far can consume exactly text[0, j). Linear in tokens times text, whatever the pattern.
bool GitignorePattern::run(std::string_view text) const {
  const std::size_t n = text.size();
  constexpr std::size_t kInline = 256;
  // Texts up to kInline bytes use the two stack rows. Longer texts take one heap block split into
  // two rows of n + 1.
  std::array<std::uint8_t, 2 * (kInline + 1)> inline_buf{};
  std::vector<std::uint8_t> heap_buf;
  std::uint8_t* cur = inline_buf.data();
  std::uint8_t* next = cur + kInline + 1;
  if (n > kInline) {
    heap_buf.assign(2 * (n + 1), 0);
    cur = heap_buf.data();
    next = cur + n + 1;
  }
  // Only cur needs clearing, because every token case below writes all n + 1 entries of next
  // before the swap.
  std::memset(cur, 0, n + 1);
  cur[0] = 1;

  for (const Token& tok : tokens_) {
    bool any = false;
    switch (tok.op) {
      case Op::Literal:
      case Op::AnyByte:
      case Op::Class: {
        // A one-byte token never ends at position 0. next[j + 1] is set only when j was reachable
        // and text[j] fits.
        next[0] = 0;
        for (std::size_t j = 0; j < n; ++j) {
          unsigned char ch = static_cast<unsigned char>(text[j]);
          bool ok = cur[j] != 0;
          if (ok) {
            if (tok.op == Op::Literal) {
              ok = ch == tok.byte;
            } else if (tok.op == Op::AnyByte) {
              ok = ch != '/';
            } else {
              ok = ch != '/' && classes_[tok.klass].test(ch);
            }
          }
          next[j + 1] = ok;
          any |= ok;
        }
        break;
      }
      case Op::Star: {
        next[0] = cur[0];
        any = next[0];
        for (std::size_t j = 1; j <= n; ++j) {
          // Extending from next[j - 1] lets one star eat many bytes in one pass, and a "/" ends
          // the run. For "ab.swp" with only 0 reachable, Star reaches 0 through 6.
          next[j] = cur[j] || (next[j - 1] && text[j - 1] != '/');
          any |= next[j] != 0;
        }
        break;
      }
      case Op::AnyPath: {
        next[0] = cur[0];
        any = next[0];
        for (std::size_t j = 1; j <= n; ++j) {
          // Like Star, but "/" does not stop the run, so every position from the first reachable
          // one onward is reached.
          next[j] = cur[j] || next[j - 1];
          any |= next[j] != 0;
        }
        break;
      }
      case Op::AnyDirs: {
        // Nothing, or a run of text that ends in "/" and starts where the tokens so far ended.
        bool seen = false;
        next[0] = cur[0];
        any = next[0];
        for (std::size_t j = 1; j <= n; ++j) {
          seen = seen || cur[j - 1];
          // seen records that some start at or before j - 1 was reachable, so any later "/" may
          // end the skipped directories. For "x/y/z" with only 0 reachable, next holds 0, 2 and 4.
          next[j] = cur[j] || (seen && text[j - 1] == '/');
          any |= next[j] != 0;
        }
        break;
      }
    }
    // Once no position is reachable, no later token can make one reachable again.
    if (!any) return false;
    std::swap(cur, next);
  }
  // A match must consume the whole text, not just a prefix of it.
  return cur[n] != 0;
}

}  // namespace kivo::platform
