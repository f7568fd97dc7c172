#include "platform/merge/alignment.hpp"

#include <cstring>
#include <unordered_map>

#include "platform/merge/line_diff.hpp"

namespace kivo::platform::merge {
namespace {

// One term cut into lines, each line named by an id shared by equal lines of every term.
struct TermLines {
  std::string_view text;
  std::vector<std::size_t> starts;  // byte offset of each line, then text.size()
  std::vector<LineId> ids;

  std::size_t count() const { return ids.size(); }
  // The bytes of lines [from, to).
  std::string_view lines(std::size_t from, std::size_t to) const {
    return text.substr(starts[from], starts[to] - starts[from]);
  }
};

class LineInterner {
 public:
  explicit LineInterner(std::size_t expected_lines) { ids_.reserve(expected_lines); }

  TermLines split(std::string_view text) {
    TermLines term{text, {}, {}};
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) + 1 : text.size();
      term.starts.push_back(pos);
      term.ids.push_back(intern(text.substr(pos, end - pos)));
      pos = end;
    }
    term.starts.push_back(text.size());
    return term;
  }

 private:
  LineId intern(std::string_view line) {
    auto [it, inserted] = ids_.try_emplace(line, static_cast<LineId>(ids_.size()));
    return it->second;
  }

  std::unordered_map<std::string_view, LineId> ids_;
};

std::size_t rough_line_count(std::span<const std::string_view> terms) {
  std::size_t bytes = 0;
  for (auto t : terms) bytes += t.size();
  return bytes / 32 + 16;
}

}  // namespace

Alignment align_terms(std::span<const std::string_view> terms) {
  Alignment out;
  out.term_count_ = terms.size();
  if (terms.empty()) return out;

  LineInterner interner(rough_line_count(terms));
  std::vector<TermLines> lines;
  lines.reserve(terms.size());
  for (auto t : terms) lines.push_back(interner.split(t));

  // Where each line of the first term stands in every other term (kUnmatched: nowhere).
  std::vector<std::vector<std::ptrdiff_t>> matches;
  matches.reserve(terms.size());
  matches.emplace_back();  // the first term against itself: unused
  for (std::size_t t = 1; t < terms.size(); ++t) matches.push_back(match_lines(lines[0].ids, lines[t].ids));

  const std::size_t term_count = terms.size();
  std::vector<std::size_t> next(term_count, 0);  // first line of each term not yet placed in a region
  std::size_t agreed_from = 0, agreed_to = 0;    // the open agreeing run, lines of the first term

  auto close_agreed = [&] {
    if (agreed_to > agreed_from)
      out.regions_.push_back({lines[0].lines(agreed_from, agreed_to), Alignment::Region::kAgreed});
    agreed_from = agreed_to = 0;
  };
  // Closes the differing region that ends, in each term, at the line given by `end_of`.
  auto add_differing = [&](auto end_of) {
    bool any = false;
    for (std::size_t t = 0; t < term_count; ++t) any = any || end_of(t) != next[t];
    if (!any) return;
    close_agreed();
    out.regions_.push_back({{}, out.slices_.size()});
    for (std::size_t t = 0; t < term_count; ++t) out.slices_.push_back(lines[t].lines(next[t], end_of(t)));
  };

  for (std::size_t i = 0; i < lines[0].count(); ++i) {
    bool shared = true;
    for (std::size_t t = 1; t < term_count && shared; ++t) shared = matches[t][i] != kUnmatched;
    if (!shared) continue;
    auto position = [&](std::size_t t) { return t == 0 ? i : static_cast<std::size_t>(matches[t][i]); };
    add_differing(position);
    if (agreed_to == agreed_from) agreed_from = i;
    agreed_to = i + 1;
    for (std::size_t t = 0; t < term_count; ++t) next[t] = position(t) + 1;
  }
  add_differing([&](std::size_t t) { return lines[t].count(); });
  close_agreed();
  return out;
}

}  // namespace kivo::platform::merge
