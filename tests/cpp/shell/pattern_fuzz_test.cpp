// Random patterns and subjects, hostile ones included (deep nesting, unbalanced brackets and
// groups, stray backslashes, invalid UTF-8), through the pattern matcher, the ${...} pattern
// operators, [[ == ]] and [[ =~ ]]: nothing may crash and nothing may run past the deadline.
// The seed is fixed (26) unless --gtest_random_seed gives another, so that a longer run under
// AddressSanitizer can sweep many seeds: --gtest_random_seed=N --gtest_filter='PatternFuzz*'.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "harness.hpp"
#include "shell/textproc/ere_syntax.hpp"
#include "shell/expand/glob.hpp"

namespace kivo::shell {
namespace {

std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

class Gen {
 public:
  Gen() : rng_(26 + static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed())) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A glob pattern: atoms, extended groups nested up to `depth`, and broken pieces.
  std::string glob(int depth) {
    static const char* atoms[] = {"a", "b", "é", "*", "?", "[ab]", "[!a]", "[a-", "[]", "\\", "\\*", "(", ")", "|",
                                  "[[:alpha:]]", "[[:nope:]]", "\xff", "\xc3", "**", "+(", "!(", "@()"};
    std::string out;
    for (int k = pick(5); k >= 0; --k) {
      if (depth > 0 && pick(3) == 0) {
        out += "?*+@!"[pick(5)];
        out += '(';
        for (int alt = pick(3); alt >= 0; --alt) {
          out += glob(depth - 1);
          if (alt) out += '|';
        }
        if (pick(8)) out += ')';  // sometimes left open
      } else {
        out += atoms[pick(static_cast<int>(std::size(atoms)))];
      }
    }
    return out;
  }

  std::string subject(std::size_t max) {
    static const char* pieces[] = {"a", "b", "ab", "é", "\xff", "(", "|", "*"};
    std::string out;
    std::size_t n = static_cast<std::size_t>(pick(static_cast<int>(max) + 1));
    while (out.size() < n) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }

  std::string ere() {
    static const char* atoms[] = {"a", ".", "*", "+", "?", "|", "(", ")", "[a-c]", "[^a]", "[", "]", "{1,2}",
                                  "{", "}", "\\", "\\1", "^", "$", "[[:digit:]]", "[[=a=]]", "x{2,1}"};
    std::string out;
    for (int k = pick(8); k >= 0; --k) out += atoms[pick(static_cast<int>(std::size(atoms)))];
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Every operation of the matcher on random input, each with a deadline a few milliseconds away.
TEST(PatternFuzz, MatcherStaysWithinItsDeadline) {
  Gen g;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string pat = g.glob(g.pick(4));
    std::string text = g.subject(iter % 50 == 0 ? 4000 : 40);
    GlobOptions o;
    o.nocase = g.pick(4) == 0;
    o.bytes = g.pick(4) == 0;
    o.extglob = g.pick(8) != 0;
    GlobPattern p(pat, o);
    auto until = Deadline::Clock::now() + std::chrono::milliseconds(50);
    Deadline dl(until);
    std::size_t b = 0, e = 0;
    p.matches(text, dl);
    p.shortest_prefix(text, dl);
    p.longest_prefix(text, dl);
    p.shortest_suffix(text, dl);
    p.longest_suffix(text, dl);
    if (p.find(text, 0, b, e, dl)) {
      ASSERT_LE(b, e) << pat;
      ASSERT_LE(e, text.size()) << pat;
    }
    // a generous bound: the operations stop soon after the deadline even when it expired
    ASSERT_LT(Deadline::Clock::now() - until, std::chrono::seconds(2)) << pat << " ~ " << text;
  }
}

// The same through the interpreter: ${x#p} ${x%%p} ${x//p/r} ${x^^p}, case, [[ == ]] and
// [[ =~ ]] with random patterns; a run ends with its result, a regex error or the timeout.
TEST(PatternFuzz, ExpansionsEndWithAResultOrAnError) {
  Gen g;
  ExecutionLimits l;
  l.timeout = std::chrono::milliseconds(300);
  auto in = testing::make(nullptr, l);
  for (int iter = 0; iter < 300; ++iter) {
    std::string script = "shopt -s extglob; p=" + single_quoted(g.glob(3)) + "; x=" + single_quoted(g.subject(60)) +
                         "; r=" + single_quoted(g.ere()) +
                         "; echo \"${x#$p}|${x##$p}|${x%$p}|${x%%$p}|${x/$p/-}|${x//$p/-}|${x/#$p/-}|${x/%$p/-}|"
                         "${x^^$p}\"; [[ $x == $p ]]; case $x in $p) echo m;; esac; [[ $x =~ $r ]]; echo $?";
    auto t0 = std::chrono::steady_clock::now();
    auto r = testing::run(*in, script);
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << script;
    if (r.error) {
      ASSERT_TRUE(r.error->kind == ErrorKind::Regex || r.error->kind == ErrorKind::Limit)
          << script << ": " << r.error->to_string();
    }
  }
}

// The validity check of extended expressions agrees with itself on folded text and never
// recurses: long random expressions are judged in one pass.
TEST(PatternFuzz, RegexValidityCheckTakesAnyText) {
  Gen g;
  for (int iter = 0; iter < 2000; ++iter) {
    std::string ere;
    for (int k = iter % 100 == 0 ? 5000 : 3; k > 0; --k) ere += g.ere();
    std::string error;
    bool valid = textproc::ere_is_valid(ere, error);
    if (valid) {
      std::string folded = textproc::fold_repetitions(ere);
      std::string error2;
      EXPECT_TRUE(textproc::ere_is_valid(folded, error2)) << ere << " -> " << folded << ": " << error2;
    } else {
      EXPECT_FALSE(error.empty()) << ere;
    }
  }
}

}  // namespace
}  // namespace kivo::shell
