/*
 * Shared steps of the namespace mutations: parent checks and locations, choosing the turn a
 * mutation runs in, debug failure events, lookups in stored trees, taking the write handle with
 * its working change, and the bookkeeping after a commit or a failed service call. Stored lookups
 * read directory trees through engine.tree_index, starting either from the parent inode's own tree
 * (stored_entry) or from the service's newest root under a held handle (stored_now). The
 * post-commit helpers change NamespaceState through EngineTables under the caller's RepoOrder and
 * hand ancestor rewrites to update_path_oids, leaving them owed when that fails. Each name that
 * goes away ends in retire_inode.
 */
#include "core/kivo_ll/mutations/mutation.hpp"

#include <algorithm>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::mutation {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

// The root and organisation checks run first, so such a parent reports OutsideRepoInterior even
// when it is also detached; an unknown inode counts as not detached through value_or(false).
LlResult<void> check_parent(const KivoLL& engine, InodeNo parent) {
  if (parent == kRootIno || engine.org_map().contains_addr(parent))
    return Unexpected(LlError::outside_repo_interior(parent));
  if (engine.itable().detached(parent).value_or(false)) return Unexpected(LlError::stale(parent));
  return {};
}

LlResult<RepoLocation> parent_location(const KivoLL& engine, InodeNo parent) {
  // The error is moved into a new Unexpected because the void result and the location result are
  // different types.
  if (LlResult<void> checked = check_parent(engine, parent); !checked) return Unexpected(std::move(checked.error()));
  return engine.resolve_repo_location(parent);
}

Task<LlResult<RepoTurn>> turn_of(KivoLL& engine, const std::string& org, const std::string& repo,
                                 const RepoTurn* held) {
  // A null pointer and an empty held turn both fall through to waiting for the turn; a matching
  // held turn returns an empty RepoTurn, so the caller owns nothing and running_turn then picks
  // the held one.
  if (held != nullptr && *held) {
    if (held->covers(org, repo)) co_return RepoTurn{};
    co_return Unexpected(LlError::unsupported("a path that leads into another repository than the call's"));
  }
  co_return co_await engine.take_turn(org, repo);
}

const RepoTurn& running_turn(const RepoTurn& own, const RepoTurn* held) {
  // Three cases: own was taken, so own; own is empty with no caller's turn, so the empty own; own
  // is empty because `held` covered the repository, so *held.
  return own || held == nullptr ? own : *held;
}

Task<LlResult<RepoTurn>> turn_for(KivoLL& engine, InodeNo within, const RepoTurn* held) {
  // A parent that resolves to no repository fails here, before any turn is waited for.
  LlResult<OrgRepo> where = engine.resolve_org_repo(within);
  if (!where) co_return Unexpected(std::move(where.error()));
  co_return co_await turn_of(engine, where->org, where->repo, held);
}

platform::Unexpected<LlError> fail(const tracing::Span& span, LlError error) {
  // The enabled check comes before to_string, so the error's text is built only when debug events
  // are recorded.
  if (tracing::enabled(Level::Debug))
    tracing::event(Level::Debug, kLlTarget, "error", {{"error", to_string(error)}}, span.id());
  return Unexpected(std::move(error));
}

platform::Unexpected<LlError> fail_error(std::uint64_t span_id, LlError error) {
  // The caller raises it: a debug event, never a warning or error of its own (those reach
  // Python's logging, which would tell the same failure twice).
  if (tracing::enabled(Level::Debug))
    tracing::event(Level::Debug, kLlTarget, "error", {{"error", to_string(error)}}, span_id);
  return Unexpected(std::move(error));
}

Task<LlResult<bool>> in_stored_tree(KivoLL& engine, const RepoLocation& at, InodeNo parent, std::string name) {
  LlResult<std::optional<client::RepoTreeEntry>> entry = co_await stored_entry(engine, at, parent, std::move(name));
  if (!entry) co_return Unexpected(std::move(entry.error()));
  co_return entry->has_value();
}

Task<LlResult<bool>> holds_only_hidden(KivoLL& engine, const RepoLocation& at, InodeNo parent, std::string name) {
  const NamespaceState& names = EngineTables::names(engine);
  // With no local-only tree, or nothing hidden anywhere, no entry can be hidden, so no tree is
  // read.
  if (engine.ephemeral() == nullptr || !names.hides_any()) co_return false;
  // The path is built before `name` is moved into stored_entry.
  const std::string path = child_path(at.path, name);
  LlResult<std::optional<client::RepoTreeEntry>> entry = co_await stored_entry(engine, at, parent, std::move(name));
  if (!entry) co_return Unexpected(std::move(entry.error()));
  // A missing name or a non-directory entry gives a null tree, so the answer is false.
  const auto* tree = *entry ? std::get_if<BackingOid::Tree>(&(*entry)->oid.value) : nullptr;
  if (tree == nullptr) co_return false;
  LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(at.org, at.repo, tree->id);
  if (!index) co_return Unexpected(std::move(index.error()));
  const auto& entries = (*index)->entries();
  // An empty directory answers false, because std::all_of over an empty range would be true.
  co_return !entries.empty() && std::all_of(entries.begin(), entries.end(), [&](const client::RepoTreeEntry& e) {
    return names.hidden(at.org, at.repo, child_path(path, e.name));
  });
}

