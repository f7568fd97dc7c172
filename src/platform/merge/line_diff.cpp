#include "platform/merge/line_diff.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace kivo::platform::merge {
namespace {

using Index = std::ptrdiff_t;

// Edit rounds one middle-snake search may take before it settles for the furthest point it
// reached. Versions of one file rarely differ by that much between two shared lines; texts that
// do (long runs of a few repeated lines) would otherwise cost time quadratic in their length.
constexpr Index kCostLimit = 1024;

// Myers' search over a[a0, a1) x b[b0, b1), recording pairs into `match` (indexed by the
// position in `a`, holding the position in `b`). Positions are those of the filtered
// sequences; the caller maps them back.
class MiddleSnakeLcs {
 public:
  MiddleSnakeLcs(std::span<const LineId> a, std::span<const LineId> b, std::vector<Index>& match)
      : a_(a), b_(b), match_(match) {
    // The largest search (the whole problem) needs 2 * ceil((N + M) / 2) + 2 slots per side.
    const std::size_t slots = a.size() + b.size() + 3;
    forward_.resize(slots);
    backward_.resize(slots);
  }

  void run(Index a0, Index a1, Index b0, Index b1) {
    for (;;) {
      while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) match_[a0++] = b0++;
      while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) match_[--a1] = --b1;
      if (a0 == a1 || b0 == b1) return;
      // With differing first and last lines, the edit distance is at least 2, so the split
      // point lies strictly inside the box and both halves are smaller problems.
      const auto split = middle_split(a0, a1, b0, b1);
      if (!split) return;  // no line in common
      run(a0, split->first, b0, split->second);
      // The second half in this frame: after a costly search the first half can be the
      // small one, and a long chain of such splits must not deepen the stack.
      a0 = split->first;
      b0 = split->second;
    }
  }

 private:
  struct Point {
    Index first;
    Index second;
  };

  // A point on an optimal edit path through the box, found where the forward and backward
  // searches meet (the end of the forward half), or nothing when the box has no common line.
  std::optional<Point> middle_split(Index a0, Index a1, Index b0, Index b1) {
    const Index n = a1 - a0;
    const Index m = b1 - b0;
    const Index max_d = (n + m + 1) / 2;
    const Index offset = max_d;
    const Index length = 2 * max_d + 2;
    Index* v1 = forward_.data();
    Index* v2 = backward_.data();
    std::fill(v1, v1 + length, Index{-1});
    std::fill(v2, v2 + length, Index{-1});
    v1[offset + 1] = 0;
    v2[offset + 1] = 0;
    const Index delta = n - m;
    // With an odd delta the paths meet while extending forward, else while extending back.
    const bool meet_forward = (delta % 2) != 0;
    Index k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    const LineId* a = a_.data() + a0;
    const LineId* b = b_.data() + b0;

    for (Index d = 0; d < max_d; ++d) {
      if (d > kCostLimit) return furthest_forward(v1 + offset, d - 1, k1_start, k1_end, a0, n, b0, m);
      for (Index k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const Index k1_offset = offset + k1;
        Index x1 = (k1 == -d || (k1 != d && v1[k1_offset - 1] < v1[k1_offset + 1])) ? v1[k1_offset + 1]
                                                                                      : v1[k1_offset - 1] + 1;
        Index y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
        v1[k1_offset] = x1;
        if (x1 > n) {
          k1_end += 2;  // ran off the right edge
        } else if (y1 > m) {
          k1_start += 2;  // ran off the bottom edge
        } else if (meet_forward) {
          const Index k2_offset = offset + delta - k1;
          if (k2_offset >= 0 && k2_offset < length && v2[k2_offset] != -1) {
            if (x1 >= n - v2[k2_offset]) return Point{a0 + x1, b0 + y1};
          }
        }
      }
      for (Index k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const Index k2_offset = offset + k2;
        Index x2 = (k2 == -d || (k2 != d && v2[k2_offset - 1] < v2[k2_offset + 1])) ? v2[k2_offset + 1]
                                                                                      : v2[k2_offset - 1] + 1;
        Index y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
        v2[k2_offset] = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!meet_forward) {
          const Index k1_offset = offset + delta - k2;
          if (k1_offset >= 0 && k1_offset < length && v1[k1_offset] != -1) {
            const Index x1 = v1[k1_offset];
            const Index y1 = offset + x1 - k1_offset;
            if (x1 >= n - x2) return Point{a0 + x1, b0 + y1};
          }
        }
      }
    }
    return std::nullopt;
  }

  // The forward point of the last search round that got furthest along, when the search costs
  // too much to finish: the halves are then aligned on their own, so the pairing may be shorter
  // than the longest, but the time stays bounded (about (N + M) * kCostLimit per box). `v`
  // points at diagonal 0.
  static std::optional<Point> furthest_forward(const Index* v, Index d, Index k_start, Index k_end, Index a0,
                                               Index n, Index b0, Index m) {
    std::optional<Point> best;
    Index best_progress = 0;
    for (Index k = -d + k_start; k <= d - k_end; k += 2) {
      const Index x = v[k];
      const Index y = x - k;
      if (x < 0 || x > n || y < 0 || y > m || (x == n && y == m)) continue;
      if (x + y > best_progress) {
        best_progress = x + y;
        best = Point{a0 + x, b0 + y};
      }
    }
    return best;
  }

  std::span<const LineId> a_;
  std::span<const LineId> b_;
  std::vector<Index>& match_;
  std::vector<Index> forward_;
  std::vector<Index> backward_;
};

// The ids of `from` that also occur in `other`, with their original positions.
void keep_shared(std::span<const LineId> from, const std::vector<bool>& in_other, std::vector<LineId>& ids,
                 std::vector<Index>& positions) {
  ids.reserve(from.size());
  positions.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (in_other[from[i]]) {
      ids.push_back(from[i]);
      positions.push_back(static_cast<Index>(i));
    }
  }
}

}  // namespace

std::vector<std::ptrdiff_t> match_lines(std::span<const LineId> a, std::span<const LineId> b) {
  std::vector<Index> result(a.size(), kUnmatched);
  if (a.empty() || b.empty()) return result;

  // A line that the other sequence lacks can never pair; leaving such lines out keeps the
  // search small when the sequences share little.
  LineId max_id = 0;
  for (LineId id : a) max_id = std::max(max_id, id);
  for (LineId id : b) max_id = std::max(max_id, id);
  std::vector<bool> in_a(std::size_t{max_id} + 1), in_b(std::size_t{max_id} + 1);
  for (LineId id : a) in_a[id] = true;
  for (LineId id : b) in_b[id] = true;
  std::vector<LineId> fa, fb;
  std::vector<Index> pa, pb;
  keep_shared(a, in_b, fa, pa);
  keep_shared(b, in_a, fb, pb);
  if (fa.empty()) return result;

  std::vector<Index> match(fa.size(), kUnmatched);
  MiddleSnakeLcs lcs(fa, fb, match);
  lcs.run(0, static_cast<Index>(fa.size()), 0, static_cast<Index>(fb.size()));
  for (std::size_t i = 0; i < fa.size(); ++i)
    if (match[i] != kUnmatched)
      result[static_cast<std::size_t>(pa[i])] = pb[static_cast<std::size_t>(match[i])];
  return result;
}

}  // namespace kivo::platform::merge
