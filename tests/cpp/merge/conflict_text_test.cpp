// Conflict texts byte for byte: the two-sided and no-newline layouts, marker lengths, line
// endings, several sides, numbering, the cases that merge without markers, and the shapes
// that cannot be rendered.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/merge/conflict_text.hpp"

namespace km = kivo::platform::merge;

namespace {

// One conflict's terms in merge order: `adds` are the sides, `removes` the bases between them; a
// renderable shape has exactly one more add than removes.
struct Sides {
  std::vector<std::string_view> adds;
  std::vector<std::string_view> removes;
};

// On a shape error this records a non-fatal failure with the error's text and returns an empty
// string, so the caller's comparison fails too while the remaining cases still run.
std::string render(const Sides& s) {
  auto text = km::render_conflict(s.adds, s.removes);
  if (!text) {
    ADD_FAILURE() << text.error().to_string();
    return {};
  }
  return std::string(text->view());
}

// `expected` is the whole rendered text byte for byte, markers and line ends included.
struct Case {
  const char* name;
  Sides sides;
  std::string expected;
};

// SCOPED_TRACE tags any failure with the case name, since every case runs inside one test.
void expect_renderings(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.sides), c.expected);
  }
}

}  // namespace

// With no marker-like line in any term, markers are seven characters long. Lines shared by every
// term stay outside the block, and only the differing run goes inside. When a term in a block
// lacks its final line end, its header says so, and each term gets one line end added inside the
// block. The closing marker then goes without one, so the text still ends unterminated; see "one
// byte each".
TEST(ConflictText, ConflictBlocks) {
  expect_renderings({
      {"one changed line on both sides",
       {{"a\nB1\nc\n", "a\nB2\nc\n"}, {"a\nb\nc\n"}},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "B1\n"
       "------- base\n"
       "b\n"
       "+++++++ side #2\n"
       "B2\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\n"},
      {"one byte each, no line ends",
       {{"x", "z"}, {"y"}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1 (no terminating newline)\n"
       "x\n"
       "------- base (no terminating newline)\n"
       "y\n"
       "+++++++ side #2 (no terminating newline)\n"
       "z\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"a side without a final line end over an empty base",
       {{"x", "y\n"}, {""}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1 (no terminating newline)\n"
       "x\n"
       "------- base\n"
       "\n"
       "+++++++ side #2\n"
       "y\n"
       "\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"a last line without line end shared by all stays after the block",
       {{"b\nx", "c\nx"}, {"a\nx"}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "b\n"
       "------- base\n"
       "a\n"
       "+++++++ side #2\n"
       "c\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "x"},
      {"adjacent changes form one conflict",
       {{"a\nB\nc\nd\n", "a\nb\nC\nd\n"}, {"a\nb\nc\nd\n"}},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "B\nc\n"
       "------- base\n"
       "b\nc\n"
       "+++++++ side #2\n"
       "b\nC\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "d\n"},
      {"a removed line against a changed one leaves an empty side",
       {{"a\nc\n", "a\nB\nc\n"}, {"a\nb\nc\n"}},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n"
       "------- base\n"
       "b\n"
       "+++++++ side #2\n"
       "B\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\n"},
      {"two conflicts numbered, the merged region between them not counted",
       {{"a\nB1\nc\nD1\ne\nF1\ng\n", "a\nB2\nc\nd\ne\nF2\ng\n"}, {"a\nb\nc\nd\ne\nf\ng\n"}},
       "a\n"
       "<<<<<<< conflict 1 of 2\n"
       "+++++++ side #1\nB1\n"
       "------- base\nb\n"
       "+++++++ side #2\nB2\n"
       ">>>>>>> conflict 1 of 2 ends\n"
       "c\nD1\ne\n"
       "<<<<<<< conflict 2 of 2\n"
       "+++++++ side #1\nF1\n"
       "------- base\nf\n"
       "+++++++ side #2\nF2\n"
       ">>>>>>> conflict 2 of 2 ends\n"
       "g\n"},
      {"three sides label their bases by number",
       {{"a\nX\nc\n", "a\nY\nc\n", "a\nZ\nc\n"}, {"a\nb\nc\n", "a\nb2\nc\n"}},
       "a\n"
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\nX\n"
       "------- base #1\nb\n"
       "+++++++ side #2\nY\n"
       "------- base #2\nb2\n"
       "+++++++ side #3\nZ\n"
       ">>>>>>> conflict 1 of 1 ends\n"
       "c\n"},
      {"three sides, two of them agreeing, still conflict",
       {{"X\n", "X\n", "Z\n"}, {"b\n", "b\n"}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\nX\n"
       "------- base #1\nb\n"
       "+++++++ side #2\nX\n"
       "------- base #2\nb\n"
       "+++++++ side #3\nZ\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
  });
}

// These cases show the count rule: each add counts +1 and each remove −1. In "cancel out", b is
// added once and removed once, Z only removed, and X added twice. Only X is left, so X merges
// without a conflict.
TEST(ConflictText, MergesWithoutMarkers) {
  expect_renderings({
      {"equal sides", {{"x\ny\n", "x\ny\n"}, {"a\n"}}, "x\ny\n"},
      {"first side equal to the base", {{"a\nb\n", "a\nB\n"}, {"a\nb\n"}}, "a\nB\n"},
      {"second side equal to the base", {{"A\nb\n", "a\nb\n"}, {"a\nb\n"}}, "A\nb\n"},
      {"a side equal to the base, bytes that are no text",
       {{std::string_view("\0\x01", 2), "zz"}, {std::string_view("\0\x01", 2)}},
       "zz"},
      {"changes on separate lines",
       {{"a\nB\nc\nd\ne\n", "a\nb\nc\nD\ne\n"}, {"a\nb\nc\nd\ne\n"}},
       "a\nB\nc\nD\ne\n"},
      {"one side removes, the other changes elsewhere",
       {{"a\nc\nd\ne\n", "a\nb\nc\nd\nE\n"}, {"a\nb\nc\nd\ne\n"}},
       "a\nc\nd\nE\n"},
      {"the same change on both sides next to a one-sided one",
       {{"a\nB\nc\nD\ne\n", "a\nB\nc\nd\ne\n"}, {"a\nb\nc\nd\ne\n"}},
       "a\nB\nc\nD\ne\n"},
      {"one add and no remove", {{"only\n"}, {}}, "only\n"},
      {"three sides, two unchanged",
       {{"a\nX\nc\n", "a\nb\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n", "a\nb\nc\n"}},
       "a\nX\nc\n"},
      {"three sides, the change made twice outweighs its base",
       {{"a\nX\nc\n", "a\nX\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n", "a\nb\nc\n"}},
       "a\nX\nc\n"},
      {"three sides, a value whose adds and removes cancel out is left out",
       {{"a\nX\nc\n", "a\nX\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n", "a\nZ\nc\n"}},
       "a\nX\nc\n"},
      {"three sides, changes in separate places",
       {{"A\nb\nc\nd\ne\n", "a\nb\nC\nd\ne\n", "a\nb\nc\nd\nE\n"}, {"a\nb\nc\nd\ne\n", "a\nb\nc\nd\ne\n"}},
       "A\nb\nC\nd\nE\n"},
  });
}

// The marker length is counted over every line of every term, conflicting or not.
TEST(ConflictText, MarkerLengthFollowsMarkerLikeLines) {
  // `length` is the marker length expected once every term opens with `line`.
  struct Case {
    const char* name;
    std::string_view line;  // a line every term starts with
    std::size_t length;
  };
  // The cases show that a line-opening run of one marker character counts only before a space,
  // tab, CR, form feed or the end of the line. The length is then the larger of 7 and the run plus
  // 4. Worked numbers: "----" gives 4+4=8, "=======" gives 11, and "|||" gives 3+4=7, the minimum.
  const Case cases[] = {
      {"no such line", "plain\n", 7},
      {"three '|' give the minimum", "|||\n", 7},
      {"four '-'", "----\n", 8},
      {"seven '='", "=======\n", 11},
      {"eight '<' before a letter do not count", "<<<<<<<<x\n", 7},
      {"a run before a tab", "%%%%%\tx\n", 9},
      {"a run before a carriage return", ">>>>\rx\n", 8},
      {"a run before a form feed", "++++++\f\n", 10},
      {"a run before a vertical tab does not count", "++++++\v\n", 7},
      {"a run not at the start of the line does not count", "x ==========\n", 7},
      {"a run of mixed characters does not count", "-=-=-=-=-=\n", 7},
      {"'#' is no marker character", "##########\n", 7},
      {"backslashes", "\\\\\\\\\\ x\n", 9},
  };
  // Every term opens with the same line, so it merges outside the block yet still sets the marker
  // length. Only the second line conflicts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string side1 = std::string(c.line) + "B1\n", base = std::string(c.line) + "b\n",
                      side2 = std::string(c.line) + "B2\n";
    // Every marker is the run followed by one space, the same length for all four marker kinds.
    const auto marker = [&](char ch) { return std::string(c.length, ch) + " "; };
    const std::string expected = std::string(c.line) + marker('<') + "conflict 1 of 1\n" +  //
                                 marker('+') + "side #1\nB1\n" + marker('-') + "base\nb\n" +    //
                                 marker('+') + "side #2\nB2\n" + marker('>') + "conflict 1 of 1 ends\n";
    EXPECT_EQ(render({{side1, side2}, {base}}), expected);
  }
}

// The base's "====" has no line end, yet it ends the base's text, so it counts as a run of 4 and
// gives 8. The base also lacks its final line end, so "x\n" and "z\n" each get a second line end
// inside the block.
TEST(ConflictText, MarkerLengthCountsALastLineWithoutLineEnd) {
  // "====" ends the base's text, so it ends its line and counts.
  EXPECT_EQ(render({{"x\n", "z\n"}, {"===="}}),
            "<<<<<<<< conflict 1 of 1\n"
            "++++++++ side #1\nx\n\n"
            "-------- base (no terminating newline)\n====\n"
            "++++++++ side #2\nz\n\n"
            ">>>>>>>> conflict 1 of 1 ends");
}

// A term's first line end is its vote, and a term with none does not vote. In every case here the
// markers use CRLF only when each voting term votes CRLF. In "one term uses LF", "a\r\n" and "a\n"
// differ as lines, so "a" moves into the block.
TEST(ConflictText, LineEndingOfMarkers) {
  expect_renderings({
      {"every term uses CRLF",
       {{"a\r\nB1\r\nc\r\n", "a\r\nB2\r\nc\r\n"}, {"a\r\nb\r\nc\r\n"}},
       "a\r\n"
       "<<<<<<< conflict 1 of 1\r\n"
       "+++++++ side #1\r\nB1\r\n"
       "------- base\r\nb\r\n"
       "+++++++ side #2\r\nB2\r\n"
       ">>>>>>> conflict 1 of 1 ends\r\n"
       "c\r\n"},
      {"one term uses LF",
       {{"a\r\nB1\r\n", "a\r\nB2\r\n"}, {"a\nb\n"}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\na\r\nB1\r\n"
       "------- base\na\nb\n"
       "+++++++ side #2\na\r\nB2\r\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
      {"a term without any line end does not vote; added line ends are CRLF too",
       {{"x", "b\r\n"}, {"a\r\n"}},
       "<<<<<<< conflict 1 of 1\r\n"
       "+++++++ side #1 (no terminating newline)\r\nx\r\n"
       "------- base\r\na\r\n\r\n"
       "+++++++ side #2\r\nb\r\n\r\n"
       ">>>>>>> conflict 1 of 1 ends"},
      {"only the first line end of a term decides",
       {{"x\r\ny\n", "z\r\n"}, {"w\r\n"}},
       "<<<<<<< conflict 1 of 1\r\n"
       "+++++++ side #1\r\nx\r\ny\n"
       "------- base\r\nw\r\n"
       "+++++++ side #2\r\nz\r\n"
       ">>>>>>> conflict 1 of 1 ends\r\n"},
      {"a term opening with a bare line end uses LF",
       {{"\nx\r\n", "z\r\n"}, {"w\r\n"}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1\n\nx\r\n"
       "------- base\nw\r\n"
       "+++++++ side #2\nz\r\n"
       ">>>>>>> conflict 1 of 1 ends\n"},
      {"no term has a line end",
       {{"x", "z"}, {""}},
       "<<<<<<< conflict 1 of 1\n"
       "+++++++ side #1 (no terminating newline)\nx\n"
       "------- base\n\n"
       "+++++++ side #2 (no terminating newline)\nz\n"
       ">>>>>>> conflict 1 of 1 ends"},
  });
}

// Shapes are judged on counts alone, and the error carries both counts so the message can name
// them.
TEST(ConflictText, ShapesThatCannotBeRendered) {
  struct Case {
    std::size_t adds, removes;
  };
  // These cover zero adds, equal counts, and two more adds than removes.
  const Case cases[] = {{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 2}, {3, 1}};
  // Four identical texts are enough for the largest case, which has 3 adds, and prefixes of the
  // pool give each shape.
  const std::vector<std::string_view> pool(4, "x\n");
  for (const auto& c : cases) {
    EXPECT_FALSE(km::check_conflict_shape(c.adds, c.removes));
    // std::span::first takes the leading n texts, so the call gets exactly c.adds sides and
    // c.removes bases.
    auto text = km::render_conflict(std::span(pool).first(c.adds), std::span(pool).first(c.removes));
    ASSERT_FALSE(text) << c.adds << " adds, " << c.removes << " removes";
    EXPECT_EQ(text.error().adds, c.adds);
    EXPECT_EQ(text.error().removes, c.removes);
  }
  // Each accepted shape has adds = removes + 1: 1 and 0, 2 and 1, 5 and 4.
  for (std::size_t adds : {1, 2, 5}) EXPECT_TRUE(km::check_conflict_shape(adds, adds - 1)) << adds;
  // The message states both counts and the rule, here 3 adds and 1 removes.
  EXPECT_EQ((km::ConflictShapeError{3, 1}.to_string()),
            "cannot render conflict sides: 3 adds and 1 removes (one more add than removes is needed)");
}