Task<LlResult<std::optional<client::RepoTreeEntry>>> stored_now(KivoLL& engine, const WriteHandle& held,
                                                                const std::string& org, const std::string& repo,
                                                                const std::string& path) {
  using Found = std::optional<client::RepoTreeEntry>;
  if (!engine.data()) co_return Unexpected(LlError::fault("engine has no data layer"));
  DataResult<client::TreeId> root = co_await engine.data()->latest_root_tree(org, repo, held);
  if (!root) co_return Unexpected(LlError::data(std::move(root.error())));
  client::TreeId tree = *root;
  // `rest` views the caller's `path`, so that string must stay alive until this coroutine
  // finishes.
  std::string_view rest = path;
  // One level per round, e.g. "a/b/c": round one looks up "a" (slash 1) and descends into its tree
  // with "b/c" left, round two does the same for "b", and round three finds "c" with no slash and
  // returns its entry.
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(org, repo, tree);
    if (!index) co_return Unexpected(std::move(index.error()));
    const client::RepoTreeEntry* entry = (*index)->find(name);
    if (entry == nullptr) co_return Found();
    if (slash == std::string_view::npos) co_return Found(*entry);
    const auto* below = std::get_if<BackingOid::Tree>(&entry->oid.value);
    // A file or link in the middle of the path means nothing lies below it.
    if (below == nullptr) co_return Found();
    tree = below->id;
    rest.remove_prefix(slash + 1);
  }
}

Task<LlResult<bool>> holds_only_hidden_now(KivoLL& engine, const WriteHandle& held, const std::string& org,
                                           const std::string& repo, const std::string& path) {
  const NamespaceState& names = EngineTables::names(engine);
  if (engine.ephemeral() == nullptr || !names.hides_any()) co_return false;
  LlResult<std::optional<client::RepoTreeEntry>> entry = co_await stored_now(engine, held, org, repo, path);
  if (!entry) co_return Unexpected(std::move(entry.error()));
  const auto* tree = *entry ? std::get_if<BackingOid::Tree>(&(*entry)->oid.value) : nullptr;
  if (tree == nullptr) co_return false;
  LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(org, repo, tree->id);
  if (!index) co_return Unexpected(std::move(index.error()));
  const auto& entries = (*index)->entries();
  co_return !entries.empty() && std::all_of(entries.begin(), entries.end(), [&](const client::RepoTreeEntry& e) {
    return names.hidden(org, repo, child_path(path, e.name));
  });
}

Task<LlResult<std::optional<client::RepoTreeEntry>>> stored_entry(KivoLL& engine, const RepoLocation& at,
                                                                   InodeNo parent, std::string name) {
  using Found = std::optional<client::RepoTreeEntry>;
  // A name a recent commit changed: the directory's tree may be older than that change.
  if (owes_name(engine, at.org, at.repo, parent, name)) {
    LlResult<void> settled = co_await settle_owed(engine, at.org, at.repo);
    if (!settled) co_return Unexpected(std::move(settled.error()));
  }
  std::optional<InodeBacking> backing = engine.itable().backing(parent);
  if (!backing) co_return Unexpected(LlError::fault("itable lookup failed on active inode"));
  const BackingOid* oid = backing->oid();
  // A parent with no oid, or with a blob oid, is no stored directory, so nothing is found.
  const auto* tree = oid ? std::get_if<BackingOid::Tree>(&oid->value) : nullptr;
  if (tree == nullptr) co_return Found();
  LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(at.org, at.repo, tree->id);
  if (!index) co_return Unexpected(std::move(index.error()));
  const client::RepoTreeEntry* entry = (*index)->find(name);
  if (entry == nullptr) co_return Found();
  // The hidden check runs only when there is a local-only tree, and only after the tree named the
  // entry.
  if (engine.ephemeral() != nullptr && engine.namespace_state().hidden(at.org, at.repo, child_path(at.path, name)))
    co_return Found();
  co_return Found(*entry);
}

bool local_has(KivoLL& engine, const RepoLocation& at, const std::string& name) {
  EphemeralHeap* heap = engine.ephemeral();
  // A missing heap or an unresolved directory answers false.
  NodeRef dir = heap ? heap->resolve_path(at.org, at.repo, at.path) : nullptr;
  return dir && dir->lookup_child(name);
}

