// Alignment of several versions of one text ("terms") into alternating regions: regions whose
// lines every term holds at that place, and regions where the terms differ.
//
// A line is a run of bytes up to and including "\n"; a last run without "\n" is a line too.
// Lines are compared byte for byte (so "a\n", "a\r\n" and a final "a" are three different
// lines). The first term is diffed against each other term (line_diff.hpp); a line of the
// first term that every one of those diffs keeps is shared by all terms, and the shared lines
// are the anchors between which the differing regions lie. No shared line is ever inside a
// differing region, and each shared line appears in exactly one agreeing region.
//
// A plain value; `align_terms` is stateless and thread-safe. Views point into the caller's
// terms, which must outlive the result. Calls only line_diff and the standard library.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::platform::merge {

class Alignment {
 public:
  struct Region {
    // An agreeing region: its lines, as they stand in the first term (the same bytes in every
    // term). Unused for a differing region.
    std::string_view common;
    // A differing region: the index of its first slice in the alignment's slice list.
    std::size_t first_slice = kAgreed;

    static constexpr std::size_t kAgreed = static_cast<std::size_t>(-1);
    bool differs() const { return first_slice != kAgreed; }
  };

  std::size_t term_count() const { return term_count_; }
  // Regions in text order; an agreeing region is never next to another agreeing one.
  const std::vector<Region>& regions() const { return regions_; }
  // A differing region's lines in each term, one view per term in term order (some may be
  // empty, never all of them).
  std::span<const std::string_view> slices(const Region& region) const {
    return {slices_.data() + region.first_slice, term_count_};
  }

 private:
  friend Alignment align_terms(std::span<const std::string_view> terms);
  std::size_t term_count_ = 0;
  std::vector<Region> regions_;
  std::vector<std::string_view> slices_;
};

// Aligns the terms. With one term, or terms that are all equal, the result is one agreeing
// region (none for empty terms).
Alignment align_terms(std::span<const std::string_view> terms);

}  // namespace kivo::platform::merge
