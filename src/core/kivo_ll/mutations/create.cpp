// create and symlink: a new name under a repository directory (a file may come with its
// content, which a tracked file then carries in its create operation).
//
// The ignore rules alone decide where the entry lives: a path they match becomes a node of the
// local-only tree and never reaches the service; any other becomes one operation and a snapshot
// of the working change (also inside a directory made by mkdir, which the service then makes).
// Either way the engine then records the new inode and stamps the parent's modification time.
#include <cstring>
#include <optional>
#include <span>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;
using namespace mutation::modes;

namespace {

// What is being made: a file with its mode and content, or a link with its target.
struct NewEntry {
  InodeType itype;
  std::uint16_t perm;
  std::uint32_t git_mode;  // files
  std::string target;      // links: the target; files: the content
};

NewEntry new_file(std::uint32_t requested_mode, std::string content) {
  const bool exec = (requested_mode & 0111) != 0;
  return NewEntry{InodeType::kFile, exec ? kExecPerm : kPlainPerm, exec ? kExecGitMode : kPlainGitMode,
                  std::move(content)};
}

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The local-only branch: the node, attached under the parent's local directory (replacing an
// entry of that name). A parent node that cannot hold children is reported, not returned.
LlResult<InodeBacking> make_local(KivoLL& engine, const RepoOrder& order, const RepoLocation& at, InodeNo parent,
                                  const std::string& name, const NewEntry& entry) {
  EphemeralHeap* heap = engine.ephemeral();
  if (heap == nullptr) return Unexpected(LlError::fault("engine has no local-only tree"));
  EphemeralResult<NodeRef> made = entry.itype == InodeType::kSymlink
                                      ? EphemeralNode::new_symlink(heap->heap(), bytes_of(entry.target))
                                      : EphemeralNode::new_file(heap->heap(), bytes_of(entry.target), entry.perm);
  if (!made) return Unexpected(fault_from_error(made.error()));
  NodeRef parent_node = engine.ephemeral_dir_node(parent);
  if (!parent_node) parent_node = EngineTables::names(engine).local_dirs(order, at.path);
  EphemeralResult<void> attached = parent_node ? EngineTables::names(engine).put_local(order, *parent_node, name, *made)
                                               : Unexpected(EphemeralHeapError::wrong_node_kind());
  if (!attached) {
    tracing::event(Level::Error, kLlTarget,
                   entry.itype == InodeType::kSymlink ? "failed to add ephemeral symlink" : "failed to add ephemeral child",
                   {{"e", debug_string(attached.error())}});
  }
  return InodeBacking::local_only(std::move(*made));
}

// The tracked branch's backing from the id the new tree reports for the entry. A file without
// one is the empty blob when it was created empty, so its writes go through the write buffer;
// one created with content is read from the write buffer's clean entry meanwhile (its id, 20
// zero bytes here, is never read while that entry exists); a link without one keeps its target
// in `synthetic_contents`. (A new entry's id is owed at first: settling the repository gives
// the file its id from the tree.)
InodeBacking tracked_backing(const NewEntry& entry, const std::optional<client::BlobId>& id) {
  if (id) return InodeBacking::tracked_blob(*id);
  if (entry.itype == InodeType::kFile) return InodeBacking::tracked_blob(entry.target.empty() ? EMPTY_BLOB_OID : client::BlobId{});
  return InodeBacking::synthetic();
}

Task<DataResult<client::TreeId>> send_new_entry(mutation::Writing& writing, std::string path, const NewEntry& entry) {
  if (entry.itype == InodeType::kSymlink) co_return co_await writing.handle.set_symlink(writing.change, std::move(path), entry.target);
  co_return co_await writing.handle.create_file(writing.change, std::move(path), entry.target, entry.git_mode);
}

// Records the inode (an inode already under the number stays, and its attributes are the
// answer) and stamps the parent.
EntryRef record_entry(KivoLL& engine, InodeNo parent, const std::string& name, const NewEntry& entry,
                      InodeBacking backing) {
  const bool synthetic_link = entry.itype == InodeType::kSymlink && backing.get_if<InodeBacking::Synthetic>();
  Inode record;
  record.attr.parent = parent;
  record.attr.crtime = record.attr.mtime = engine.clock().now_wall();
  record.attr.addr = engine.child_addr(parent, name);
  record.attr.size = entry.target.size();
  record.attr.uid = engine.config().uid;
  record.attr.gid = engine.config().gid;
  record.attr.perm = entry.perm;
  record.attr.itype = entry.itype;
  record.name = name;
  record.backing = std::move(backing);
  const InodeNo addr = record.attr.addr;
  auto [attr, inserted] = EngineTables::records(engine).insert_or_read(std::move(record));
  if (inserted && synthetic_link) engine.synthetic_contents().insert_if_absent(addr, entry.target);
  if (inserted) engine.note_modified(addr, attr.mtime);
  InodeRef ref = engine.inode_ref(addr);
  engine.touch_mtime(parent);
  return EntryRef{std::move(ref), attr};
}

// Both operations: checks, the ignore decision, the branch, the record. Failures are reported
// as error events under `span_id`.
Task<LlResult<EntryRef>> add_entry(KivoLL& engine, InodeNo parent, std::string name, NewEntry entry,
                                   std::uint64_t span_id, const RepoTurn* turn) {
  if (auto checked = mutation::check_parent(engine, parent); !checked)
    co_return mutation::fail_error(span_id, std::move(checked.error()));
  LlResult<RepoTurn> own_turn = co_await mutation::turn_for(engine, parent, turn);
  if (!own_turn) co_return mutation::fail_error(span_id, std::move(own_turn.error()));
  // The parent's lock keeps an rmdir of it out until the entry is in: an rmdir that ran first
  // has retired the parent (seen below), one that runs later finds the entry there.
  LockGuard parent_lock = co_await engine.inode_locks().lock(parent);
  if (auto checked = mutation::check_parent(engine, parent); !checked)
    co_return mutation::fail_error(span_id, std::move(checked.error()));
  LlResult<RepoLocation> at = engine.resolve_repo_location(parent);
  if (!at) co_return mutation::fail_error(span_id, std::move(at.error()));
  if (LlResult<void> rules = co_await engine.ensure_parent_ignores(at->org, at->repo, at->path, parent); !rules)
    co_return mutation::fail_error(span_id, std::move(rules.error()));
  if (auto checked = mutation::check_parent(engine, parent); !checked)
    co_return mutation::fail_error(span_id, std::move(checked.error()));
  std::string path = child_path(at->path, name);
  const bool ignored = engine.data() && engine.data()->is_ignored(at->org, at->repo, path, false);

  if (ignored) {
    LlResult<InodeBacking> backing = make_local(engine, mutation::running_turn(*own_turn, turn), *at, parent, name, entry);
    if (!backing) co_return mutation::fail_error(span_id, std::move(backing.error()));
    co_return record_entry(engine, parent, name, entry, std::move(*backing));
  }

  LlResult<mutation::Writing> writing = co_await mutation::begin_writing(*engine.data(), at->org, at->repo);
  if (!writing) co_return mutation::fail_error(span_id, std::move(writing.error()));
  // Under the handle: a removal of the parent that ran first has retired it, a move has changed
  // its path; both hold until the handle goes.
  if (auto checked = mutation::check_parent(engine, parent); !checked)
    co_return mutation::fail_error(span_id, std::move(checked.error()));
  at = engine.resolve_repo_location(parent);
  if (!at) co_return mutation::fail_error(span_id, std::move(at.error()));
  path = child_path(at->path, name);
  // A file made with content keeps it in the write buffer (reads and later writes start from
  // it). Its room is taken before anything is sent: once the service has the file, running out
  // of local room (a full disk) must not fail a call whose file was made.
  std::optional<HeapBuf> kept_content;
  if (entry.itype == InodeType::kFile && !entry.target.empty()) {
    WalResult<HeapBuf> prepared = engine.file_wal().prepare_content(entry.target);
    if (!prepared) co_return mutation::fail_error(span_id, to_ll_error(std::move(prepared.error())));
    kept_content = std::move(*prepared);
  }
  DataResult<client::TreeId> root = co_await send_new_entry(*writing, path, entry);
  if (!root) {
    mutation::leave_unsettled(engine, mutation::running_turn(*own_turn, turn), writing->handle, {{parent, name}});
    co_return mutation::fail_error(span_id, LlError::data(std::move(root.error())));
  }
  engine.data()->note_root_tree(writing->handle.current().commit_id, *root);
  // A stored entry hidden at this path (an ignored one removed here before) is replaced, and a
  // directory above it that was hidden (emptied here of what only it held) is there again.
  if (engine.ephemeral() != nullptr) {
    EngineTables::names(engine).unhide(mutation::running_turn(*own_turn, turn), path);
    EngineTables::names(engine).show_above(mutation::running_turn(*own_turn, turn), path);
  }
  // Still under the write handle: a flush or another mutation sees the new entry whole. The
  // path's ids (and the entry's own) are owed, learned when something needs them (tables/owed_ids.hpp);
  // until then the record answers for the new name, and the write buffer for a file's content
  // (a clean entry: it is stored already, and later writes start from it).
  if (LlResult<void> owed = owe_path_oids(engine, mutation::running_turn(*own_turn, turn), parent, name); !owed)
    co_return mutation::fail_error(span_id, std::move(owed.error()));
  if (kept_content) {
    const InodeNo addr = engine.child_addr(parent, name);
    RepoKey repo{at->org, at->repo};  // named: a class temporary inside co_await is destroyed twice by GCC 12
    co_await engine.file_wal().adopt_stored(addr, std::move(*kept_content), client::BlobId{}, std::move(repo));
  }
  co_return record_entry(engine, parent, name, entry, tracked_backing(entry, std::nullopt));
}

}  // namespace

