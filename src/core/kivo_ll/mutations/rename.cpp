// rename: moves one name (file, link or directory) within a repository.
//
// Where the entry lives decides how it moves: an entry the ignore rules match, or one only the
// local-only tree holds (a directory made by mkdir that nothing stored is below yet), moves
// inside the local-only tree; any other entry the stored tree names moves on the service, by
// one move-path operation and a snapshot, after its buffered content was stored under the old
// path. An ignored stored file or link is local-only too: its local copy (made from the stored
// content if it has none yet) moves, and the stored entry stays on the service, hidden here, so
// a read-only mount moves it as well. An ignored stored directory still moves on the service
// (what is below it decides for itself). A stored directory's local-only counterpart (made for
// something local below it) moves along. A local-only entry takes a stored entry's place only
// where the destination is ignored (the stored one is hidden then); elsewhere it is refused.
//
// The moved entry keeps its inode number; its record takes the new parent and name, and a
// number the destination name had is retired (detached, its buffer dropped), all before the
// write handle is let go. Files below a moved directory need no flush of their own: a flush
// reads its path from the records under the write handle, so it stores at the new path.
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/mutations/made_dirs.hpp"
#include "core/kivo_ll/mutations/mutation.hpp"
#include "core/kivo_ll/mutations/roads.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// Drops the local-only entry at (directory path, name), if any.
void drop_local_node(KivoLL& engine, const RepoOrder& order, const RepoLocation& at, const std::string& name) {
  EphemeralHeap* heap = engine.ephemeral();
  NodeRef dir = heap ? heap->resolve_path(at.org, at.repo, at.path) : nullptr;
  if (dir && dir->lookup_child(name)) (void)EngineTables::names(engine).take_local(order, *dir, name);
}

// A local copy of a stored file or link the ignore rules keep local: its stored content (a link:
// its target), with the stored mode. Not placed anywhere yet.
Task<LlResult<NodeRef>> stored_copy(KivoLL& engine, const RepoLocation& at, const client::RepoTreeEntry& entry) {
  EphemeralHeap* heap = engine.ephemeral();
  if (heap == nullptr || !engine.data()) co_return Unexpected(LlError::fault("engine has no local-only tree"));
  const auto* blob = std::get_if<BackingOid::Blob>(&entry.oid.value);
  if (blob == nullptr) co_return Unexpected(LlError::fault("stored file without a blob id"));
  DataResult<std::string> content = co_await engine.data()->read_blob(at.org, at.repo, blob->id, 0, 0);
  if (!content) co_return Unexpected(LlError::data(std::move(content.error())));
  const auto bytes = std::as_bytes(std::span(content->data(), content->size()));
  EphemeralResult<NodeRef> made = entry.kind == client::TreeEntryKind::kSymlink
                                      ? EphemeralNode::new_symlink(heap->heap(), bytes)
                                      : EphemeralNode::new_file(heap->heap(), bytes, perm_from_git_mode(entry.mode));
  if (!made) co_return Unexpected(fault_from_error(made.error()));
  co_return std::move(*made);
}

// Puts `node` under the new name, making the new parent's local directories as needed and
// replacing a local entry of that name.
void place_local_node(KivoLL& engine, const RepoOrder& order, NodeRef node, const RepoLocation& to,
                      const std::string& new_name) {
  NamespaceState& names = EngineTables::names(engine);
  NodeRef new_dir = names.local_dirs(order, to.path);
  EphemeralResult<void> placed = new_dir ? names.put_local(order, *new_dir, new_name, std::move(node))
                                         : Unexpected(EphemeralHeapError::wrong_node_kind());
  if (!placed) {
    tracing::event(Level::Error, kLlTarget, "failed to add renamed entry to new parent in heap",
                   {{"e", debug_string(placed.error())}});
  }
}

// Moves the local-only node at (old parent path, old name) under the new name, making the new
// parent's local directories as needed and replacing a local entry of the new name. The node
// moved, or null when there is no such node.
NodeRef move_local_node(KivoLL& engine, const RepoOrder& order, const RepoLocation& from, const std::string& old_name,
                        const RepoLocation& to, const std::string& new_name) {
  EphemeralHeap* heap = engine.ephemeral();
  if (heap == nullptr) return nullptr;
  NodeRef old_dir = heap->resolve_path(from.org, from.repo, from.path);
  if (!old_dir || !old_dir->lookup_child(old_name)) return nullptr;
  NodeRef node = EngineTables::names(engine).take_local(order, *old_dir, old_name);
  if (!node) return nullptr;  // removed by someone else meanwhile
  place_local_node(engine, order, node, to, new_name);
  return node;
}

