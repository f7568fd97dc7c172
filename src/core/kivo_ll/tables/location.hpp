// Where an inode lies: the one walk up an inode's parent chain to its repository root, which
// the repository-location operations (KivoLL::resolve_repo_location and friends) and the
// rewriting of ids after a commit (owed_ids.cpp) both use, and small path helpers beside it.
//
// The walk reads the inode table one record at a time (one shard lock per read, none held
// between reads) and visits at most MAX_PARENT_WALK_DEPTH inodes. The path helpers are pure
// functions over text. Thread-safe; the walk calls tracing, nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/ll_types.hpp"

namespace kivo::core::ll {

class KivoLL;

// One inode on an inode's way up: its number, its name in its parent, and that parent.
struct ChainLink {
  InodeNo addr;
  std::string name;
  InodeNo parent;
};

// An inode's parent chain up to its repository: the organisation, and the inodes from the
// repository root (first; its name is the repository's) down to the inode the walk began at
// (last).
struct ParentChain {
  std::string org;
  std::vector<ChainLink> links;
};

// Walks up from `addr` until a parent is an organisation. Fails with the fault "walk-up reached
// None parent on repo-interior inode" at the root or an organisation (they have no repository);
// with Stale (naming `addr`) when a record on the way, the inode's own included, is missing from
// the table (it left under the caller: a switch or a removal retired it, or nothing held it);
// and past MAX_PARENT_WALK_DEPTH inodes with the internal fault "parent chain exceeded
// MAX_PARENT_WALK_DEPTH for inode <addr>", after a debug event of that name (field `addr`) in
// the span `span_id`.
LlResult<ParentChain> walk_parent_chain(const KivoLL& engine, InodeNo addr, std::uint64_t span_id);

// The key of a repository in the engine's per-repository maps: org "/" repo.
std::string repo_key(std::string_view org, std::string_view repo);

// The repository-relative path of `name` inside the directory at `parent_path`: the name alone
// at the repository root (empty parent path), else parent "/" name.
std::string child_path(std::string_view parent_path, std::string_view name);
// The same, made in place: `path` (a directory's) becomes its child's.
void append_child_path(std::string& path, std::string_view name);

}  // namespace kivo::core::ll
