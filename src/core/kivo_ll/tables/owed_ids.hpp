// Keeping the inode table's object ids in line with the service's trees after commits:
// rewriting the ids along a path (KivoLL::update_path_oids), and the ids a repository's commits
// still owe the table. A directory found gone from a new tree has its inodes dropped as a
// revision switch drops them (reset.hpp).
//
// Owed ids. A commit that only adds or rewrites an entry (create, symbolic link, flush) does
// not list the new trees: it marks its path, for every directory from the repository root
// down, with the name below it that changed. A marked directory still carries an older tree's
// id; that tree is right for every name not marked (only marked names changed since), and a
// marked name is answered by its record in the inode table while it has one. Anything that
// needs more (a marked name without a record, a listing of a marked directory, a removal or a
// move) settles the repository first: under its write handle, each marked directory's newest
// tree is listed once, and the marked records take their ids from it. So writing many files
// into one directory lists it once when it is next read whole, not once per commit.
//
// The marks themselves are kept by the namespace state (namespace_state.hpp), the only code that
// changes them: the functions that mark, move or settle take the caller's proof that it holds the
// repository's order (`RepoOrder`: its write handle, or its turn with the handle taken), and
// mark for that repository. The marks and ids follow the commits, so the write handle orders them;
// a directory a settling finds gone changes names, so its drop waits for the repository's turn.
//
// The free functions take the engine by reference; the caller holds it for the call. They take
// no engine lock of their own beyond single table operations and the write buffer's key lock
// (levels 6 and 7 of docs/engine.md), except `settle_owed`, which takes the repository's write
// handle (level 5); only `settle_owed` and the settling inside `update_path_oids` call the
// service (tree listings), and they send no invalidation while a lock is held.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/ids.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

class KivoLL;
class RepoOrder;

// What a repository's commits still owe the inode table: directory number -> the names below
// it whose entries changed since the directory's id was last set.
struct PendingRewrite {
  std::map<InodeNo, std::set<std::string, std::less<>>> changed;
};

// Marks the path from the repository root down to the directory `parent`, and `entry` in it
// when given, as changed by the commit just made. Call under the repository's write handle, so
// marks and settling keep commit order. Synchronous; fails only when the walk up from `parent`
// does (a record on the way left the table).
[[nodiscard]] LlResult<void> owe_path_oids(KivoLL& engine, const RepoOrder& order, InodeNo parent,
                                           std::optional<std::string_view> entry);

// The same after a commit whose rewrite failed: the ids above `parent` are settled later. A walk
// that fails marks nothing (the directory is given up).
void owe_path_rewrite(KivoLL& engine, const RepoOrder& order, InodeNo parent);

// A rename moved (old parent, old name) to (new parent, new name), and the records already say
// so: a mark on the old name moves to the new one, with the path down to the new parent, so
// that settling still reaches the moved entry and the marks below it (keyed by the entries'
// own numbers, they stay as they are). Without it the moved directory would keep an older
// tree's id, one that lacks what was written into it since. Call under the repository's write
// handle, before the rename's rewrite settles.
void move_owed_name(KivoLL& engine, const RepoOrder& order, InodeNo old_parent, std::string_view old_name,
                    InodeNo new_parent, std::string_view new_name);

// Whether `name` in the directory `dir` is marked, and whether `dir` has any mark (its id is an
// older tree's).
bool owes_name(const KivoLL& engine, std::string_view org, std::string_view repo, InodeNo dir, std::string_view name);
bool owes_dir(const KivoLL& engine, std::string_view org, std::string_view repo, InodeNo dir);

// Settles every mark of the repository from its current commit's tree, under its write handle
// (waiting for the mutation that holds it). Nothing marked: returns at once, taking nothing.
// Never call while holding a write handle of the repository. A listing that fails leaves the
// marks for the next settling and returns its error. The repository's turn is taken too when
// nobody holds it (never waited for): a directory the settling finds gone (the service pruned it)
// is dropped then, else in the turn's next holder (NamespaceState::leave_unsettled).
Task<LlResult<void>> settle_owed(KivoLL& engine, std::string org, std::string repo);

// The directory `dir` is gone from its parent's new tree (the service pruned it): it and what the
// tables know below it go as a revision switch drops them, and its local-only stand-in with it
// unless something is left there (a file or link, a directory made here). In the repository's
// turn (`order`), under its write handle; a caller that holds the handle alone hands it to the
// turn instead.
struct ChainLink;
Task<void> drop_vanished_directory(KivoLL& engine, const RepoOrder& order, const ChainLink& dir,
                                   const platform::tracing::Span& span);

}  // namespace kivo::core::ll
