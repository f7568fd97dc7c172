// mkdir, rmdir and touch_mtime.
//
// A directory made by mkdir always lives in the local-only tree: the service has no operation
// that makes a directory, so one exists there only through the files below it. rmdir removes a
// local-only directory locally and a stored one on the service (one delete-path operation and a
// snapshot through the write handle).
#include <atomic>
#include <mutex>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/made_dirs.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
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
NodeRef place_dir(NamespaceState& names, const RepoOrder& order, EphemeralNode& parent, const std::string& name,
                  NodeRef made) {
  EphemeralResult<std::pair<NodeRef, bool>> placed = names.put_local_if_absent(order, parent, name, made);
  if (placed && (placed->second || placed->first->is_dir())) return std::move(placed->first);
  EphemeralResult<void> replaced = placed ? names.put_local(order, parent, name, made) : Unexpected(placed.error());
  if (replaced) return made;
  tracing::event(Level::Error, kLlTarget, "failed to add ephemeral dir", {{"e", debug_string(replaced.error())}});
  return nullptr;
}

struct Remembered {
  std::weak_ptr<const KivoLL> engine;
  InodeNo addr = 0;
  std::uint64_t since = 0;
  std::unique_ptr<made_dirs::Made> made;
};

std::atomic<std::uint64_t> g_names_epoch{0};
std::mutex g_made_mu;
Remembered g_made;  // under g_made_mu

bool same_engine(const std::weak_ptr<const KivoLL>& a, const KivoLL& b) {
  const std::weak_ptr<const KivoLL> other = b.weak_from_this();
  return !a.expired() && !a.owner_before(other) && !other.owner_before(a);
}

}  // namespace

namespace made_dirs {

std::uint64_t epoch() noexcept { return g_names_epoch.load(std::memory_order_acquire); }

NamesChanging::NamesChanging() noexcept { g_names_epoch.fetch_add(1, std::memory_order_acq_rel); }
NamesChanging::~NamesChanging() { g_names_epoch.fetch_add(1, std::memory_order_acq_rel); }

std::unique_ptr<Made> take(const KivoLL& engine, InodeNo addr) {
  std::lock_guard lock(g_made_mu);
  if (g_made.addr != addr || g_made.since != epoch() || !same_engine(g_made.engine, engine)) return nullptr;
  g_made.addr = 0;
  return std::move(g_made.made);
}

void remember(const KivoLL& engine, InodeNo addr, std::uint64_t since, std::unique_ptr<Made> made) {
  Remembered next{engine.weak_from_this(), addr, since, std::move(made)};
  std::lock_guard lock(g_made_mu);
  std::swap(g_made, next);  // the previous entry is dropped below, outside the lock
}

}  // namespace made_dirs

void KivoLL::touch_mtime(InodeNo addr) {
  const WallTime now = clock_->now_wall();
  if (itable_.update(addr, [&](Inode& i) { i.attr.mtime = now; })) note_modified(addr, now);
}

