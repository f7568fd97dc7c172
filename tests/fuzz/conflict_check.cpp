// The conflict renderer against a reading of its output.
//
// Input: the first byte gives the number of sides (1 + bits 0-1), asks for every "\n" to become
// "\r\n" (bit 2), for a shape the renderer must refuse (bit 3), and names a term whose final
// "\n" is dropped (bits 4-7, when below the number of terms). The rest, split at NUL bytes, gives
// the terms in merge order (side, base, side, ...); missing terms are empty.
//
// What must hold:
//   - a refused shape gives the documented text;
//   - one side renders as itself, and terms that resolve as a whole render as the term they
//     resolve to, byte for byte;
//   - the alignment gives back every term when its regions are read in that term's slices;
//   - otherwise the text reads back as runs of plain text and well-formed conflict blocks
//     (numbered 1..N "of N", labels in order, markers of one length that no line of a term could
//     be taken for, the no-newline layout where a slice lacks its final "\n"), and for every term
//     t, the text with each block replaced by its slice of t equals the regions of the alignment
//     read with the documented resolution (agreeing text, the resolved slice, else t's slice);
//   - the line matcher pairs lines in order, only equal ones, and as many as a longest common
//     subsequence (checked against a quadratic table for small inputs).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/merge/alignment.hpp"
#include "platform/merge/conflict_text.hpp"
#include "platform/merge/line_diff.hpp"

namespace kivo::fuzz {
namespace {

namespace km = kivo::platform::merge;
using Terms = std::vector<std::string_view>;

void require(bool ok, const std::string& what) {
  if (!ok) fail("conflict: " + what);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with("\n")) line.remove_suffix(1);
  return line;
}

// The documented resolution of a list of terms: the index of the term they resolve to.
std::optional<std::size_t> resolution(const Terms& t) {
  if (t.size() == 1) return 0;
  if (t.size() == 3) {
    if (t[0] == t[2] || t[1] == t[2]) return 0;
    if (t[0] == t[1]) return 2;
    return std::nullopt;
  }
  std::map<std::string_view, long> count;
  std::map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < t.size(); ++i) {
    count[t[i]] += i % 2 == 0 ? 1 : -1;
    first.emplace(t[i], i);
  }
  std::vector<std::string_view> left;
  for (const auto& [value, n] : count)
    if (n != 0) left.push_back(value);
  if (left.size() == 1) return first[left[0]];
  if (left.size() == 2) return first[count[left[0]] > 0 ? left[0] : left[1]];
  return std::nullopt;
}

struct Block {
  std::vector<std::string> slices;  // one per term, without the no-newline layout's extra ending
  std::vector<bool> no_newline;     // the label says "(no terminating newline)"
};

struct Reading {
  std::vector<std::string> plain;  // plain text before block i (one more than blocks)
  std::vector<Block> blocks;
};

// The longest run of `<` opening a line and followed by " conflict 1 of ": the marker length.
std::size_t marker_length_of(const std::vector<std::string_view>& lines) {
  std::size_t best = 0;
  for (auto line : lines) {
    const std::size_t run = line.find_first_not_of('<');
    if (run != 0 && run != std::string_view::npos && line.substr(run).starts_with(" conflict 1 of "))
      best = std::max(best, run);
  }
  return best;
}

