// The gitignore matcher: git's documented pattern semantics (the table in
// fixtures/gitignore_cases.json, checked against `git check-ignore` by
// fixtures/verify_with_git.py), rooting, rule counts, rejected lines and rules files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gitignore/gitignore.hpp"

namespace {

using kivo::platform::Gitignore;
using kivo::platform::GitignoreBuilder;
using kivo::platform::GitignoreError;
using kivo::platform::IgnoreMatch;
using kivo::platform::split_rule_lines;

// Maps a match to the same words the fixture's expected column uses, so results compare as
// strings; "?" covers a value outside the three enumerators.
const char* name_of(IgnoreMatch m) {
  switch (m) {
    case IgnoreMatch::None:
      return "none";
    case IgnoreMatch::Ignore:
      return "ignore";
    case IgnoreMatch::Whitelist:
      return "whitelist";
  }
  return "?";
}

// The table is read from the source tree under KIVO_SOURCE_DIR; if the file cannot be opened, the
// EXPECT fails and the parse of the empty stream then throws.
nlohmann::json load_cases() {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/tests/cpp/ignore/fixtures/gitignore_cases.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

// Meant for rule lists that are all valid: each rejected line and a failed build are reported as
// test failures.
Gitignore build(const std::string& root, const std::vector<std::string>& lines) {
  GitignoreBuilder builder(root);
  for (const auto& line : lines) EXPECT_TRUE(builder.add_line(line).has_value()) << line;
  auto built = builder.build();
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Each case is run twice, once rooted at /kivo/ with every path prefixed by it and once with an
// empty root on the bare relative path, and both must give the fixture's answer; a check is [path,
// "dir" or anything else for a file, expected].
TEST(GitignoreMatcher, FollowsGitsPatternSemanticsTable) {
  auto data = load_cases();
  ASSERT_FALSE(data["cases"].empty());
  for (const auto& c : data["cases"]) {
    auto rules = c["rules"].get<std::vector<std::string>>();
    Gitignore rooted = build("/kivo/", rules);
    Gitignore relative = build("", rules);
    for (const auto& check : c["checks"]) {
      auto path = check[0].get<std::string>();
      bool is_dir = check[1].get<std::string>() == "dir";
      auto expected = check[2].get<std::string>();
      SCOPED_TRACE(c["rules"].dump() + " " + path + (is_dir ? " (dir)" : " (file)"));
      EXPECT_EQ(name_of(rooted.matched_path_or_any_parents("/kivo/" + path, is_dir)), expected);
      EXPECT_EQ(name_of(relative.matched_path_or_any_parents(path, is_dir)), expected);
    }
  }
}

// Each rejected line must fail add_line with the line quoted back verbatim and a non-empty
// message, and the builder must still build with no rules, so the fixture's listed paths match
// nothing.
TEST(GitignoreMatcher, RejectsMalformedLinesAndKeepsNoRule) {
  auto data = load_cases();
  for (const auto& r : data["rejected"]) {
    auto line = r["line"].get<std::string>();
    GitignoreBuilder builder("/kivo/");
    auto added = builder.add_line(line);
    ASSERT_FALSE(added.has_value()) << line;
    EXPECT_EQ(added.error().line, line);
    EXPECT_FALSE(added.error().to_string().empty());
    auto built = builder.build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->num_ignores() + built->num_whitelists(), 0u);
    for (const auto& check : r["checks"]) {
      EXPECT_EQ(built->matched_path_or_any_parents("/kivo/" + check[0].get<std::string>(), false),
                IgnoreMatch::None);
    }
  }
}

// The messages quote the whole rule, and for an unknown class they also name the class without its
// brackets and colons.
TEST(GitignoreMatcher, ErrorTextsNameTheLineAndTheReason) {
  GitignoreBuilder builder("/");
  auto backslash = builder.add_line("foo\\");
  ASSERT_FALSE(backslash.has_value());
  EXPECT_EQ(backslash.error().kind, GitignoreError::Kind::TrailingBackslash);
  EXPECT_EQ(backslash.error().to_string(), "rule \"foo\\\" ends in an unescaped backslash");
  // The same builder is reused: one rejected line does not stop the ones after it from being
  // checked.
  auto klass = builder.add_line("x[[:nope:]]");
  ASSERT_FALSE(klass.has_value());
  EXPECT_EQ(klass.error().kind, GitignoreError::Kind::UnknownCharacterClass);
  EXPECT_EQ(klass.error().to_string(), "unknown character class \"nope\" in rule \"x[[:nope:]]\"");
  auto brace = builder.add_line("*.{c,h");
  ASSERT_FALSE(brace.has_value());
  EXPECT_EQ(brace.error().kind, GitignoreError::Kind::UnclosedBrace);
  EXPECT_EQ(brace.error().to_string(), "unclosed \"{\" in rule \"*.{c,h\"");
}

// Comments, empty lines and whitespace-only lines add nothing; the counts show a bare "!" adds no
// second whitelist, "\#x" is a pattern rather than a comment, and num_rules is the 3 ignores plus
// the 1 whitelist.
TEST(GitignoreMatcher, CountsIgnoreAndWhitelistRulesButNotBlanksOrComments) {
  Gitignore g = build("/kivo/", {"# comment", "", "   ", "*.o", "!keep.o", "build/", "!", "/", "\\#x"});
  EXPECT_EQ(g.num_ignores(), 3u);
  EXPECT_EQ(g.num_whitelists(), 1u);
  EXPECT_EQ(g.num_rules(), 4u);
  EXPECT_FALSE(g.empty());
  // "#" alone is a comment and "" is blank, so this matcher holds no rules.
  EXPECT_TRUE(build("/kivo/", {"#", ""}).empty());
}

// With the root at /kivo/a/, "/build" matches only a/build directly under it, while "*.log"
// matches at any depth.
TEST(GitignoreMatcher, PathsAreTakenRelativeToTheRoot) {
  Gitignore sub = build("/kivo/a/", {"/build", "*.log"});
  EXPECT_EQ(sub.matched_path_or_any_parents("/kivo/a/build", true), IgnoreMatch::Ignore);
  EXPECT_EQ(sub.matched_path_or_any_parents("/kivo/a/src/build", true), IgnoreMatch::None);
  EXPECT_EQ(sub.matched_path_or_any_parents("/kivo/a/src/x.log", false), IgnoreMatch::Ignore);
  // Outside the root the rules say nothing, even for names they would match.
  EXPECT_EQ(sub.matched_path_or_any_parents("/kivo/b/x.log", false), IgnoreMatch::None);
  EXPECT_EQ(sub.matched_path_or_any_parents("/kivo/x.log", false), IgnoreMatch::None);
  // The root directory itself is not decided by its own rules.
  EXPECT_EQ(sub.matched_path_or_any_parents("/kivo/a/", true), IgnoreMatch::None);

  // A root without a trailing "/" is a whole component, not a byte prefix.
  Gitignore bare = build("/kivo", {"*.log"});
  // A root given as "/kivo" matches /kivo/x.log but not /kivox/x.log.
  EXPECT_EQ(bare.matched("/kivo/x.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(bare.matched("/kivox/x.log", false), IgnoreMatch::None);
}

// "foo/" matches only a directory named foo; matched() tests the path alone, so the file foo/x is
// None, while the walk up to its parents finds foo and ignores it.
TEST(GitignoreMatcher, SingleLevelQueryDoesNotLookAtParents) {
  Gitignore g = build("/kivo/", {"foo/"});
  EXPECT_EQ(g.matched("/kivo/foo/x", false), IgnoreMatch::None);
  EXPECT_EQ(g.matched("/kivo/foo", true), IgnoreMatch::Ignore);
  EXPECT_EQ(g.matched_path_or_any_parents("/kivo/foo/x", false), IgnoreMatch::Ignore);
}

TEST(GitignoreMatcher, NearestDecisionWinsWhenWalkingUp) {
  // The path's own rule decides before any parent; a parent's whitelist decides before a
  // grandparent's ignore.
  Gitignore g = build("/", {"out/", "!out/keep/", "*.tmp"});
  // x.tmp's own "*.tmp" rule ignores it even inside the whitelisted out/keep/; x.txt has no rule
  // of its own, so out/keep's whitelist decides; under out/other the nearest decision is the
  // ignore of out/.
  EXPECT_EQ(g.matched_path_or_any_parents("out/keep/x.tmp", false), IgnoreMatch::Ignore);
  EXPECT_EQ(g.matched_path_or_any_parents("out/keep/x.txt", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(g.matched_path_or_any_parents("out/other/x.txt", false), IgnoreMatch::Ignore);
}

TEST(GitignoreMatcher, LongPathsAndPatternsMatchWithoutBlowingUp) {
  // Many stars against a long non-matching name: linear work, not exponential backtracking.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  std::string name(5000, 'a');
  Gitignore g = build("/", {pattern, "deep/**/end"});
  // Without a trailing b nothing matches, and the result must come back quickly despite the 40
  // stars.
  EXPECT_EQ(g.matched(name, false), IgnoreMatch::None);
  EXPECT_EQ(g.matched(name + "b", false), IgnoreMatch::Ignore);
  std::string deep = "deep";
  // 500 nested levels between deep and end, all of them spanned by the single "**".
  for (int i = 0; i < 500; ++i) deep += "/d";
  EXPECT_EQ(g.matched(deep + "/end", false), IgnoreMatch::Ignore);
}

// Only a carriage return right before a newline is dropped: a lone trailing "\r" stays, "\r\r\n"
// keeps one, a final newline adds no empty last line, and "\n" alone gives a single empty line.
TEST(SplitRuleLines, SplitsAtNewlinesAndDropsTheCarriageReturnBeforeThem) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a\r"}},
      {"a\n\n\nb\n", {"a", "", "", "b"}},
      {"a\r\r\n", {"a\r"}},
  };
  // The results are copied into owned strings for comparison, and the input is printed
  // JSON-escaped so that carriage returns show in a failure message.
  for (const auto& c : cases) {
    auto got = split_rule_lines(c.text);
    std::vector<std::string> owned(got.begin(), got.end());
    EXPECT_EQ(owned, c.lines) << nlohmann::json(c.text).dump();
  }
}

// The directory name joins the pid and the test name, so concurrent test processes and different
// tests never share one; TearDown removes it with its contents.
class GitignoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-gitignore-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // Binary mode writes "\r\n" byte for byte, so the line splitting is tested on exactly the
    // given text.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

// add_file keeps going past rejected lines: "*.log" and "!keep.log" are still added, the CRLF is
// dropped from the first line, and of the two bad lines only the first, "bad\", is reported.
TEST_F(GitignoreFile, AddsEveryLineAndReportsTheFirstRejectedOne) {
  GitignoreBuilder builder("/kivo/");
  auto added = builder.add_file(write("rules", "*.log\r\nbad\\\n!keep.log\nx[[:nope:]]\n"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().line, "bad\\");
  auto g = builder.build();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->num_ignores(), 1u);
  EXPECT_EQ(g->num_whitelists(), 1u);
  EXPECT_EQ(g->matched("/kivo/keep.log", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(g->matched("/kivo/x.log", false), IgnoreMatch::Ignore);
}

// A missing path and a directory both fail with the Io kind, and neither adds any rule to the
// builder.
TEST_F(GitignoreFile, UnreadableFilesAddNothing) {
  GitignoreBuilder builder("/kivo/");
  auto missing = builder.add_file(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, GitignoreError::Kind::Io);
  auto directory = builder.add_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, GitignoreError::Kind::Io);
  EXPECT_TRUE(builder.build()->empty());
}

}  // namespace
