// Longest common subsequence of two sequences of line ids: the pairing of lines that a line
// diff keeps unchanged.
//
// Lines are compared as small integers (the caller interns each distinct line once), so one
// comparison is one integer compare. The matching is a true longest one (Myers' O(ND)
// algorithm in its linear-space, divide-at-the-middle-snake form), after the cheap steps that
// do not change the answer: equal heads and tails are paired directly, and lines that occur in
// only one of the two sequences are set aside before the search.
//
// Stateless and thread-safe; calls only the standard library. Used by the multi-way merge
// (alignment.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::platform::merge {

using LineId = std::uint32_t;

// Marks a line of `a` that pairs with no line of `b`.
inline constexpr std::ptrdiff_t kUnmatched = -1;

// For each index i of `a`, the index of `b` its line is paired with, or kUnmatched. The pairs
// are strictly increasing in both indices, pair equal ids only, and are as many as any common
// subsequence of the two can have.
std::vector<std::ptrdiff_t> match_lines(std::span<const LineId> a, std::span<const LineId> b);

}  // namespace kivo::platform::merge
