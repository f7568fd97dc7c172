// Random patterns and subjects through the regular-expression matchers: no pattern may crash
// or outlive the deadline it is given, and the two matchers must agree wherever both apply.
// The seed is fixed, so a failure names a case that can be replayed.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "shell/textproc/backtrack.hpp"
#include "shell/textproc/nfa.hpp"
#include "shell/textproc/regex.hpp"
#include "shell/textproc/regex_program.hpp"

namespace kivo::shell::textproc {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces that exercise every part of the syntax, valid or not.
const char* const kPieces[] = {"a", "b", "ab", ".", "*", "+", "?", "{2}", "{1,3}", "{,2}", "(", ")",
                               "|", "[ab]", "[^a]", "[a-c]", "[[:alpha:]]", "^", "$", "\\1", "\\2",
                               "\\(", "\\)", "\\|", "\\{2\\}", "\\b", "\\w", "\\W", "\xC3\xA9",
                               "[\xC3\xA9x]", "\xE2\x82\xAC", "x", "\\", "[", "]", "(?:", "(?=a)",
                               "\\d", "a**", "(a*)*", "(a|ab)(c|bcd)"};
const char* const kSubjectPieces[] = {"a", "b", "ab", "aab", "c", "d", "x", " ", "\xC3\xA9", "\xE2\x82\xAC",
                                      "\xFF", "\xC3", "_", "1"};

std::string random_pattern(std::mt19937& rng) {
  std::string p;
  int n = static_cast<int>(rng() % 8) + 1;
  for (int k = 0; k < n; ++k) p += kPieces[rng() % std::size(kPieces)];
  return p;
}

std::string random_subject(std::mt19937& rng) {
  std::string s;
  int n = static_cast<int>(rng() % 24);
  for (int k = 0; k < n; ++k) s += kSubjectPieces[rng() % std::size(kSubjectPieces)];
  return s;
}

// A check that says stop once `budget` has passed since it was made.
StopCheck deadline_after(std::chrono::milliseconds budget) {
  auto until = Clock::now() + budget;
  return StopCheck([until] { return Clock::now() > until; });
}

TEST(RegexRandom, NoPatternCrashesOrRunsPastItsDeadline) {
  std::mt19937 rng(20261213);
  const RegexSyntax syntaxes[] = {RegexSyntax::Basic, RegexSyntax::Extended, RegexSyntax::Perl};
  int compiled = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = random_pattern(rng);
    std::string subject = random_subject(rng);
    RegexSyntax syntax = syntaxes[i % 3];
    std::string error;
    auto p = Pattern::compile(pattern, syntax, (i & 4) != 0, error);
    if (!p) {
      EXPECT_FALSE(error.empty()) << pattern;
      continue;
    }
    ++compiled;
    auto stop = deadline_after(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    Match m;
    for (size_t from = 0; from <= subject.size() && !stop.stopped(); ++from) {
      if (!p->search(subject, from, m, true, &stop)) break;
      ASSERT_LE(m.begin, m.end) << pattern;
      ASSERT_LE(m.end, subject.size()) << pattern;
      ASSERT_GE(m.begin, from) << pattern;
    }
    // Generous for a loaded machine: the point is "ends soon after the deadline".
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << pattern << " on " << subject;
  }
  EXPECT_GT(compiled, 1000);
}

TEST(RegexRandom, PikeVmAndBacktrackerFindTheSameMatch) {
  std::mt19937 rng(7);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = random_pattern(rng);
    std::string error;
    auto ecma = posix_to_ecmascript(pattern, (i & 1) != 0, error);
    if (!ecma) continue;
    auto prog = compile_program(*ecma, (i & 2) != 0, error);
    if (!prog || prog->has_backrefs()) continue;
    auto shared = std::make_shared<const Program>(std::move(*prog));
    Nfa nfa(shared);
    Backtracker bt(shared);
    for (int s = 0; s < 4; ++s) {
      std::string subject = random_subject(rng);
      StopCheck a, b;
      size_t b1 = 0, e1 = 0, b2 = 0, e2 = 0;
      bool m1 = nfa.search(subject, 0, b1, e1, nullptr, a);
      bool m2 = bt.search(subject, 0, b2, e2, nullptr, b);
      ASSERT_EQ(m1, m2) << pattern << " on " << subject;
      if (m1) {
        EXPECT_EQ(b1, b2) << pattern << " on " << subject;
        EXPECT_EQ(e1, e2) << pattern << " on " << subject;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace kivo::shell::textproc
