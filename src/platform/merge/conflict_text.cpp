#include "platform/merge/conflict_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/merge/alignment.hpp"

namespace kivo::platform::merge {
namespace {

using Terms = std::span<const std::string_view>;

bool is_add(std::size_t term) { return term % 2 == 0; }

// The index of the term that the terms resolve to, or nothing when they conflict.
std::optional<std::size_t> resolve(Terms terms) {
  if (terms.size() == 1) return 0;
  if (terms.size() == 3) {
    if (terms[0] == terms[2]) return 0;
    if (terms[0] == terms[1]) return 2;
    if (terms[2] == terms[1]) return 0;
    return std::nullopt;
  }
  struct Value {
    std::size_t term;  // the first term holding it
    long count;
  };
  std::vector<Value> values;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const long delta = is_add(t) ? 1 : -1;
    auto same = [&](const Value& v) { return terms[v.term] == terms[t]; };
    auto it = std::find_if(values.begin(), values.end(), same);
    if (it == values.end()) values.push_back({t, delta});
    else it->count += delta;
  }
  std::erase_if(values, [](const Value& v) { return v.count == 0; });
  if (values.size() == 1) return values[0].term;
  // Adds outnumber removes by one, so of two values left exactly one counts above zero.
  if (values.size() == 2) return values[values[0].count > 0 ? 0 : 1].term;
  return std::nullopt;
}

bool is_marker_char(char c) {
  switch (c) {
    case '%': case '+': case '-': case '<': case '=': case '>': case '\\': case '|': return true;
    default: return false;
  }
}

bool ends_marker_run(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The longest run of one marker character that opens a line and is followed by a blank or the
// end of the line, so that no line of the text can be taken for a marker line.
std::size_t longest_marker_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_marker_char(c)) {
      std::size_t end = pos + 1;
      while (end < text.size() && text[end] == c) ++end;
      if (end == text.size() || ends_marker_run(text[end])) longest = std::max(longest, end - pos);
    }
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!nl) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return longest;
}

std::size_t marker_length(Terms terms) {
  std::size_t longest = 0;
  for (auto t : terms) longest = std::max(longest, longest_marker_run(t));
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(7, longest > kMax - 4 ? kMax : longest + 4);
}

// "\r\n" when every term that has a line end has "\r" before its first "\n"; else "\n".
std::string_view line_ending(Terms terms) {
  bool any = false;
  for (auto t : terms) {
    const auto* nl = static_cast<const char*>(std::memchr(t.data(), '\n', t.size()));
    if (!nl) continue;
    if (nl == t.data() || nl[-1] != '\r') return "\n";
    any = true;
  }
  return any ? "\r\n" : "\n";
}

bool lacks_final_newline(std::string_view s) { return !s.empty() && s.back() != '\n'; }

// What the text is made of: runs of bytes written as they are, and conflict blocks.
struct Piece {
  std::string_view text;
  std::span<const std::string_view> conflict;  // non-empty: a conflict block of these slices
};

struct Plan {
  std::vector<Piece> pieces;
  std::size_t conflicts = 0;
  std::size_t marker_length = 0;
  std::string_view line_ending;
};

// Counts the bytes the text will take, so the output is allocated once at its final size.
class SizeSink {
 public:
  void put(std::string_view s) { size_ += s.size(); }
  void fill(char, std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class WriteSink {
 public:
  explicit WriteSink(char* out) : out_(out) {}
  void put(std::string_view s) {
    if (!s.empty()) std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }
  void fill(char c, std::size_t n) {
    if (n) std::memset(out_, c, n);
    out_ += n;
  }

 private:
  char* out_;
};

template <class Sink>
void put_number(Sink& out, std::size_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.put({digits, static_cast<std::size_t>(end - digits)});
}

template <class Sink>
void write_block(Sink& out, const Plan& plan, std::size_t number, Terms slices) {
  const std::string_view le = plan.line_ending;
  const bool open_end = std::any_of(slices.begin(), slices.end(), lacks_final_newline);
  auto marker = [&](char c) {
    out.fill(c, plan.marker_length);
    out.put(" ");
  };
  auto info = [&] {
    out.put("conflict ");
    put_number(out, number);
    out.put(" of ");
    put_number(out, plan.conflicts);
  };
  // The rest of a side's or base's label line, then its content.
  auto term = [&](std::size_t t) {
    if (open_end && lacks_final_newline(slices[t])) out.put(" (no terminating newline)");
    out.put(le);
    out.put(slices[t]);
    if (open_end) out.put(le);
  };

  marker('<');
  info();
  out.put(le);
  marker('+');
  out.put("side #1");
  term(0);
  const std::size_t removes = slices.size() / 2;
  for (std::size_t k = 1; k <= removes; ++k) {
    marker('-');
    out.put("base");
    if (removes != 1) {
      out.put(" #");
      put_number(out, k);
    }
    term(2 * k - 1);
    marker('+');
    out.put("side #");
    put_number(out, k + 1);
    term(2 * k);
  }
  marker('>');
  info();
  out.put(" ends");
  if (!open_end) out.put(le);
}

template <class Sink>
void write_text(Sink& out, const Plan& plan) {
  std::size_t number = 0;
  for (const auto& piece : plan.pieces) {
    if (piece.conflict.empty()) out.put(piece.text);
    else write_block(out, plan, ++number, piece.conflict);
  }
}

Plan plan_text(const Alignment& alignment) {
  Plan plan;
  plan.pieces.reserve(alignment.regions().size());
  for (const auto& region : alignment.regions()) {
    if (!region.differs()) {
      plan.pieces.push_back({region.common, {}});
      continue;
    }
    const auto slices = alignment.slices(region);
    if (auto resolved = resolve(slices)) {
      plan.pieces.push_back({slices[*resolved], {}});
    } else {
      plan.pieces.push_back({{}, slices});
      ++plan.conflicts;
    }
  }
  return plan;
}

}  // namespace

std::string ConflictShapeError::to_string() const {
  return "cannot render conflict sides: " + std::to_string(adds) + " adds and " + std::to_string(removes) +
         " removes (one more add than removes is needed)";
}

Expected<void, ConflictShapeError> check_conflict_shape(std::size_t adds, std::size_t removes) {
  if (adds == 0 || adds != removes + 1) return Unexpected(ConflictShapeError{adds, removes});
  return {};
}

Expected<ByteBuffer, ConflictShapeError> render_conflict(std::span<const std::string_view> adds,
                                                         std::span<const std::string_view> removes) {
  if (auto shape = check_conflict_shape(adds.size(), removes.size()); !shape)
    return Unexpected(std::move(shape).error());

  std::vector<std::string_view> terms;
  terms.reserve(adds.size() + removes.size());
  for (std::size_t i = 0; i < adds.size(); ++i) {
    terms.push_back(adds[i]);
    if (i < removes.size()) terms.push_back(removes[i]);
  }
  if (auto whole = resolve(terms)) return ByteBuffer::copy_of(terms[*whole]);

  const Alignment alignment = align_terms(terms);
  Plan plan = plan_text(alignment);
  if (plan.conflicts > 0) {
    plan.marker_length = marker_length(terms);
    plan.line_ending = line_ending(terms);
  }
  SizeSink size;
  write_text(size, plan);
  ByteBuffer text(size.size());
  WriteSink writer(text.data());
  write_text(writer, plan);
  return text;
}

}  // namespace kivo::platform::merge