Task<LlResult<EntryRef>> KivoLL::mkdir(InodeNo parent_ino, std::string name, std::uint32_t mode,
                                       const RepoTurn* turn) {
  tracing::Span span(Level::Debug, kLlTarget, "mkdir", {{"name", name}, {"mode", mode}, {"parent_ino", parent_ino}});
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  RepoTurn own_turn;
  // The parent made by the last mkdir (a recursive one going down) is known without walks.
  std::uint64_t since = made_dirs::epoch();
  // Its entry is taken over, and becomes this directory's: the path, as long as the depth, grows
  // by this name in place instead of being copied at every level.
  std::unique_ptr<made_dirs::Made> made_parent = made_dirs::take(*this, parent_ino);
  LlResult<RepoLocation> resolved = made_parent ? LlResult<RepoLocation>() : resolve_repo_location(parent_ino);
  if (!resolved) co_return mutation::fail(span, std::move(resolved.error()));
  {
    const RepoLocation& where = made_parent ? made_parent->at : *resolved;
    LlResult<RepoTurn> taken = co_await mutation::turn_of(*this, where.org, where.repo, turn);
    if (!taken) co_return mutation::fail(span, std::move(taken.error()));
    own_turn = std::move(*taken);
  }
  // As create: the parent's lock keeps an rmdir of it out until the new directory is in.
  LockGuard parent_lock = co_await inode_locks_.lock(parent_ino);
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  if (made_dirs::epoch() != since) {
    // Names changed while this waited (a move may have taken the parent elsewhere): the path is
    // read again.
    made_parent.reset();
    since = made_dirs::epoch();
    resolved = resolve_repo_location(parent_ino);
    if (!resolved) co_return mutation::fail(span, std::move(resolved.error()));
  }
  RepoLocation* const at = made_parent ? &made_parent->at : &*resolved;
  const std::size_t parent_length = at->path.size();
  std::string path = std::move(at->path);
  append_child_path(path, name);
  const std::string_view parent_path = std::string_view(path).substr(0, parent_length);

  // Only a stored parent has rule files to load; the call (and its copies of a path as long as
  // the depth) is left out for any other.
  const bool stored_parent =
      itable_.read(parent_ino, [](const Inode& i) { return i.backing.oid() != nullptr; }).value_or(false);
  if (stored_parent) {
    if (LlResult<void> rules =
            co_await ensure_parent_ignores(at->org, at->repo, std::string(parent_path), parent_ino);
        !rules)
      co_return mutation::fail(span, std::move(rules.error()));
    if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
      co_return mutation::fail(span, std::move(checked.error()));
  }
  std::shared_ptr<const IgnoreTracker> rules = data_ ? data_->ignore_tracker(at->org, at->repo) : nullptr;
  std::optional<IgnoreTracker::DirVerdict> verdict;
  if (rules) {
    if (made_parent && made_parent->ignore_rules == rules) verdict = rules->child_verdict(made_parent->ignore, path);
    if (!verdict) verdict = rules->dir_verdict(path);
  }
  const bool ignored = verdict && verdict->ignored;

  const std::uint16_t perm = static_cast<std::uint16_t>(mode & kModeBits);
  NodeRef node = EphemeralNode::new_dir(perm);
  NodeRef parent_node = ephemeral_dir_node(parent_ino);
  if (!parent_node && made_parent) parent_node = made_parent->node;
  const RepoTurn& in_turn = mutation::running_turn(own_turn, turn);
  if (!parent_node) parent_node = names_.local_dirs(in_turn, parent_path);
  NodeRef placed_node;
  if (parent_node) {
    if (NodeRef placed = place_dir(names_, in_turn, *parent_node, name, node)) placed_node = node = std::move(placed);
  }
  tracing::event(Level::Trace, kLlTarget, "mkdir: placed", {{"name", name}}, span.id());
  // Made here: it stays when a stored directory of its name, or one above it, is pruned. (Marked
  // after it is placed, in the turn: a directory the service pruned is dropped only in the turn,
  // so nothing looks at the new node between the two.)
  node->mark_made_here();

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
  note_modified(addr, attr.mtime);
  InodeRef ref = inode_ref(addr);
  touch_mtime(parent_ino);
  if (placed_node) {
    std::unique_ptr<made_dirs::Made> made =
        made_parent ? std::move(made_parent) : std::make_unique<made_dirs::Made>(made_dirs::Made{std::move(*at)});
    made->at.path = std::move(path);
    made->node = std::move(placed_node);
    made->ignore_rules = std::move(rules);
    made->ignore = verdict ? std::move(*verdict) : IgnoreTracker::DirVerdict{};
    made_dirs::remember(*this, addr, since, std::move(made));
  }
  co_return EntryRef{std::move(ref), attr};
}

