// Steps shared by the engine's namespace mutations (create, symlink, setattr, truncate, unlink,
// rename, mkdir, rmdir; their files are create.cpp, setattr.cpp, unlink.cpp, rename.cpp and
// dirs.cpp): the parent checks every one of them starts with, their failure events, taking the
// repository's write handle with its working change, and what happens to an inode whose name
// went away.
//
// Used only by those files. Thread-safe as the engine is: each helper takes one table entry's
// lock at a time and holds nothing across a wait except the write handle it hands back.
// Calls: the engine's tables and location walk, the data layer's write handle, the write buffer,
// tracing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kivo_data/write_handle.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll::mutation {

// The parent of a new, removed or moved name: refused when it is the root or an organisation
// (OutsideRepoInterior), or a record a revision switch detached (Stale). A parent missing from
// the inode table passes (the location walk reports it).
LlResult<void> check_parent(const KivoLL& engine, InodeNo parent);

// check_parent, then the parent's repository location. Read again under a write handle or gate, it
// holds until that goes: a removal of the parent that ran first has retired it, a move changed its path.
LlResult<RepoLocation> parent_location(const KivoLL& engine, InodeNo parent);

// The turn a namespace mutation in the repository of `within` runs in: nothing to take (an
// empty turn) when `held` is the caller's turn of that repository, else the repository's turn,
// waited for. A held turn of another repository is refused (Unsupported): waiting for a second
// turn while holding one could deadlock.
Task<LlResult<RepoTurn>> turn_for(KivoLL& engine, InodeNo within, const RepoTurn* held);
Task<LlResult<RepoTurn>> turn_of(KivoLL& engine, const std::string& org, const std::string& repo, const RepoTurn* held);
// The turn the mutation runs in: its own (`own`, taken by turn_for or turn_of) when it took one,
// else the caller's (`held`). What it hands the namespace state as its proof of order.
const RepoTurn& running_turn(const RepoTurn& own, const RepoTurn* held);

// Records the failure event of an operation that reports errors by their display text (field
// `error`, debug level, in `span`), and hands the error on.
platform::Unexpected<LlError> fail(const platform::tracing::Span& span, LlError error);
// The same under the span `span_id` (create and symlink report their failures so). Debug level:
// the caller raises the error, so it is not logged as well.
platform::Unexpected<LlError> fail_error(std::uint64_t span_id, LlError error);

// Whether the stored tree of directory `parent` (at `at`) names `name`: false when `parent` is
// no stored directory; a parent gone from the table is the fault "itable lookup failed on
// active inode". A name whose id a recent commit still owes is asked after settling the
// repository (under its write handle: never call this while holding it).
// A stored path hidden here (an ignored entry removed or moved away locally) is not named.
Task<LlResult<bool>> in_stored_tree(KivoLL& engine, const RepoLocation& at, InodeNo parent, std::string name);
// The same, with the entry the tree holds under `name` (nothing where in_stored_tree is false).
Task<LlResult<std::optional<client::RepoTreeEntry>>> stored_entry(KivoLL& engine, const RepoLocation& at,
                                                                   InodeNo parent, std::string name);

// Whether the stored directory `name` of `parent` holds entries, all of them hidden here
// (ignored ones removed or moved away locally): what the service still has in it is nothing
// this filesystem shows. False for a name that is no stored directory.
Task<LlResult<bool>> holds_only_hidden(KivoLL& engine, const RepoLocation& at, InodeNo parent, std::string name);

// The same asked of what the service holds now, by the holder of the repository's write handle
// or switch gate `held` (so none of this engine's mutations runs meanwhile): `path` is the
// directory's repository-relative path, looked for from the newest root tree the service has
// for the working change, which another connection writing into that change may have moved on
// (KivoData::latest_root_tree). Neither the inode table nor any owed id is consulted.
Task<LlResult<bool>> holds_only_hidden_now(KivoLL& engine, const WriteHandle& held, const std::string& org,
                                           const std::string& repo, const std::string& path);

// The entry at `path` (repository-relative, not empty) in that same newest tree: nothing when a
// name on the way is missing or not a directory.
Task<LlResult<std::optional<client::RepoTreeEntry>>> stored_now(KivoLL& engine, const WriteHandle& held,
                                                                const std::string& org, const std::string& repo,
                                                                const std::string& path);

// Whether the local-only tree holds `name` in the directory at `at`.
bool local_has(KivoLL& engine, const RepoLocation& at, const std::string& name);

// The permission bits the engine keeps (a file is executable or not; a link is 0777) and the
// service's modes for the two kinds of file.
namespace modes {
inline constexpr std::uint16_t kExecPerm = 0755;
inline constexpr std::uint16_t kPlainPerm = 0644;
inline constexpr std::uint16_t kLinkPerm = 0777;
inline constexpr std::uint32_t kExecGitMode = 0100755;
inline constexpr std::uint32_t kPlainGitMode = 0100644;
}  // namespace modes

// The repository's write handle, held, with the working change writes go into. A read-only
// mount fails here with the data layer's ReadOnly, before anything is sent.
struct Writing {
  WriteHandle handle;
  client::ChangeId change;
};
Task<LlResult<Writing>> begin_writing(KivoData& data, std::string org, std::string repo);

// After a committed operation, the ancestors of `parent` take their ids from `root` (and the
// entry's id is returned when `entry` is given). When that fails the commit stays: the rewrite
// is left owed for the repository (the next lookup or mutation there retries it) and the error
// is returned.
// `order` (the repository's, held by the caller: its turn or write handle) must outlive the await.
Task<LlResult<std::optional<client::BlobId>>> refresh_after_commit(KivoLL& engine, const RepoOrder& order,
                                                                   InodeNo parent, client::TreeId root,
                                                                   std::optional<std::string> entry);

// An inode whose name is gone (unlinked, removed, or replaced by a rename): it is marked
// detached, so operations through a handle still held on it answer Stale instead of acting on
// whatever now has its old path, and its write-buffer entry is dropped, so nothing buffered for
// it is stored later. A number not in the table only loses its buffer entry.
Task<void> retire_inode(KivoLL& engine, InodeNo addr);

// The end of a removal of (`parent`, `name`) in the repository whose order `order` proves held (the
// caller's turn), run while the caller still holds its write handle or gate: the name's inode retires and its number goes. When the service
// deleted it (`deleted`, the new root tree), the name stays owed until the parent's ids are rewritten
// from that tree, so a failed read of it cannot let a lookup find the name again in the parent's
// older tree. Then the parent's modification time moves. The rewrite's error is returned.
Task<LlResult<void>> finish_removal(KivoLL& engine, const RepoOrder& order, InodeNo parent, const std::string& name,
                                    const std::optional<client::TreeId>& deleted);

// After a mutation's service call failed: what the service may hold of it anyway
// (WriteHandle::unsettled, nothing when the operation was refused) is left for the repository's
// next turn to settle, with the names the operation touched (KivoLL::settle_unsettled), and a
// turn that settles it is asked for at once. The caller's error stays the call's answer, and the
// tables stay as they were until the settling.
void leave_unsettled(KivoLL& engine, const RepoOrder& order, const WriteHandle& handle,
                     std::vector<UnsettledOps::Touched> touched, std::vector<UnsettledOps::Moved> moves = {});

// What a move does to the names (rename.cpp): the destination's number, if another, retires; the
// moved number goes to the new pair and its record takes the new parent and name.
Task<void> move_names(KivoLL& engine, const RepoOrder& order, InodeNo old_parent, const std::string& old_name,
                      InodeNo new_parent, const std::string& new_name);

}  // namespace kivo::core::ll::mutation
