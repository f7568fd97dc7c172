// mkdir, rmdir and touch_mtime.
//
// A directory made by mkdir always lives in the local-only tree: the service has no operation
// that makes a directory, so one exists there only through the files below it. rmdir removes a
// local-only directory locally and a stored one on the service (one delete-path operation and a
// snapshot through the write handle).
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/location.hpp"
#include "core/kivo_ll/mutation.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

constexpr std::uint32_t kModeBits = 07777;

// Places a new directory node under `name`. A directory already there is kept with everything
// below it (and its node is returned, so that racing makers share one directory); any other
// entry of that name is replaced. Null when `parent` cannot hold children (an event says so).
NodeRef place_dir(EphemeralNode& parent, const std::string& name, NodeRef made) {
  EphemeralResult<std::pair<NodeRef, bool>> placed = parent.child_or_insert(name, made);
  if (placed && (placed->second || placed->first->is_dir())) return std::move(placed->first);
  EphemeralResult<void> replaced = placed ? parent.insert_child(name, made) : Unexpected(placed.error());
  if (replaced) return made;
  tracing::event(Level::Error, kLlTarget, "failed to add ephemeral dir", {{"e", debug_string(replaced.error())}});
  return nullptr;
}

}  // namespace

void KivoLL::touch_mtime(InodeNo addr) {
  const WallTime now = clock_->now_wall();
  itable_.update(addr, [&](Inode& i) { i.attr.mtime = now; });
}

Task<LlResult<EntryRef>> KivoLL::mkdir(InodeNo parent_ino, std::string name, std::uint32_t mode) {
  tracing::Span span(Level::Debug, kLlTarget, "mkdir", {{"name", name}, {"mode", mode}, {"parent_ino", parent_ino}});
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  // As create: the parent's lock keeps an rmdir of it out until the new directory is in.
  LockGuard parent_lock = co_await inode_locks_.lock(parent_ino);
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  LlResult<RepoLocation> at = resolve_repo_location(parent_ino);
  if (!at) co_return mutation::fail(span, std::move(at.error()));
  const std::string path = child_path(at->path, name);

  co_await ensure_parent_ignores(at->org, at->repo, at->path, parent_ino);
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  const bool ignored = data_ && data_->is_ignored(at->org, at->repo, path, true);

  const std::uint16_t perm = static_cast<std::uint16_t>(mode & kModeBits);
  NodeRef node = EphemeralNode::new_dir(perm);
  NodeRef parent_node = ephemeral_dir_node(parent_ino);
  if (!parent_node) parent_node = ensure_ephemeral_parents(at->org, at->repo, at->path);
  if (parent_node) {
    if (NodeRef placed = place_dir(*parent_node, name, node)) node = std::move(placed);
  }

  Inode record;
  record.attr.parent = parent_ino;
  record.attr.crtime = record.attr.mtime = clock_->now_wall();
  record.attr.addr = child_addr(parent_ino, name);
  record.attr.uid = config_.uid;
  record.attr.gid = config_.gid;
  record.attr.perm = perm;
  record.attr.itype = InodeType::kDirectory;
  record.name = name;
  record.backing = ignored ? InodeBacking::local_only(std::move(node)) : InodeBacking::synthetic();
  const InodeNo addr = record.attr.addr;
  // A record already under the number stays; the offered one is dropped here, outside any lock.
  InodeAttr attr = itable_.insert_or_read(std::move(record)).first;
  InodeRef ref = inode_ref(addr);
  touch_mtime(parent_ino);
  co_return EntryRef{std::move(ref), attr};
}

Task<LlResult<void>> KivoLL::rmdir(InodeNo parent_ino, std::string name) {
  tracing::Span span(Level::Debug, kLlTarget, "rmdir", {{"name", name}, {"parent_ino", parent_ino}});
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  // The directory's own lock, held to the end: a create, symlink or mkdir in it waits, so the
  // emptiness seen here still holds when the directory goes (and one that waited finds it
  // retired). Taken by number, made now if the name has none yet.
  LockGuard dir_lock = co_await inode_locks_.lock(child_addr(parent_ino, name));
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  LlResult<RepoLocation> at = resolve_repo_location(parent_ino);
  if (!at) co_return mutation::fail(span, std::move(at.error()));
  const std::string path = child_path(at->path, name);

  // Only local-only children count as content here; a stored directory's own entries are the
  // service's to judge.
  NodeRef local = ephemeral_ ? ephemeral_->resolve_path(at->org, at->repo, path) : nullptr;
  if (local && !local->list_children().empty())
    co_return mutation::fail(span, LlError::not_empty(parent_ino, name));
  NodeRef local_parent = ephemeral_ ? ephemeral_->resolve_path(at->org, at->repo, at->path) : nullptr;
  const bool has_local = local_parent && local_parent->lookup_child(name);

  // A local directory may stand in for a stored one of the same name (made for something below
  // it): then the stored directory goes too, so that it does not come back from the tree.
  LlResult<bool> in_tree = co_await mutation::in_stored_tree(*this, *at, parent_ino, name);
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  if (!in_tree && !has_local) co_return mutation::fail(span, std::move(in_tree.error()));
  if (!in_tree) {
    // The local directory is removed as it stands; the stored tree could not be read.
    tracing::event(Level::Warn, kLlTarget, "rmdir: stored tree unreadable, removing the local directory only",
                   {{"error", to_string(in_tree.error())}}, span.id());
  }
  const bool stored = in_tree && *in_tree;
  if (!stored && !has_local) co_return mutation::fail(span, LlError::path_not_found(parent_ino, name));

  std::optional<mutation::Writing> writing;
  client::TreeId root;
  if (stored) {
    LlResult<mutation::Writing> began = co_await mutation::begin_writing(*data_, at->org, at->repo);
    if (!began) co_return mutation::fail(span, std::move(began.error()));
    writing.emplace(std::move(*began));
    // Under the handle: a removal of the parent that ran first has retired it, a move has
    // changed its path; both hold until the handle goes.
    if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
      co_return mutation::fail(span, std::move(checked.error()));
    LlResult<RepoLocation> now_at = resolve_repo_location(parent_ino);
    if (!now_at) co_return mutation::fail(span, std::move(now_at.error()));
    DataResult<client::TreeId> deleted =
        co_await writing->handle.delete_path(writing->change, child_path(now_at->path, name));
    if (!deleted) co_return mutation::fail(span, LlError::data(std::move(deleted.error())));
    root = *deleted;
  }

  // The name is gone: its tables follow before the write handle is let go.
  if (has_local) {
    NodeRef removed = local_parent->remove_child(name);
    (void)removed;
  }
  if (std::optional<InodeNo> gone = child_addr_map_.get(parent_ino, name)) co_await mutation::retire_inode(*this, *gone);
  forget_child_addr(parent_ino, name);

  if (writing) {
    LlResult<std::optional<client::BlobId>> refreshed =
        co_await mutation::refresh_after_commit(*this, at->org, at->repo, parent_ino, root, std::nullopt);
    if (!refreshed) co_return mutation::fail(span, std::move(refreshed.error()));
  }
  touch_mtime(parent_ino);
  co_return LlResult<void>{};
}

}  // namespace kivo::core::ll
