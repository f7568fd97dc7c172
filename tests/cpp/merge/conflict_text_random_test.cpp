// Random line edits of one base text: whatever the sides do, the conflict text parses back
// into well-nested blocks, and every line that all sides and bases share stands outside the
// blocks, once, in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/merge/conflict_text.hpp"

namespace km = kivo::platform::merge;

namespace {

// Lines with their line ends; a last line without one is a line too.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with("\n")) line.remove_suffix(1);
  return line;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  // A line no other line has; now and then one that opens with a run of marker characters.
  std::string fresh_line(const std::string& tag) {
    std::string line = tag + " " + std::to_string(counter_++);
    if (below(8) == 0) line = std::string(1 + below(9), "%+-<=>\\|"[below(8)]) + " " + line;
    return line;
  }

  // Each line kept, dropped, replaced, and new lines inserted, at `percent` per line.
  std::vector<std::string> edit(const std::vector<std::string>& lines, const std::string& tag,
                                unsigned percent) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (below(100) < percent / 2) out.push_back(fresh_line(tag));
      const unsigned roll = below(100);
      if (roll < percent / 2) continue;
      out.push_back(roll < percent ? fresh_line(tag) : line);
    }
    if (below(100) < percent) out.push_back(fresh_line(tag));
    return out;
  }

  std::string join(const std::vector<std::string>& lines, std::string_view line_end) {
    std::string text;
    for (const auto& l : lines) text += l + std::string(line_end);
    if (!text.empty() && below(6) == 0) text.resize(text.size() - line_end.size());  // no final line end
    return text;
  }

 private:
  std::mt19937 rng_;
  unsigned counter_ = 0;
};

struct Parsed {
  std::vector<std::string> outside;
  std::vector<std::string> inside;
};

// Reads a conflict text back: every block opens with "conflict i of N" (i counting from 1),
// holds side #1, then base and side for each further side, and closes with its "ends" line;
// no other line may look like a marker line.
::testing::AssertionResult parse(const std::string& text, std::size_t sides, Parsed& out) {
  const auto lines = split_lines(text);
  std::size_t marker = 0;
  std::string total;
  for (const auto& l : lines) {
    const auto body = without_line_end(l);
    const std::size_t run = body.find_first_not_of('<');
    if (run != 0 && run != std::string_view::npos && body.substr(run).starts_with(" conflict 1 of ")) {
      marker = run;
      total = std::string(body.substr(run + 15));
      break;
    }
  }
  const auto is_marker_line = [&](std::string_view body) {
    const std::string_view marker_chars = "<+->";
    const bool marker_char = !body.empty() && marker_chars.find(body[0]) != std::string_view::npos;
    return marker > 0 && marker_char && body.size() > marker && body[marker] == ' ' &&
           body.find_first_not_of(body[0]) == marker;
  };
  const auto marked = [&](char c, const std::string& label) { return std::string(marker, c) + " " + label; };

  std::size_t number = 0;
  for (std::size_t i = 0; i < lines.size();) {
    const auto body = without_line_end(lines[i]);
    if (!is_marker_line(body)) {
      out.outside.push_back(lines[i++]);
      continue;
    }
    const std::string info = "conflict " + std::to_string(++number) + " of " + total;
    if (body != marked('<', info)) return ::testing::AssertionFailure() << "line " << i << ": " << body;
    ++i;
    for (std::size_t term = 0; term < 2 * sides - 1; ++term) {
      const std::string label = term % 2 == 0 ? "side #" + std::to_string(term / 2 + 1)
                                : sides == 2  ? "base"
                                              : "base #" + std::to_string(term / 2 + 1);
      const char c = term % 2 == 0 ? '+' : '-';
      if (i == lines.size()) return ::testing::AssertionFailure() << "text ends inside block " << number;
      const auto head = without_line_end(lines[i]);
      if (head != marked(c, label) && head != marked(c, label + " (no terminating newline)"))
        return ::testing::AssertionFailure() << "line " << i << ": expected " << label << ", got " << head;
      for (++i; i < lines.size() && !is_marker_line(without_line_end(lines[i])); ++i)
        out.inside.push_back(lines[i]);
    }
    if (i == lines.size() || without_line_end(lines[i]) != marked('>', info + " ends"))
      return ::testing::AssertionFailure() << "block " << number << " does not close";
    if (!lines[i].ends_with("\n") && i + 1 != lines.size())
      return ::testing::AssertionFailure() << "a closing line without line end before the end of the text";
    ++i;
  }
  if (number > 0 && std::to_string(number) != total)
    return ::testing::AssertionFailure() << number << " blocks, labelled of " << total;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ConflictTextRandom, SharedLinesStayOutsideWellNestedBlocks) {
  std::size_t rounds_with_blocks = 0;
  for (unsigned seed = 1; seed <= 600; ++seed) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    const std::string line_end = gen.below(4) == 0 ? "\r\n" : "\n";
    const std::size_t sides = gen.below(3) == 0 ? 3 : 2;
    std::vector<std::string> root;
    for (unsigned i = 0, n = gen.below(60); i < n; ++i) root.push_back(gen.fresh_line("base"));

    // Terms in merge order: side, base, side, ...; further bases are light edits of the root.
    std::vector<std::string> terms;
    for (std::size_t t = 0; t < 2 * sides - 1; ++t) {
      const bool side = t % 2 == 0;
      const unsigned percent = side ? 10 + gen.below(30) : (t == 1 ? 0 : gen.below(10));
      terms.push_back(gen.join(gen.edit(root, "term" + std::to_string(t), percent), line_end));
    }
    std::vector<std::string_view> adds, removes;
    for (std::size_t t = 0; t < terms.size(); ++t) (t % 2 == 0 ? adds : removes).push_back(terms[t]);

    auto text = km::render_conflict(adds, removes);
    ASSERT_TRUE(text);
    const std::string rendered(text->view());
    Parsed parsed;
    ASSERT_TRUE(parse(rendered, sides, parsed)) << rendered;
    if (!parsed.inside.empty()) ++rounds_with_blocks;

    // Every line is unique within its term, so "shared" is plain set membership.
    std::vector<std::set<std::string>> line_sets;
    for (const auto& t : terms) {
      const auto lines = split_lines(t);
      line_sets.emplace_back(lines.begin(), lines.end());
    }
    auto shared = [&](const std::string& line) {
      auto holds = [&](const std::set<std::string>& s) { return s.count(line) > 0; };
      return std::all_of(line_sets.begin(), line_sets.end(), holds);
    };
    std::vector<std::string> expected, outside_shared;
    for (const auto& line : split_lines(terms[0]))
      if (shared(line)) expected.push_back(line);
    for (const auto& line : parsed.outside)
      if (shared(line)) outside_shared.push_back(line);
    EXPECT_EQ(outside_shared, expected) << rendered;
    for (const auto& line : parsed.inside)
      EXPECT_FALSE(shared(line)) << "shared line inside a block: " << line;
  }
  EXPECT_GT(rounds_with_blocks, 100u);  // the rounds exercise conflicts, not only clean merges
}