Task<LlResult<void>> KivoLL::rmdir(InodeNo parent_ino, std::string name, const RepoTurn* turn) {
  tracing::Span span(Level::Debug, kLlTarget, "rmdir", {{"name", name}, {"parent_ino", parent_ino}});
  const made_dirs::NamesChanging changing;
  if (auto checked = mutation::check_parent(*this, parent_ino); !checked)
    co_return mutation::fail(span, std::move(checked.error()));
  LlResult<RepoTurn> own_turn = co_await mutation::turn_for(*this, parent_ino, turn);
  if (!own_turn) co_return mutation::fail(span, std::move(own_turn.error()));
  // The directory's own lock, held to the end: a create, symlink or mkdir in it waits, so the
  // emptiness seen here still holds when the directory goes (and one that waited finds it
  // retired). Taken by number, made now if the name has none yet.
  LockGuard dir_lock = co_await inode_locks_.lock(child_addr(parent_ino, name));
  LlResult<RepoLocation> at = mutation::parent_location(*this, parent_ino);
  if (!at) co_return mutation::fail(span, std::move(at.error()));
  std::string path = child_path(at->path, name);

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
  std::optional<WriteHandle> gate;  // held while a directory is removed here only
  std::optional<client::TreeId> deleted_root;
  if (stored) {
    // A stored directory whose every entry is hidden here (ignored entries removed or moved away
    // locally) is empty as this filesystem shows it: it is removed here only, hidden like them,
    // because ignored entries never reach the service. That is decided again under the
    // repository's gate, from what the service holds now: a move into it or a file another
    // connection stored there since makes it a directory the service has to judge.
    LlResult<bool> looks_hidden = co_await mutation::holds_only_hidden(*this, *at, parent_ino, name);
    if (!looks_hidden) co_return mutation::fail(span, std::move(looks_hidden.error()));
    if (*looks_hidden) {
      DataResult<WriteHandle> locked = co_await data_->lock_for_switch(at->org, at->repo);
      if (!locked) co_return mutation::fail(span, LlError::data(std::move(locked.error())));
      gate.emplace(std::move(*locked));
      LlResult<RepoLocation> now_at = mutation::parent_location(*this, parent_ino);
      if (!now_at) co_return mutation::fail(span, std::move(now_at.error()));
      path = child_path(now_at->path, name);
      LlResult<bool> only_hidden = co_await mutation::holds_only_hidden_now(*this, *gate, now_at->org, now_at->repo, path);
      if (!only_hidden) co_return mutation::fail(span, std::move(only_hidden.error()));
      if (*only_hidden) {
        // Hidden first: a lookup meanwhile finds nothing there, never the stored directory.
        (void)names_.hide(mutation::running_turn(*own_turn, turn), path);
      } else {
        gate.reset();
      }
    }
  }
  if (stored && !gate) {
    LlResult<mutation::Writing> began = co_await mutation::begin_writing(*data_, at->org, at->repo);
    if (!began) co_return mutation::fail(span, std::move(began.error()));
    writing.emplace(std::move(*began));
    // Under the handle: a removal of the parent that ran first has retired it, a move has
    // changed its path; both hold until the handle goes.
    LlResult<RepoLocation> now_at = mutation::parent_location(*this, parent_ino);
    if (!now_at) co_return mutation::fail(span, std::move(now_at.error()));
    path = child_path(now_at->path, name);
    // Never recursive: what the directory still holds (ignored entries included, which never
    // reach the service) is the service's to refuse.
    DataResult<client::TreeId> deleted = co_await writing->handle.delete_path(writing->change, path);
    if (!deleted) {
      const RepoTurn& in_turn = mutation::running_turn(*own_turn, turn);
      mutation::leave_unsettled(*this, in_turn, writing->handle, {{parent_ino, name}});
      // Only its recording failed (the snapshot refused, the commit not read back): the service
      // removed the directory, so what this connection keeps of it goes now (a local directory
      // standing in for it, hidden paths below it, its record); the next turn records the removal
      // and brings the ids in line. An answer never had is left to that turn alone.
      const std::optional<WriteHandle::Unsettled>& left = writing->handle.unsettled();
      if (left && left->applied) {
        if (ephemeral_) names_.unhide(in_turn, path);
        if (has_local) (void)names_.take_local(in_turn, *local_parent, name);
        platform::discard(co_await mutation::finish_removal(*this, in_turn, parent_ino, name, std::nullopt),
                          "without a new tree nothing can fail: the ids are the next turn's");
      }
      co_return mutation::fail(span, LlError::data(std::move(deleted.error())));
    }
    deleted_root = *deleted;
    // Nothing is left at or below the path: a hidden path there stood for nothing any more.
    if (ephemeral_) names_.unhide(mutation::running_turn(*own_turn, turn), path);
  }

  // The name is gone: its tables follow before the write handle (or the gate) is let go.
  if (has_local) {
    NodeRef removed = names_.take_local(mutation::running_turn(*own_turn, turn), *local_parent, name);
    (void)removed;
  }
  LlResult<void> finished =
      co_await mutation::finish_removal(*this, mutation::running_turn(*own_turn, turn), parent_ino, name, deleted_root);
  if (!finished) co_return mutation::fail(span, std::move(finished.error()));
  co_return finished;
}

}  // namespace kivo::core::ll
