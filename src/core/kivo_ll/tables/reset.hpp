// Dropping what no longer stands for anything stored: the records and names below a repository
// after a revision switch (KivoLL::reset_repo_state, reset.cpp), and below a directory the
// service pruned from a new tree (owed_ids.cpp).
//
// The functions take the engine by reference; the caller holds it for the call. Each takes one
// table entry's lock at a time and the write buffer's key lock of one entry, never across a wait;
// they send no invalidation (their callers do, once everything is dropped). Names are forgotten
// through the namespace state, in the repository's order the caller proves (`order`: the turn
// of a switch, the write handle of a commit whose new tree lacks a directory); `order` must
// outlive the await.
#pragma once

#include <span>
#include <vector>

#include "core/kivo_ll/ll_types.hpp"
#include "core/kivo_ll/tables/inode_table.hpp"

namespace kivo::core::ll {

class KivoLL;
class RepoOrder;

// For each record: forgets its name (a later lookup gets a fresh number), drops its write-buffer
// entry (content discarded, pin released), and removes it from the inode table when unheld
// (with its synthetic contents and conflict text) or marks it detached when held.
Task<void> forget_stale_inodes(KivoLL& engine, const RepoOrder& order, const std::vector<CollectedInode>& stale);

// Forgets every name below `tops` (through inodes already evicted, too) and drops the
// write-buffer entries of the numbers they held. The tops keep their own names.
Task<void> forget_names_below(KivoLL& engine, const RepoOrder& order, std::span<const InodeNo> tops);

}  // namespace kivo::core::ll