// Takes the local-only node at (directory path, name) out of its directory: the node, or null when
// there is none (or another call took it first).
NodeRef take_local_node(KivoLL& engine, const RepoOrder& order, const RepoLocation& at, const std::string& name) {
  EphemeralHeap* heap = engine.ephemeral();
  NodeRef dir = heap ? heap->resolve_path(at.org, at.repo, at.path) : nullptr;
  if (!dir || !dir->lookup_child(name)) return nullptr;
  return EngineTables::names(engine).take_local(order, *dir, name);
}

// What a move does, decided from the tables as they are: where its two names are, and by which
// road it goes. Decided in one place (decide_move), and decided again after every wait the
// decision asked for, until a wait changes nothing of it.
struct MovePlan {
  RepoLocation from;
  RepoLocation to;
  std::string old_path;
  std::string new_path;
  bool local = false;   // the local-only tree moves the entry (its node, or a first copy)
  bool stored = false;  // the service moves it
  // The stored file or link an ignored source names: it stays on the service, hidden here.
  std::optional<client::RepoTreeEntry> kept_stored;
  bool hide_destination = false;
  // An ignored stored entry never changed here has no local copy yet: one is made from its
  // stored content before anything is hidden or moved.
  bool needs_copy = false;

  bool same_as(const MovePlan& o) const {
    const auto kept_id = [](const MovePlan& p) { return p.kept_stored ? std::optional(p.kept_stored->oid) : std::nullopt; };
    return from == o.from && to == o.to && local == o.local && stored == o.stored &&
           hide_destination == o.hide_destination && needs_copy == o.needs_copy && kept_id(*this) == kept_id(o);
  }
};

Task<LlResult<MovePlan>> decide_move(KivoLL& engine, InodeNo from_ino, const std::string& old_name, InodeNo to_ino,
                                     const std::string& new_name) {
  const auto detached = [&engine](InodeNo p) { return engine.itable().detached(p).value_or(false); };
  if (detached(from_ino)) co_return Unexpected(LlError::stale(from_ino));
  if (detached(to_ino)) co_return Unexpected(LlError::stale(to_ino));
  MovePlan plan;
  LlResult<RepoLocation> from = engine.resolve_repo_location(from_ino);
  if (!from) co_return Unexpected(std::move(from.error()));
  LlResult<RepoLocation> to = engine.resolve_repo_location(to_ino);
  if (!to) co_return Unexpected(std::move(to.error()));
  plan.from = std::move(*from);
  plan.to = std::move(*to);
  plan.old_path = child_path(plan.from.path, old_name);
  plan.new_path = child_path(plan.to.path, new_name);
  const std::shared_ptr<KivoData>& data = engine.data();
  if (LlResult<void> rules =
          co_await engine.ensure_parent_ignores(plan.from.org, plan.from.repo, plan.from.path, from_ino);
      !rules)
    co_return Unexpected(std::move(rules.error()));
  const bool ignored = data && data->is_ignored(plan.from.org, plan.from.repo, plan.old_path, false);
  plan.local = ignored;
  plan.stored = !ignored;
  const bool has_local = mutation::local_has(engine, plan.from, old_name);
  if (ignored || has_local) {
    // Ignored, or in the local-only tree: stored too if the parent's tree names it.
    LlResult<std::optional<client::RepoTreeEntry>> in_tree =
        co_await mutation::stored_entry(engine, plan.from, from_ino, old_name);
    if (!in_tree) co_return Unexpected(std::move(in_tree.error()));
    plan.stored = in_tree->has_value();
    plan.local = true;
    if (ignored && plan.stored && (*in_tree)->kind != client::TreeEntryKind::kDirectory) {
      plan.kept_stored = std::move(*in_tree);
      plan.stored = false;
      plan.needs_copy = !has_local;
    }
  }
  if (!plan.stored) {
    // A local-only entry put in a stored one's place would stay behind it (every lookup and
    // listing finds the stored entry first), unless the stored one is hidden: only where the
    // ignore rules keep the destination local, so that nothing stored is shadowed silently.
    LlResult<bool> over_stored = co_await mutation::in_stored_tree(engine, plan.to, to_ino, new_name);
    if (!over_stored) co_return Unexpected(std::move(over_stored.error()));
    if (*over_stored) {
      if (LlResult<void> rules =
              co_await engine.ensure_parent_ignores(plan.to.org, plan.to.repo, plan.to.path, to_ino);
          !rules)
        co_return Unexpected(std::move(rules.error()));
      if (!data || !data->is_ignored(plan.to.org, plan.to.repo, plan.new_path, false))
        co_return Unexpected(LlError::unsupported("moving a local-only entry onto a stored one"));
      plan.hide_destination = true;
    }
  }
  co_return plan;
}

