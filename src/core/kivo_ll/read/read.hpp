// What read.cpp shares with the other read operations (attr.cpp, lookup.cpp, readdir.cpp): the write
// buffer's say on a file's size, the size correction of conflicted files, cutting a byte range, and
// loading a listed directory's rule files.
//
// Not part of the engine's interface. Thread-safe; each helper takes at most one table lock for
// one step and calls out to nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/kivo_ll/kivo_ll.hpp"

namespace kivo::core::ll {

struct TreeIndex;

// Whether the write buffer holds an entry for the inode (false before the buffer exists).
bool has_buffered_writes(const KivoLL& engine, InodeNo addr);

enum class ConflictSize {
  kSet,   // the entry now has the conflict text's length
  kGone,  // the entry is no longer in the table
  kKept,  // left alone: its size changed meanwhile, or it has buffered writes now
};

// Stores a conflicted file's text length as its size: only while its size is still `expected`
// (when given), and never once the file has buffered writes (their size is the file's).
ConflictSize set_conflict_size(KivoLL& engine, InodeNo addr, std::optional<std::uint64_t> expected,
                               std::uint64_t length);

// Loads the rule files (.gitignore, .kivoignore) that a stored directory's listing names into the
// repository's ignore rules, once per directory: only their entries matter to the probe. A rule
// file that cannot be read fails it (nothing in the directory is decided without its rules).
Task<LlResult<void>> probe_rule_files(KivoLL& engine, const RepoLocation& where, const TreeIndex& index);

// Bytes [min(offset, L), min(offset + size, L)) of `content` (L its length).
std::string cut_range(std::string_view content, std::uint64_t offset, std::uint64_t size);

}  // namespace kivo::core::ll
