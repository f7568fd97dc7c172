// The text of a file in conflict: its sides merged line by line, every region that does not
// merge written out whole between conflict markers.
//
// Input: the added sides (n of them) and the removed sides (n - 1), as byte strings in the
// order the service lists them. The merge works on the "terms" add 0, remove 0, add 1, ...,
// remove n - 2, add n - 1. Steps:
//   - if the whole terms resolve (below), the text is the resolved term, unchanged;
//   - otherwise the terms are aligned (alignment.hpp); agreeing regions are written unchanged,
//     a differing region is written resolved when it resolves, else as a conflict block;
//   - resolution: one term gives itself; three terms a0, r0, a1 give a0 if a0 == a1, a1 if
//     a0 == r0, a0 if a1 == r0; five or more count each distinct value +1 per add and -1 per
//     remove, drop zero counts, and give the value left alone or the positive one of two.
// A conflict block ("<" label "conflict i of N", "+" "side #1", then "-" "base" / "base #k"
// and "+" "side #k+1" for each remove, ">" "conflict i of N ends") uses markers of
// max(7, L + 4) characters, L being the longest run of one marker character ("%+-<=>\|") that
// opens a line of any term and is followed by a blank or the end of the line. Marker lines end
// in "\r\n" when every term that has a "\n" has "\r" before its first one, else in "\n". A
// region holding a term that is non-empty and does not end in "\n" labels that term
// "(no terminating newline)", gives every term of the region one line ending more, and leaves
// the closing marker without its line ending.
//
// Stateless and thread-safe. Calls the alignment and the standard library; knows nothing of
// where the sides come from.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/bytes/byte_buffer.hpp"

namespace kivo::platform::merge {

// Sides that no conflict text can be written for: no add, or not exactly one add more than
// removes.
struct ConflictShapeError {
  std::size_t adds = 0;
  std::size_t removes = 0;

  // "cannot render conflict sides: 3 adds and 1 removes (one more add than removes is needed)"
  std::string to_string() const;
};

// Whether a conflict of `adds` added and `removes` removed sides can be rendered, so that a
// caller can refuse the sides before reading them.
Expected<void, ConflictShapeError> check_conflict_shape(std::size_t adds, std::size_t removes);

// The conflict text of the sides, in a buffer of exactly its size.
Expected<ByteBuffer, ConflictShapeError> render_conflict(std::span<const std::string_view> adds,
                                                         std::span<const std::string_view> removes);

}  // namespace kivo::platform::merge
