// setattr and truncate: a file's length and its executable bit.
//
// A length change of a stored file goes into the write buffer (the service sees it at the next
// flush); of a local-only or ignored file, into its node of the local-only tree; of a file
// without a stored object, into `synthetic_contents`. Only a mode change of a stored file talks
// to the service: one set-mode operation and a snapshot, after which the ancestors take their
// ids from the new tree like after every other mutation (the parent's tree records the mode).
//
// Locks: a truncation of a stored file holds its repository's write gate (shared) and the
// file's write lock, in that order, like a write; other truncations hold the file's write lock
// (both taken by KivoLL::hold_content, the one prelude of every change of a file's content).
// After each wait (the gate, the lock, a blob read, the write handle) the detached flag is read
// again: an inode retired meanwhile answers Stale and nothing of the change is kept.
#include <string_view>

#include "core/kivo_data/cache/bundle.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;
using namespace mutation::modes;

namespace {

// A stored file (blob or conflict) without a local copy: its content goes through the buffer.
bool is_stored_file(const InodeBacking& b) {
  const auto* tracked = b.get_if<InodeBacking::Tracked>();
  return tracked && !std::holds_alternative<BackingOid::Tree>(tracked->oid.value);
}

// The permission bits a mode request gives an inode of this type.
std::uint16_t requested_perm(const InodeAttr& attr, std::uint32_t mode) {
  switch (attr.itype) {
    case InodeType::kSymlink: return kLinkPerm;
    case InodeType::kDirectory: return attr.perm;
    case InodeType::kFile: break;
  }
  return (mode & 0111) != 0 ? kExecPerm : kPlainPerm;
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Task<LlResult<InodeAttr>> KivoLL::setattr(const InodeRef& ino, std::optional<std::uint32_t> mode,
                                          std::optional<WallTime> atime, std::optional<WallTime> mtime,
                                          std::optional<std::uint64_t> size, const RepoTurn* turn) {
  const InodeNo addr = ino.addr();
  tracing::Span span(Level::Debug, kLlTarget, "setattr",
                     {{"size", size ? std::to_string(*size) : std::string("None")},
                      {"_atime", atime ? std::string("Some") : std::string("None")},
                      {"_mtime", mtime ? std::string("Some") : std::string("None")},
                      {"mode", mode ? std::to_string(*mode) : std::string("None")},
                      {"ino", addr}});
  if (!is_repo_interior(addr)) co_return mutation::fail(span, LlError::not_repo_interior(addr));
  if (itable_.detached(addr).value_or(false)) co_return mutation::fail(span, LlError::stale(addr));
  if (size) {
    LlResult<void> cut = co_await truncate(ino, *size);
    if (!cut) co_return mutation::fail(span, std::move(cut.error()));
  }
  LlResult<InodeAttr> attr = co_await getattr(ino);
  if (!attr) co_return mutation::fail(span, std::move(attr.error()));
  if (!mode) co_return attr;

  const std::uint16_t perm = requested_perm(*attr, *mode);
  // Only a file's mode can change: a link's is fixed, a directory's kept.
  RepoTurn own_turn;
  if (attr->itype == InodeType::kFile && attr->perm != perm) {
    // A mode change sends an operation and rewrites ids: in the repository's turn, as a namespace
    // change (a move of the file meanwhile would send it for the old path).
    LlResult<RepoTurn> taken = co_await mutation::turn_for(*this, addr, turn);
    if (!taken) co_return mutation::fail(span, std::move(taken.error()));
    own_turn = std::move(*taken);
    if (itable_.detached(addr).value_or(false)) co_return mutation::fail(span, LlError::stale(addr));
  }
  // The file's content lock (with its gate, for a stored file), held to the end: a first local copy
  // of an ignored stored file (a write or truncation under this lock) is placed either before, and
  // the mode changes on the copy the path shows, or after, and the copy takes the new mode; never
  // between the look at the backing and the change sent for the stored file.
  std::optional<ContentHold> held;
  if (attr->itype == InodeType::kFile && attr->perm != perm) {
    LlResult<ContentHold> hold = co_await hold_content(addr);
    if (!hold) co_return mutation::fail(span, std::move(hold.error()));
    held.emplace(std::move(*hold));
  }
  if (held) {
    const std::shared_ptr<EphemeralNode>* local = held->backing.local_node();
    if (local && *local) {
      (*local)->set_mode(perm);
    } else {
      LlResult<RepoLocation> at = resolve_repo_location(addr);
      if (!at) co_return mutation::fail(span, std::move(at.error()));
      LlResult<mutation::Writing> writing = co_await mutation::begin_writing(*data_, at->org, at->repo);
      if (!writing) co_return mutation::fail(span, std::move(writing.error()));
      // Under the handle: a removal that ran first has retired the file, a move has changed its
      // path; both hold until the handle goes.
      if (itable_.detached(addr).value_or(false)) co_return mutation::fail(span, LlError::stale(addr));
      at = resolve_repo_location(addr);
      if (!at) co_return mutation::fail(span, std::move(at.error()));
      const std::uint32_t git_mode = perm == kExecPerm ? kExecGitMode : kPlainGitMode;
      DataResult<client::TreeId> root = co_await writing->handle.set_mode(writing->change, at->path, git_mode);
      if (!root) {
        const std::optional<InodeNo> parent = itable_.read(addr, [](const Inode& i) { return i.attr.parent; }).value_or(std::nullopt);
        if (parent)
          mutation::leave_unsettled(*this, mutation::running_turn(own_turn, turn), writing->handle, {{*parent, std::string(name_of(at->path))}});
        co_return mutation::fail(span, LlError::data(std::move(root.error())));
      }
      itable_.update(addr, [&](Inode& i) { i.attr.perm = perm; });
      const std::optional<InodeNo> parent = itable_.read(addr, [](const Inode& i) { return i.attr.parent; }).value_or(std::nullopt);
      if (parent) {
        // The file's name is owed until the rewrite is done: when reading the new trees back
        // fails, the parent's older tree (which has the old mode) must not answer for the file
        // once its record is gone; the next look at the name settles from the newest tree.
        const RepoOrder& order = mutation::running_turn(own_turn, turn);
        LlResult<void> owed = owe_path_oids(*this, order, *parent, name_of(at->path));
        LlResult<std::optional<client::BlobId>> refreshed =
            co_await mutation::refresh_after_commit(*this, order, *parent, *root, std::nullopt);
        if (!refreshed) co_return mutation::fail(span, std::move(refreshed.error()));
        if (!owed) co_return mutation::fail(span, std::move(owed.error()));
      }
    }
  }
  itable_.update(addr, [&](Inode& i) { i.attr.perm = perm; });
  attr->perm = perm;
  co_return attr;
}

Task<LlResult<void>> KivoLL::truncate(const InodeRef& ino, std::uint64_t size) {
  const InodeNo addr = ino.addr();
  const WallTime now = clock_->now_wall();
  // A new length is a change of the content like a write: the same gate and lock, held to the
  // end, and the backing as it is now that no other writer runs (a stored file's length is
  // buffered, refused on a read-only mount before anything is buffered). A removal or a move
  // onto the file that held the lock first has retired it: Stale, nothing buffered.
  LlResult<ContentHold> hold = co_await hold_content(addr);
  if (!hold) co_return Unexpected(std::move(hold.error()));
  const InodeBacking& backing = hold->backing;

  if (is_stored_file(backing)) {
    // The size and time are recorded in the step that cuts the buffered content, as a write
    // records them (mutations/write.cpp); a file retired while its stored content was loaded
    // has its buffer dropped in that step (it could never be stored).
    bool kept = true;
    WriteWal::Applied applied = [&](std::uint64_t length) {
      itable_.update(addr, [&](Inode& i) {
        if (i.detached) {
          kept = false;
          return;
        }
        i.attr.size = length;
        i.attr.mtime = now;
      });
      if (kept) note_modified(addr, now);
      return kept;
    };
    WalResult<void> cut = co_await file_wal().truncate(addr, size, std::move(applied));
    if (!cut) co_return Unexpected(to_ll_error(std::move(cut.error())));
    if (conflicts_) conflicts_->remove(addr);
    if (!kept) co_return Unexpected(LlError::stale(addr));
    co_return LlResult<void>{};
  } else if (const std::shared_ptr<EphemeralNode>* local = backing.local_node(); local && *local) {
    EphemeralResult<void> cut = (*local)->truncate(ephemeral_->heap(), size);
    if (!cut) co_return Unexpected(fault_from_error(cut.error()));
  } else if (const BackingOid* oid = backing.oid()) {
    if (std::holds_alternative<BackingOid::Tree>(oid->value))
      co_return Unexpected(LlError::fault("truncate called on a directory inode"));
    if (std::holds_alternative<BackingOid::Conflict>(oid->value))
      co_return Unexpected(LlError::fault("conflicted file cannot be gitignored"));
    // The first local change of an ignored stored file: a local copy of the stored content.
    LlResult<RepoLocation> at = resolve_repo_location(addr);
    if (!at) co_return Unexpected(std::move(at.error()));
    // Placed by the file's lock, not in the repository's turn: the copy takes the path the file has.
    const RepoOrder order = NamespaceState::first_local_copy(hold->inode, at->org, at->repo);
    NodeRef dir = names_.local_dirs(order, parent_of(at->path));
    std::optional<EphemeralEntry> present = dir ? dir->lookup_child(name_of(at->path)) : std::nullopt;
    NodeRef copy = present && present->itype == InodeType::kFile ? present->node : nullptr;
    if (!copy) {
      const client::BlobId blob = std::get<BackingOid::Blob>(oid->value).id;
      DataResult<std::string> content = co_await data_->read_blob(at->org, at->repo, blob, 0, 0);
      if (!content) co_return Unexpected(LlError::data(std::move(content.error())));
      // Removed while the stored content was read: its path may be another entry's by now.
      if (itable_.detached(addr).value_or(false)) co_return Unexpected(LlError::stale(addr));
      const std::uint16_t perm = itable_.read(addr, [](const Inode& i) { return i.attr.perm; }).value_or(kPlainPerm);
      EphemeralResult<NodeRef> made = EphemeralNode::new_file(
          ephemeral_->heap(), std::as_bytes(std::span(content->data(), content->size())), perm);
      if (!made) co_return Unexpected(fault_from_error(made.error()));
      copy = std::move(*made);
      // Placed in the local-only tree, so that the copy is what the path shows after the inode
      // is gone; a copy someone placed meanwhile is the one to change.
      if (dir) {
        EphemeralResult<std::pair<NodeRef, bool>> placed = names_.put_local_if_absent(order, *dir, name_of(at->path), copy);
        if (placed && !placed->second && placed->first->kind() == EphemeralNode::Kind::kFile)
          copy = std::move(placed->first);
      }
    }
    EphemeralResult<void> cut = copy->truncate(ephemeral_->heap(), size);
    if (!cut) co_return Unexpected(fault_from_error(cut.error()));
    std::optional<InodeBacking> old = itable_.replace_backing(addr, InodeBacking::ignored_tracked(*oid, copy));
    (void)old;  // dropped here, outside the table's lock
  } else if (backing.get_if<InodeBacking::Synthetic>()) {
    // A directory made by mkdir has no stored object either; it has no content to resize.
    const std::optional<InodeType> itype = itable_.read(addr, [](const Inode& i) { return i.attr.itype; });
    if (itype == InodeType::kDirectory) co_return Unexpected(LlError::fault("truncate called on a directory inode"));
    LlResult<std::optional<std::string>> content = co_await read_full_blob(addr);
    if (!content) co_return Unexpected(std::move(content.error()));
    if (itable_.detached(addr).value_or(false)) co_return Unexpected(LlError::stale(addr));
    std::string bytes = std::move(*content).value_or(std::string());
    bytes.resize(size, '\0');
    std::optional<std::string> old = synthetic_contents_.insert(addr, std::move(bytes));
    (void)old;
  } else {
    // A local-only node that went missing from its backing cannot be resized.
    co_return Unexpected(fault_from_error(EphemeralHeapError::wrong_node_kind()));
  }
  itable_.update(addr, [&](Inode& i) {
    i.attr.size = size;
    i.attr.mtime = now;
  });
  note_modified(addr, now);
  co_return LlResult<void>{};
}

}  // namespace kivo::core::ll