Task<LlResult<void>> KivoLL::check_create(const InodeRef& parent, std::string name) {
  if (auto checked = mutation::check_parent(*this, parent.addr()); !checked) co_return Unexpected(std::move(checked.error()));
  LlResult<RepoLocation> at = resolve_repo_location(parent.addr());
  if (!at) co_return Unexpected(std::move(at.error()));
  if (!data_ || data_->access_mode() != client::AccessMode::kReadOnly) co_return LlResult<void>{};
  // Read-only: only a path the ignore rules keep local can be made.
  if (LlResult<void> rules = co_await ensure_parent_ignores(at->org, at->repo, at->path, parent.addr()); !rules)
    co_return Unexpected(std::move(rules.error()));
  if (data_->is_ignored(at->org, at->repo, child_path(at->path, name), false)) co_return LlResult<void>{};
  co_return Unexpected(LlError::data(DataError::read_only()));
}

Task<LlResult<Created>> KivoLL::create(const InodeRef& parent, std::string name, std::uint32_t mode,
                                       std::string content, const RepoTurn* turn) {
  // The span "create" is the caller's: failures go under whatever span is current here.
  const std::uint64_t span_id = tracing::current_span_id();
  LlResult<EntryRef> made =
      co_await add_entry(*this, parent.addr(), std::move(name), new_file(mode, std::move(content)), span_id, turn);
  if (!made) co_return Unexpected(std::move(made.error()));
  const std::uint64_t fh = take_fh();
  InodeRef open = inode_ref(made->inode.addr());
  co_return Created{made->attr, std::move(made->inode), std::move(open), fh};
}

Task<LlResult<EntryRef>> KivoLL::symlink(const InodeRef& parent, std::string name, std::string target,
                                         const RepoTurn* turn) {
  tracing::Span span(Level::Debug, kLlTarget, "symlink", {{"name", name}, {"parent_ino", parent.addr()}});
  NewEntry link{InodeType::kSymlink, kLinkPerm, 0, std::move(target)};
  co_return co_await add_entry(*this, parent.addr(), std::move(name), std::move(link), span.id(), turn);
}

}  // namespace kivo::core::ll