Reading read_back(std::string_view text, std::size_t terms) {
  const auto lines = split_lines(text);
  const std::size_t marker = marker_length_of(lines);
  Reading r;
  r.plain.emplace_back();
  if (marker == 0) {
    r.plain.back() = std::string(text);
    return r;
  }
  require(marker >= 7, "markers shorter than 7");
  const auto is_marker = [&](std::string_view body, char c) {
    return body.size() > marker && body[marker] == ' ' && body.find_first_not_of(c) == marker;
  };
  const auto any_marker = [&](std::string_view body) {
    return is_marker(body, '<') || is_marker(body, '+') || is_marker(body, '-') || is_marker(body, '>');
  };
  // The total from the first block's opening line.
  std::string total;
  for (auto line : lines) {
    const auto body = without_line_end(line);
    if (is_marker(body, '<') && body.substr(marker).starts_with(" conflict 1 of ")) {
      total = std::string(body.substr(marker + 15));
      break;
    }
  }
  const std::size_t sides = (terms + 1) / 2;
  std::string line_end;
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto body = without_line_end(lines[i]);
    if (!any_marker(body)) {
      r.plain.back() += lines[i++];
      continue;
    }
    const std::string info = "conflict " + std::to_string(r.blocks.size() + 1) + " of " + total;
    require(body == std::string(marker, '<') + " " + info, "bad opening line " + std::string(body));
    const std::string_view le = lines[i].substr(body.size());
    require(le == "\n" || le == "\r\n", "opening line without line end");
    if (line_end.empty()) line_end = le;
    require(le == line_end, "marker lines end differently");
    ++i;
    Block block;
    bool open_end = false;
    for (std::size_t t = 0; t < terms; ++t) {
      const bool side = t % 2 == 0;
      const std::string label = side ? "side #" + std::to_string(t / 2 + 1)
                                : sides == 2 ? std::string("base")
                                             : "base #" + std::to_string(t / 2 + 1);
      require(i < lines.size(), "text ends inside a block");
      const auto head = without_line_end(lines[i]);
      const std::string plain_head = std::string(marker, side ? '+' : '-') + " " + label;
      const bool no_newline = head == plain_head + " (no terminating newline)";
      require(head == plain_head || no_newline, "expected " + label + ", got " + std::string(head));
      require(lines[i].substr(head.size()) == line_end, "label line ends differently");
      open_end = open_end || no_newline;
      std::string content;
      for (++i; i < lines.size() && !any_marker(without_line_end(lines[i])); ++i) content += lines[i];
      block.slices.push_back(std::move(content));
      block.no_newline.push_back(no_newline);
    }
    require(i < lines.size(), "block does not close");
    const auto close = without_line_end(lines[i]);
    require(close == std::string(marker, '>') + " " + info + " ends", "bad closing line " + std::string(close));
    const std::string_view close_end = lines[i].substr(close.size());
    if (open_end) {
      require(close_end.empty() && i + 1 == lines.size(), "a no-newline block that is not last or has a line end");
      for (auto& s : block.slices) {
        require(std::string_view(s).ends_with(line_end), "a no-newline slice lacks its extra line end");
        s.resize(s.size() - line_end.size());
      }
      for (std::size_t t = 0; t < terms; ++t) {
        const std::string& s = block.slices[t];
        require(block.no_newline[t] == (!s.empty() && !s.ends_with("\n")), "no-newline label on the wrong slice");
      }
    } else {
      require(close_end == line_end, "closing line ends differently");
      for (const auto& s : block.slices) require(s.empty() || s.ends_with("\n"), "a slice without final line end");
    }
    ++i;
    r.blocks.push_back(std::move(block));
    r.plain.emplace_back();
  }
  require(std::to_string(r.blocks.size()) == total, "blocks labelled of " + total);
  return r;
}

// A run of one marker character opening a line of a term and followed by a blank or the end of
// the line, at least as long as the markers, would make that line read as a marker line.
void check_marker_length(const Terms& terms, std::size_t marker) {
  for (auto t : terms) {
    for (auto line : split_lines(t)) {
      if (line.empty() || std::string_view("%+-<=>\\|").find(line[0]) == std::string_view::npos) continue;
      const std::size_t run = std::min(line.find_first_not_of(line[0]), line.size());
      const bool ends = run == line.size() || std::string_view(" \t\n\f\r").find(line[run]) != std::string_view::npos;
      require(!ends || run < marker, "a term line could pass for a marker line");
    }
  }
}

void check_alignment(const Terms& terms, const km::Alignment& a) {
  require(a.term_count() == terms.size(), "alignment term count");
  for (std::size_t t = 0; t < terms.size(); ++t) {
    std::string back;
    for (const auto& region : a.regions()) back += region.differs() ? a.slices(region)[t] : region.common;
    require(back == terms[t], "alignment does not give back term " + std::to_string(t));
  }
  for (std::size_t i = 0; i < a.regions().size(); ++i) {
    const auto& region = a.regions()[i];
    if (!region.differs()) {
      require(!region.common.empty(), "empty agreeing region");
      require(i == 0 || a.regions()[i - 1].differs(), "two agreeing regions in a row");
    } else {
      const auto slices = a.slices(region);
      require(std::any_of(slices.begin(), slices.end(), [](auto s) { return !s.empty(); }),
              "differing region with every slice empty");
    }
  }
}