Task<LlResult<void>> finish_removal(KivoLL& engine, const RepoOrder& order, InodeNo parent, const std::string& name,
                                    const std::optional<client::TreeId>& deleted) {
  NamespaceState& names = EngineTables::names(engine);
  // The number is looked up and retired before forget, which drops the mapping the lookup needs.
  if (std::optional<InodeNo> gone = names.number_if_known(parent, name)) co_await retire_inode(engine, *gone);
  (void)names.forget(order, parent, name);
  if (deleted) {
    // The name is made owed before the awaited rewrite, so it stays owed while the rewrite runs; a
    // failure to owe it is reported only after the rewrite, and a rewrite error takes precedence.
    LlResult<void> owed = owe_path_oids(engine, order, parent, name);
    LlResult<std::optional<client::BlobId>> refreshed =
        co_await refresh_after_commit(engine, order, parent, *deleted, std::nullopt);
    if (!refreshed) co_return Unexpected(std::move(refreshed.error()));
    // The name could not be kept owed while the rewrite ran (the parent's chain left the table):
    // the removal is at the service, and the caller hears that the tables may have lagged.
    if (!owed) co_return Unexpected(std::move(owed.error()));
  }
  // Reached only when the rewrite succeeded: a failed rewrite returns early and leaves the
  // modification time as it was.
  engine.touch_mtime(parent);
  co_return LlResult<void>{};
}

Task<LlResult<Writing>> begin_writing(KivoData& data, std::string org, std::string repo) {
  DataResult<WriteHandle> handle = co_await data.writeable(std::move(org), std::move(repo));
  if (!handle) co_return Unexpected(LlError::data(std::move(handle.error())));
  // The working change is ensured only after the handle is held, so the change writes go into is
  // fixed while the handle lasts.
  DataResult<client::ChangeId> change = co_await handle->ensure_change();
  if (!change) co_return Unexpected(LlError::data(std::move(change.error())));
  co_return Writing{std::move(*handle), *change};
}

Task<LlResult<std::optional<client::BlobId>>> refresh_after_commit(KivoLL& engine, const RepoOrder& order,
                                                                   InodeNo parent, client::TreeId root,
                                                                   std::optional<std::string> entry) {
  LlResult<std::optional<client::BlobId>> refreshed =
      co_await engine.update_path_oids(order, parent, root, std::move(entry));
  if (!refreshed) {
    // A warning, unlike fail's debug event: the commit stands, and the owed rewrite recorded next
    // lets a later lookup or mutation retry it.
    tracing::event(Level::Warn, kLlTarget, "committed, but the ancestors' ids were not refreshed",
                   {{"org", std::string(order.org())},
                    {"repo", std::string(order.repo())},
                    {"parent", parent},
                    {"error", to_string(refreshed.error())}});
    owe_path_rewrite(engine, order, parent);
  }
  co_return refreshed;
}

void leave_unsettled(KivoLL& engine, const RepoOrder& order, const WriteHandle& handle,
                     std::vector<UnsettledOps::Touched> touched, std::vector<UnsettledOps::Moved> moves) {
  const std::optional<WriteHandle::Unsettled>& left = handle.unsettled();
  // A refused operation leaves nothing unsettled, so nothing is recorded and no settling is asked
  // for.
  if (!left) return;
  tracing::event(Level::Debug, kLlTarget, "the service may hold a failed operation: left to settle",
                 {{"org", std::string(order.org())}, {"repo", std::string(order.repo())},
                  {"operation", left->message}, {"needs_snapshot", left->needs_snapshot}});
  // Where each touched parent is now, while the call still holds it.
  auto place = [&](UnsettledOps::Touched& t) {
    // A parent whose path cannot be resolved keeps whatever parent_path it already carried.
    if (LlResult<std::string> path = engine.repo_relative_path(t.parent)) t.parent_path = std::move(*path);
  };
  for (UnsettledOps::Touched& t : touched) place(t);
  for (UnsettledOps::Moved& m : moves) {
    place(m.from);
    place(m.to);
  }
  UnsettledOps ops;
  ops.change = left->change;
  ops.message = left->message;
  ops.needs_snapshot = left->needs_snapshot;
  ops.has_operation = true;
  ops.touched = std::move(touched);
  ops.moves = std::move(moves);
  EngineTables::names(engine).leave_unsettled(order, std::move(ops));
  // Settling is asked for only after the operations are recorded, so the turn that settles them
  // finds them.
  engine.settle_soon(std::string(order.org()), std::string(order.repo()));
}

Task<void> move_names(KivoLL& engine, const RepoOrder& order, InodeNo old_parent, const std::string& old_name,
                      InodeNo new_parent, const std::string& new_name) {
  NamespaceState& names = EngineTables::names(engine);
  const std::optional<InodeNo> moved = names.number_if_known(old_parent, old_name);
  const std::optional<InodeNo> replaced = names.number_if_known(new_parent, new_name);
  // A destination that already has the moved number is not retired; retiring it would detach the
  // moved inode itself.
  if (replaced && replaced != moved) {
    co_await retire_inode(engine, *replaced);
    (void)names.forget(order, new_parent, new_name);
  }
  // The moved number goes to the new pair, and its record with it.
  names.move(order, old_parent, old_name, new_parent, new_name);
}

Task<void> retire_inode(KivoLL& engine, InodeNo addr) {
  // The record is marked detached before the awaited buffer removal, so it is already stale while
  // its buffer entry is dropped.
  EngineTables::records(engine).update(addr, [](Inode& i) { i.detached = true; });
  co_await engine.file_wal().remove(addr);
}

}  // namespace kivo::core::ll::mutation
