// unlink: removes one name from a repository directory.
//
// An ignored entry is local-only: it is removed from the local-only tree (a local directory with
// everything below it), and a stored entry of that path stays on the service, hidden here (so a
// read-only mount removes it too). So is an entry that only the local-only tree holds under a name
// the rules do not match (an ignored file moved there stays local). Any other entry is deleted on
// the service by one delete-path operation and a snapshot. Either way the name's number is
// forgotten, and the inode it named is retired: its buffered content is dropped and a handle
// still held on it answers Stale.
//
// Against a late flush of the removed file: unlink first waits for a flush of it already in
// flight (never while holding the write handle: that flush needs it), then holds the file's
// write lock so no write re-creates its buffer, and retires it under the write handle, so a
// flush that starts meanwhile finds it detached when it gets the handle and sends nothing.
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/made_dirs.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

Task<LlResult<void>> KivoLL::unlink(const InodeRef& parent, std::string name, const RepoTurn* turn) {
  const InodeNo parent_ino = parent.addr();
  tracing::Span span(Level::Debug, kLlTarget, "unlink", {{"name", name}, {"parent_ino", parent_ino}});
  const made_dirs::NamesChanging changing;
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  LlResult<RepoTurn> own_turn = co_await mutation::turn_for(*this, parent_ino, turn);
  if (!own_turn) co_return mutation::fail(span, std::move(own_turn.error()));
  LlResult<RepoLocation> at = mutation::parent_location(*this, parent_ino);
  if (!at) co_return mutation::fail(span, std::move(at.error()));
  const std::string path = child_path(at->path, name);
  if (LlResult<void> rules = co_await ensure_parent_ignores(at->org, at->repo, at->path, parent_ino); !rules)
    co_return mutation::fail(span, std::move(rules.error()));
  const bool ignored = data_ && data_->is_ignored(at->org, at->repo, path, false);
  bool local = ignored;
  bool hide = false;
  if (ignored) {
    // A stored entry the ignore rules match stays on the service; left visible, it would be
    // found again in the stored tree as if nothing had been removed.
    LlResult<bool> in_tree = co_await mutation::in_stored_tree(*this, *at, parent_ino, name);
    if (!in_tree) co_return mutation::fail(span, std::move(in_tree.error()));
    hide = *in_tree;
  } else if (mutation::local_has(*this, *at, name)) {
    // An entry only the local-only tree holds (moved there from an ignored name: it stays local
    // whatever its new name) is removed there; the service has nothing to delete.
    LlResult<bool> in_tree = co_await mutation::in_stored_tree(*this, *at, parent_ino, name);
    if (!in_tree) co_return mutation::fail(span, std::move(in_tree.error()));
    local = !*in_tree;
  }
  const bool stored = !local;

  std::optional<mutation::Writing> writing;
  LockGuard file_lock;
  std::optional<client::TreeId> deleted_root;
  if (stored) {
    if (std::optional<InodeNo> child = names_.number_if_known(parent_ino, name)) {
      co_await file_wal().wait_idle(*child);
      file_lock = co_await inode_locks_.lock(*child);
    }
    LlResult<mutation::Writing> began = co_await mutation::begin_writing(*data_, at->org, at->repo);
    if (!began) co_return mutation::fail(span, std::move(began.error()));
    writing.emplace(std::move(*began));
    // Under the handle: a removal of the parent that ran first has retired it, a move of it has
    // changed its path (the entry is deleted where the service has it now).
    LlResult<RepoLocation> now_at = mutation::parent_location(*this, parent_ino);
    if (!now_at) co_return mutation::fail(span, std::move(now_at.error()));
    DataResult<client::TreeId> deleted =
        co_await writing->handle.delete_path(writing->change, child_path(now_at->path, name));
    if (!deleted) {
      mutation::leave_unsettled(*this, mutation::running_turn(*own_turn, turn), writing->handle, {{parent_ino, name}});
      co_return mutation::fail(span, LlError::data(std::move(deleted.error())));
    }
    deleted_root = *deleted;
  }
  if (local) {
    // Hidden first: a lookup meanwhile finds the local copy or nothing, never the stored entry.
    if (hide && ephemeral_) (void)names_.hide(mutation::running_turn(*own_turn, turn), path);
    NodeRef dir = ephemeral_ ? ephemeral_->resolve_path(at->org, at->repo, at->path) : nullptr;
    NodeRef removed = dir ? names_.take_local(mutation::running_turn(*own_turn, turn), *dir, name) : nullptr;
    (void)removed;  // its subtree goes with it, unless someone still holds it
  }

  LlResult<void> finished =
      co_await mutation::finish_removal(*this, mutation::running_turn(*own_turn, turn), parent_ino, name, deleted_root);
  if (!finished) co_return mutation::fail(span, std::move(finished.error()));
  co_return finished;
}

Task<LlResult<bool>> KivoLL::gone_from_service(const InodeRef& parent, std::string name) {
  const InodeNo parent_ino = parent.addr();
  tracing::Span span(Level::Debug, kLlTarget, "gone_from_service", {{"name", name}, {"parent_ino", parent_ino}});
  LlResult<RepoLocation> at = mutation::parent_location(*this, parent_ino);
  if (!at) co_return mutation::fail(span, std::move(at.error()));
  if (!data_) co_return mutation::fail(span, LlError::fault("engine has no data layer"));
  // The gate, not the write handle: nothing is written, and no working change is made for it.
  DataResult<WriteHandle> gate = co_await data_->lock_for_switch(at->org, at->repo);
  if (!gate) co_return mutation::fail(span, LlError::data(std::move(gate.error())));
  LlResult<RepoLocation> now_at = resolve_repo_location(parent_ino);
  if (!now_at) co_return mutation::fail(span, std::move(now_at.error()));
  LlResult<std::optional<client::RepoTreeEntry>> entry =
      co_await mutation::stored_now(*this, *gate, now_at->org, now_at->repo, child_path(now_at->path, name));
  if (!entry) co_return mutation::fail(span, std::move(entry.error()));
  co_return !entry->has_value();
}

}  // namespace kivo::core::ll