// Longest common subsequence length by the quadratic table.
std::size_t lcs_length(const std::vector<km::LineId>& a, const std::vector<km::LineId>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    std::swap(row, prev);
  }
  return prev[b.size()];
}

void check_line_match(std::string_view x, std::string_view y) {
  std::map<std::string_view, km::LineId> ids;
  auto intern = [&](std::string_view text) {
    std::vector<km::LineId> out;
    for (auto line : split_lines(text)) out.push_back(ids.emplace(line, ids.size()).first->second);
    return out;
  };
  const auto a = intern(x);
  const auto b = intern(y);
  const auto m = km::match_lines(a, b);
  require(m.size() == a.size(), "match_lines result size");
  std::ptrdiff_t last = -1;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == km::kUnmatched) continue;
    require(m[i] > last && static_cast<std::size_t>(m[i]) < b.size(), "match_lines pairs out of order");
    require(a[i] == b[static_cast<std::size_t>(m[i])], "match_lines paired different lines");
    last = m[i];
    ++pairs;
  }
  if (a.size() * b.size() <= 40000) require(pairs == lcs_length(a, b), "match_lines is not a longest match");
}

}  // namespace

int check_conflict(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t sides = 1 + (flags & 3);
  const std::size_t term_count = 2 * sides - 1;
  std::vector<std::string> owned(term_count);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t t = 0; t < term_count && !rest.empty(); ++t) {
    const std::size_t nul = rest.find('\0');
    owned[t] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  if (flags & 4) {
    for (auto& t : owned) {
      std::string crlf;
      for (char c : t) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      t = std::move(crlf);
    }
  }
  if (const std::size_t drop = flags >> 4; drop < term_count && owned[drop].ends_with("\n")) owned[drop].pop_back();

  Terms terms(owned.begin(), owned.end());
  Terms adds, removes;
  for (std::size_t t = 0; t < term_count; ++t) (t % 2 == 0 ? adds : removes).push_back(terms[t]);

  if (flags & 8) {
    // One remove too many (or every add dropped): refused with the documented text.
    removes.push_back("extra");
    const auto refused = km::render_conflict(adds, removes);
    require(!refused, "rendered a shape with as many removes as adds");
    require(refused.error().to_string() == "cannot render conflict sides: " + std::to_string(adds.size()) +
                                               " adds and " + std::to_string(removes.size()) +
                                               " removes (one more add than removes is needed)",
            "shape error text");
    require(!km::render_conflict({}, {}), "rendered no sides");
    return 0;
  }

  const auto rendered = km::render_conflict(adds, removes);
  require(rendered.has_value(), "refused a valid shape");
  const std::string text(rendered->view());
  if (auto whole = resolution(terms)) {
    require(text == terms[*whole], "terms that resolve as a whole did not render as the resolved term");
    return 0;
  }

  const km::Alignment alignment = km::align_terms(terms);
  check_alignment(terms, alignment);
  check_line_match(terms[0], terms[1]);

  // Expected text per term, from the alignment and the documented resolution.
  std::vector<std::string> expected(term_count);
  std::size_t conflicts = 0;
  for (const auto& region : alignment.regions()) {
    if (!region.differs()) {
      for (auto& e : expected) e += region.common;
      continue;
    }
    const auto slices = alignment.slices(region);
    const Terms slice_terms(slices.begin(), slices.end());
    const auto resolved = resolution(slice_terms);
    if (!resolved) ++conflicts;
    for (std::size_t t = 0; t < term_count; ++t) expected[t] += resolved ? slices[*resolved] : slices[t];
  }
  if (conflicts == 0) {
    // No markers: the text is the merged text itself (a term's own lines may look like markers).
    require(text == expected[0], "a merge without conflicts gives other text");
    return 0;
  }
  const Reading reading = read_back(text, term_count);
  check_marker_length(terms, marker_length_of(split_lines(text)));
  require(reading.blocks.size() == conflicts, "number of conflict blocks");
  for (std::size_t t = 0; t < term_count; ++t) {
    std::string got = reading.plain[0];
    for (std::size_t b = 0; b < reading.blocks.size(); ++b) got += reading.blocks[b].slices[t] + reading.plain[b + 1];
    require(got == expected[t], "reading term " + std::to_string(t) + " back gives other text");
  }
  return 0;
}

}  // namespace kivo::fuzz