// How many times a move decides again after waiting before it gives up: each round is a wait
// whose outcome changed the decision (a name moved or made below the source meanwhile).
constexpr int kMoveDecisions = 8;

}  // namespace

Task<LlResult<void>> KivoLL::rename(const InodeRef& old_parent, std::string old_name, const InodeRef& new_parent,
                                    std::string new_name, const RepoTurn* turn) {
  const InodeNo from_ino = old_parent.addr();
  const InodeNo to_ino = new_parent.addr();
  tracing::Span span(Level::Debug, kLlTarget, "rename",
                     {{"old_name", old_name}, {"new_name", new_name}, {"old_parent_ino", from_ino},
                      {"new_parent_ino", to_ino}});
  const made_dirs::NamesChanging changing;
  const auto outside = [this](InodeNo p) { return p == kRootIno || org_map_.contains_addr(p); };
  const auto detached = [this](InodeNo p) { return itable_.detached(p).value_or(false); };
  if (outside(from_ino)) co_return mutation::fail(span, LlError::outside_repo_interior(from_ino));
  if (outside(to_ino)) co_return mutation::fail(span, LlError::outside_repo_interior(to_ino));
  if (detached(from_ino)) co_return mutation::fail(span, LlError::stale(from_ino));
  if (detached(to_ino)) co_return mutation::fail(span, LlError::stale(to_ino));
  {
    LlResult<OrgRepo> from_repo = resolve_org_repo(from_ino);
    if (!from_repo) co_return mutation::fail(span, std::move(from_repo.error()));
    LlResult<OrgRepo> to_repo = resolve_org_repo(to_ino);
    if (!to_repo) co_return mutation::fail(span, std::move(to_repo.error()));
    // One order per repository; a move between two would be applied to the first one with the
    // second one's path.
    if (*from_repo != *to_repo) co_return mutation::fail(span, LlError::unsupported("rename across repositories"));
  }
  // A name moved onto itself stays as it is, with what the local-only tree holds for it.
  if (from_ino == to_ino && old_name == new_name) co_return LlResult<void>{};
  LlResult<RepoTurn> own_turn = co_await mutation::turn_for(*this, from_ino, turn);
  if (!own_turn) co_return mutation::fail(span, std::move(own_turn.error()));
  const RepoTurn& in_turn = mutation::running_turn(*own_turn, turn);

  // Decide; wait for what the decision needs (a first local copy's stored content, the source's
  // buffered content stored under its old path); decide again, until a wait changed nothing.
  std::optional<MovePlan> plan;
  NodeRef copy;
  std::optional<BackingOid> copied_from;
  for (int round = 0;; ++round) {
    LlResult<MovePlan> now = co_await decide_move(*this, from_ino, old_name, to_ino, new_name);
    if (!now) co_return mutation::fail(span, std::move(now.error()));
    if (plan && plan->same_as(*now)) break;
    if (round == kMoveDecisions) co_return mutation::fail(span, LlError::fault("a move's names kept changing while it waited"));
    plan = std::move(*now);
    bool waited = false;
    if (plan->needs_copy && copied_from != plan->kept_stored->oid) {
      LlResult<NodeRef> made = co_await stored_copy(*this, plan->from, *plan->kept_stored);
      if (!made) co_return mutation::fail(span, std::move(made.error()));
      copy = std::move(*made);
      copied_from = plan->kept_stored->oid;
      waited = true;
    }
    if (plan->stored || plan->kept_stored) {
      // Content buffered for the entry is stored under its old path first (an ignored stored file
      // still holding buffered content, moved into its ignored place with it, too: once moved
      // here only, its buffer could never be stored at its new path).
      if (std::optional<InodeNo> moved = names_.number_if_known(from_ino, old_name)) {
        WalResult<void> flushed = co_await file_wal().flush(*moved);
        if (!flushed) co_return mutation::fail(span, to_ll_error(std::move(flushed.error())));
        waited = true;
      }
    }
    if (!waited) break;
  }
  if (!plan->needs_copy) copy.reset();
  RepoLocation* const from = &plan->from;
  RepoLocation* const to = &plan->to;
  std::string& old_path = plan->old_path;
  std::string& new_path = plan->new_path;
  const bool local = plan->local;
  const bool stored = plan->stored;
  const std::optional<client::RepoTreeEntry>& kept_stored = plan->kept_stored;
  const bool hide_destination = plan->hide_destination;

  std::optional<mutation::Writing> writing;
  roads::StoredMade made_tracked;
  LockGuard replaced_lock;
  std::optional<client::TreeId> root;
  // What failed once the service had applied the move: the move stands and everything that goes
  // with it is still done (the tables, what it made tracked, the roads); the caller hears of the
  // first failure at the end.
  std::optional<LlError> after_move;
  if (stored) {
    // No write may buffer content for a file the move replaces while it is being replaced.
    std::optional<InodeNo> replaced = names_.number_if_known(to_ino, new_name);
    if (replaced && replaced != names_.number_if_known(from_ino, old_name)) replaced_lock = co_await inode_locks_.lock(*replaced);
    LlResult<mutation::Writing> began = co_await mutation::begin_writing(*data_, from->org, from->repo);
    if (!began) co_return mutation::fail(span, std::move(began.error()));
    writing.emplace(std::move(*began));
    // Under the handle: a removal of either parent that ran first has retired it, a move has
    // changed its path; both hold until the handle goes.
    if (detached(from_ino)) co_return mutation::fail(span, LlError::stale(from_ino));
    if (detached(to_ino)) co_return mutation::fail(span, LlError::stale(to_ino));
    LlResult<RepoLocation> from_now = resolve_repo_location(from_ino);
    if (!from_now) co_return mutation::fail(span, std::move(from_now.error()));
    LlResult<RepoLocation> to_now = resolve_repo_location(to_ino);
    if (!to_now) co_return mutation::fail(span, std::move(to_now.error()));
    // Everything below works with these paths: the hidden paths and local-only nodes that go
    // along are where the service has the entry now, not where it was before the wait.
    *from = std::move(*from_now);
    *to = std::move(*to_now);
    old_path = child_path(from->path, old_name);
    new_path = child_path(to->path, new_name);
    DataResult<client::TreeId> moved = co_await writing->handle.move_path(writing->change, old_path, new_path);
    if (!moved) {
      mutation::leave_unsettled(*this, in_turn, writing->handle, {{from_ino, old_name}, {to_ino, new_name}},
                                {{{from_ino, old_name}, {to_ino, new_name}}});
      // Only its recording failed (the snapshot refused, the commit not read back): the service
      // holds the move, so what goes with it here is done now, as after a failure further on;
      // the next turn records it and brings the ids in line. An answer never had may not have
      // been applied: the next turn decides that one from what the service holds.
      const std::optional<WriteHandle::Unsettled>& left = writing->handle.unsettled();
      if (!left || !left->applied) co_return mutation::fail(span, LlError::data(std::move(moved.error())));
      after_move = LlError::data(std::move(moved.error()));
    } else {
      root = *moved;
    }
  }

  // A local-only entry the stored one replaces goes: left there, it would be taken for the
  // moved entry's local copy. Hidden paths below a moved stored directory go along.
  if (stored) {
    drop_local_node(*this, in_turn, *to, new_name);
    if (ephemeral_) {
      names_.move_hidden(in_turn, old_path, new_path);
      // A directory above the destination that was hidden holds a stored entry again.
      names_.show_above(in_turn, new_path);
    }
    // A local-only counterpart made below the entry while the service moved it (a first local
    // copy of an ignored file in it, placed at the path it still had) goes along too.
    if (!local) (void)move_local_node(*this, in_turn, *from, old_name, *to, new_name);
  }
  // A local move puts its entry into the new parent as create and mkdir do: under that directory's
  // lock, which an rmdir holds from its emptiness check to the retirement, so the entry is either
  // there before the check or finds the directory retired, and never makes a removed directory
  // again around itself. Either parent may have been removed while the move looked things up.
  LockGuard into_lock;
  if (!stored) {
    into_lock = co_await inode_locks_.lock(to_ino);
    if (detached(from_ino)) co_return mutation::fail(span, LlError::stale(from_ino));
    if (detached(to_ino)) co_return mutation::fail(span, LlError::stale(to_ino));
  }
  if (local && ephemeral_) {
    // The source is taken first, in one step each: hiding the stored file, and taking the local
    // node out of its directory. A move or removal of the same entry that ran meanwhile (nothing
    // orders local moves but these steps) has taken it already: then there is nothing to move,
    // and the entry must not come back at this destination.
    // (A stored directory's counterpart goes along with the move the service made, whatever it is.)
    if (kept_stored && !names_.hide(in_turn, old_path))
      co_return mutation::fail(span, LlError::path_not_found(from_ino, old_name));
    NodeRef moved = take_local_node(*this, in_turn, *from, old_name);
    if (!moved && copy) moved = std::move(copy);
    // Nothing stored and nothing here: the entry the caller looked up went meanwhile (a move or
    // removal of it ran while this one waited), and moving only its number would report a move
    // that moved nothing.
    if (!moved && !stored) {
      if (kept_stored) names_.unhide(in_turn, old_path);
      co_return mutation::fail(span, LlError::path_not_found(from_ino, old_name));
    }
    // Hidden before the node is placed: a lookup meanwhile finds the local entry or nothing, never a
    // stored entry in front of it.
    if (hide_destination) (void)names_.hide(in_turn, new_path);
    if (moved) place_local_node(*this, in_turn, moved, *to, new_name);
    // The moved inode is local-only now: its reads, writes and mode changes go to that node,
    // never to the stored entry it came from.
    if (kept_stored && moved) {
      if (std::optional<InodeNo> addr = names_.number_if_known(from_ino, old_name)) {
        std::optional<InodeBacking> replaced = itable_.replace_backing(*addr, InodeBacking::local_only(moved));
        (void)replaced;  // dropped here, after the table's lock
      }
    }
  }
  // Before the ancestors are refreshed: a parent the service pruned takes what is still below
  // it in the tables with it.
  co_await mutation::move_names(*this, in_turn, from_ino, old_name, to_ino, new_name);
  if (writing) {
    // Ids still owed below the moved entry are found again under its new name.
    move_owed_name(*this, in_turn, from_ino, old_name, to_ino, new_name);
    // Until the rewrite below gives the old parent the new tree's id, its older tree still names
    // the entry: the old name is owed, so a walk meanwhile waits for this handle instead of making
    // a record of what the service no longer has there.
    LlResult<void> owed = owe_path_oids(*this, in_turn, from_ino, old_name);
    // Each parent is rewritten, or its rewrite is left owed: a failed one leaves the other to do.
    // With no commit of the move to read, both are owed until the next turn has recorded it.
    if (root) {
      LlResult<std::optional<client::BlobId>> refreshed =
          co_await mutation::refresh_after_commit(*this, in_turn, from_ino, *root, std::nullopt);
      if (!refreshed && !after_move) after_move = std::move(refreshed.error());
      if (to_ino != from_ino) {
        refreshed = co_await mutation::refresh_after_commit(*this, in_turn, to_ino, *root, std::nullopt);
        if (!refreshed && !after_move) after_move = std::move(refreshed.error());
      }
    } else {
      owe_path_rewrite(*this, in_turn, from_ino);
      if (to_ino != from_ino) owe_path_rewrite(*this, in_turn, to_ino);
    }
    // The old name could not be kept owed while the rewrite ran: the tables may have answered from
    // the older tree meanwhile, and the caller hears of it.
    if (!owed && !after_move) after_move = std::move(owed.error());
    // What the move made tracked (local changes and local-only files below an entry moved out of
    // an ignored place) is stored at its new path, still in the move's commit order: also when the
    // new trees could not be read back, or it would stay here only, at a path that is tracked now.
    made_tracked = co_await roads::store_made_tracked(*this, in_turn, *writing, *to, to_ino, new_name, old_path);
  }
  if (stored) {
    // Each file below takes the road its new path gives (after the handle: this takes inode locks).
    writing.reset();
    replaced_lock = LockGuard();
    if (made_tracked.error && !after_move) after_move = std::move(made_tracked.error);
    if (std::optional<InodeNo> moved = names_.number_if_known(to_ino, new_name))
      co_await roads::take_new_roads(*this, in_turn, *moved, std::move(made_tracked.stored));
  }
  touch_mtime(from_ino);
  if (to_ino != from_ino) touch_mtime(to_ino);
  // The move is at the service, but something after it failed (the ancestors' ids, left owed, or
  // what it made tracked, not all stored): the caller hears of it.
  if (after_move) co_return mutation::fail(span, std::move(*after_move));
  co_return LlResult<void>{};
}

}  // namespace kivo::core::ll
