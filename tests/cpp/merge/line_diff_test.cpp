// Line pairing of a diff: a valid common subsequence that is as long as any, on sequences
// full of repeated lines (where a faulty middle-snake search goes wrong first).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "platform/merge/line_diff.hpp"

namespace km = kivo::platform::merge;
using Ids = std::vector<km::LineId>;

namespace {

std::size_t lcs_length(const Ids& a, const Ids& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The number of pairs, after checking that they form a common subsequence.
std::size_t checked_pairs(const Ids& a, const Ids& b, const std::vector<std::ptrdiff_t>& match) {
  EXPECT_EQ(match.size(), a.size());
  std::size_t pairs = 0;
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] == km::kUnmatched) continue;
    EXPECT_GT(match[i], last) << "pairs cross at " << i;
    EXPECT_LT(match[i], static_cast<std::ptrdiff_t>(b.size()));
    if (match[i] <= last || match[i] >= static_cast<std::ptrdiff_t>(b.size())) return pairs;
    EXPECT_EQ(a[i], b[static_cast<std::size_t>(match[i])]) << "unequal lines paired at " << i;
    last = match[i];
    ++pairs;
  }
  return pairs;
}

}  // namespace

TEST(LineDiff, SmallShapes) {
  struct Case {
    const char* name;
    Ids a, b;
    std::size_t pairs;
  };
  const Case cases[] = {
      {"both empty", {}, {}, 0},
      {"one empty", {1, 2}, {}, 0},
      {"identical", {1, 2, 3}, {1, 2, 3}, 3},
      {"nothing shared", {1, 2, 3}, {4, 5}, 0},
      {"insertion in the middle", {1, 2, 3}, {1, 9, 2, 3}, 3},
      {"swapped halves", {1, 2, 3, 4}, {3, 4, 1, 2}, 2},
      {"reversed", {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, 1},
      {"only repeats", {7, 7, 7}, {7, 7}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked_pairs(c.a, c.b, km::match_lines(c.a, c.b)), c.pairs);
  }
}

TEST(LineDiff, RandomSequencesGetALongestCommonSubsequence) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    const km::LineId alphabet = 1 + rng() % 6;
    auto make = [&] {
      Ids s(rng() % 40);
      for (auto& id : s) id = rng() % alphabet;
      return s;
    };
    Ids a = make();
    // Half the rounds diff a sequence against an edit of itself, as real versions are.
    Ids b = make();
    if (round % 2) {
      b = a;
      for (int e = rng() % 6; e > 0 && !b.empty(); --e) {
        const auto at = b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size());
        if (rng() % 2) b.erase(at);
        else b.insert(at, rng() % (alphabet + 2));
      }
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(checked_pairs(a, b, km::match_lines(a, b)), lcs_length(a, b));
  }
}

// Unrelated texts of a few repeated lines make the search give up on the longest pairing
// between shared lines far apart; what it settles for must still be a valid pairing, and
// not much shorter.
TEST(LineDiff, CostlySearchesStillPairValidly) {
  std::mt19937 rng(99);
  for (km::LineId alphabet : {2u, 16u}) {
    SCOPED_TRACE(alphabet);
    Ids a(6000), b(6000);
    for (auto& id : a) id = rng() % alphabet;
    for (auto& id : b) id = rng() % alphabet;
    const std::size_t pairs = checked_pairs(a, b, km::match_lines(a, b));
    EXPECT_GE(pairs * 10, lcs_length(a, b) * 9);
  }
}
