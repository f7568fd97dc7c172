// Bounded random inputs for the rule parser and the matcher: arbitrary bytes never crash
// either, and a few properties hold for every generated case. A fixed seed keeps it
// deterministic; it runs in a few milliseconds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/gitignore/gitignore.hpp"

namespace {

using kivo::platform::GitignoreBuilder;
using kivo::platform::GitignorePattern;
using kivo::platform::IgnoreMatch;
using kivo::platform::split_rule_lines;

class RandomText {
 public:
  explicit RandomText(unsigned seed) : rng_(seed) {}

  // Mostly the bytes that mean something to the syntax, sometimes any byte at all.
  std::string pattern(std::size_t max_len) {
    static const std::string kBiased = "ab/*?[]!^-\\: #\t\r\n.";
    std::string out;
    std::size_t len = pick(max_len + 1);
    for (std::size_t i = 0; i < len; ++i) {
      out += pick(4) == 0 ? static_cast<char>(pick(256)) : kBiased[pick(kBiased.size())];
    }
    return out;
  }

  // A normalised relative path: non-empty components joined by single "/".
  std::string path() {
    static const std::string kBytes = "ab.[]*?!\\# -";
    std::string out;
    std::size_t components = 1 + pick(4);
    for (std::size_t c = 0; c < components; ++c) {
      if (c > 0) out += '/';
      std::size_t len = 1 + pick(4);
      for (std::size_t i = 0; i < len; ++i) out += kBytes[pick(kBytes.size())];
    }
    return out;
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(GitignoreRandom, ArbitraryRulesAndPathsNeverCrashAndAnswerTheSameTwice) {
  RandomText gen(20240601);
  for (int round = 0; round < 1500; ++round) {
    GitignoreBuilder builder("/kivo/");
    std::string text = gen.pattern(24) + "\n" + gen.pattern(24) + "\n" + gen.pattern(12);
    for (auto line : split_rule_lines(text)) {
      auto added = builder.add_line(line);
      if (!added) {
        EXPECT_FALSE(added.error().to_string().empty());
      }
    }
    auto g = builder.build();
    ASSERT_TRUE(g.has_value());
    for (int i = 0; i < 8; ++i) {
      std::string path = gen.path();
      bool is_dir = gen.pick(2) == 1;
      IgnoreMatch walked = g->matched_path_or_any_parents("/kivo/" + path, is_dir);
      EXPECT_EQ(walked, g->matched_path_or_any_parents(path, is_dir));
      // The walk only adds decisions for paths that the rules leave open by themselves.
      IgnoreMatch own = g->matched(path, is_dir);
      if (own != IgnoreMatch::None) {
        EXPECT_EQ(walked, own);
      }
    }
  }
}

// A rule set passes over the rules whose fixed first or last byte a path lacks: the decision is
// still the last matching rule's, rule by rule, for anchored rules (tried on the whole path) and
// the others (tried on its last component) alike.
TEST(GitignoreRandom, TheSetDecidesAsItsLastMatchingRule) {
  RandomText gen(20251215);
  for (int round = 0; round < 1500; ++round) {
    GitignoreBuilder builder("/kivo/");
    std::vector<GitignorePattern> rules;
    for (int r = 0; r < 6; ++r) {
      // Some rules are anchored by a "/" inside, some are not; most fix a first or last byte.
      std::string line = gen.pattern(8);
      if (gen.pick(3) == 0) line = gen.path().substr(0, 3) + "/" + line;
      auto parsed = GitignorePattern::parse(line);
      if (!parsed || !parsed->has_value()) continue;
      ASSERT_TRUE(builder.add_line(line).has_value()) << line;
      rules.push_back(std::move(**parsed));
    }
    auto g = builder.build();
    ASSERT_TRUE(g.has_value());
    for (int i = 0; i < 8; ++i) {
      const std::string path = gen.path();
      const bool is_dir = gen.pick(2) == 1;
      IgnoreMatch expected = IgnoreMatch::None;
      for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (it->matches(path, is_dir)) {
          expected = it->negated() ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
          break;
        }
      }
      EXPECT_EQ(g->matched("/kivo/" + path, is_dir), expected) << path;
    }
  }
}

TEST(GitignoreRandom, AFullyEscapedNameMatchesExactlyThatName) {
  RandomText gen(7);
  for (int round = 0; round < 1500; ++round) {
    std::string name = gen.path();
    name = name.substr(0, name.find('/'));
    std::string rule;
    for (char c : name) {
      rule += '\\';
      rule += c;
    }
    GitignoreBuilder builder("/kivo/");
    ASSERT_TRUE(builder.add_line(rule).has_value()) << rule;
    auto g = builder.build();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->matched("/kivo/" + name, false), IgnoreMatch::Ignore) << rule;
    EXPECT_EQ(g->matched("/kivo/sub/" + name, false), IgnoreMatch::Ignore) << rule;
    EXPECT_EQ(g->matched("/kivo/" + name + "x", false), IgnoreMatch::None) << rule;
  }
}

}  // namespace
