// Keeping the inode table in line with the service's trees: rewriting the object ids along a
// path after a commit (KivoLL::update_path_oids, paths.cpp), the rewrites a committed flush
// still owes, and dropping inodes that no longer stand for anything stored (after a revision
// switch, reset.cpp, or when a directory vanished from a new tree).
//
// The free functions take the engine by reference; the caller holds it for the call. They take
// no engine lock of their own beyond single table operations and the write buffer's key lock
// (levels 6 and 7 of docs/engine.md); they never call the service, and they send no
// invalidation (the caller does, with no lock held).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "client/ids.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_table.hpp"
#include "core/kivo_ll/ll_types.hpp"

namespace kivo::core::ll {

class KivoLL;

// Directories whose ancestors' ids a committed flush could not rewrite. The next rewrite of the
// repository (every mutation rewrites under the repository's write handle, from the newest
// root) rewrites these paths too.
struct PendingRewrite {
  std::vector<InodeNo> parents;
};

// Notes that the ids above the directory `parent` are owed a rewrite (a flush committed but could
// not rewrite them); the repository's next rewrite does it.
void owe_path_rewrite(KivoLL& engine, std::string_view org, std::string_view repo, InodeNo parent);

// For each record: forgets its name (a later lookup gets a fresh number), drops its write-buffer
// entry (content discarded, pin released), and removes it from the inode table when unheld
// (with its synthetic contents and conflict text) or marks it detached when held.
Task<void> forget_stale_inodes(KivoLL& engine, const std::vector<CollectedInode>& stale);

// Forgets every name below `tops` (through inodes already evicted, too) and drops the
// write-buffer entries of the numbers they held. The tops keep their own names.
Task<void> forget_names_below(KivoLL& engine, std::span<const InodeNo> tops);

}  // namespace kivo::core::ll
