#include "core/kivo_ll/tables/owed_ids.hpp"

#include <algorithm>
#include <deque>
#include <string_view>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/reset.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

// Points each directory from the repository root down to `parent_addr` at its tree in
// `root`, and returns the id of `entry_name` in the last one.
Task<LlResult<std::optional<client::BlobId>>> rewrite_path(KivoLL& engine, const RepoOrder& order,
                                                           const std::string& org, const std::string& repo,
                                                           InodeNo parent_addr,
                                                           client::TreeId root,
                                                           const std::optional<std::string>& entry_name,
                                                           const tracing::Span& span) {
  LlResult<ParentChain> chain = walk_parent_chain(engine, parent_addr, span.id());
  if (!chain) co_return Unexpected(std::move(chain.error()));
  const std::vector<ChainLink>& path = chain->links;
  client::TreeId current = root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The old backing comes back and is dropped here, outside the table's lock.
    std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(path[i].addr, InodeBacking::tracked_tree(current));
    old.reset();
    if (i + 1 == path.size()) break;
    LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(org, repo, current);
    if (!index) co_return Unexpected(std::move(index.error()));
    const client::RepoTreeEntry* next = (*index)->find(path[i + 1].name);
    if (next == nullptr) {
      co_await drop_vanished_directory(engine, order, path[i + 1], span);
      co_return std::nullopt;
    }
    const auto* tree = std::get_if<BackingOid::Tree>(&next->oid.value);
    if (tree == nullptr) co_return Unexpected(LlError::fault("update_path_oids: expected directory entry, found file"));
    current = tree->id;
  }
  if (!entry_name) co_return std::nullopt;

  LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(org, repo, current);
  if (!index) co_return Unexpected(std::move(index.error()));
  const client::RepoTreeEntry* entry = (*index)->find(*entry_name);
  if (entry == nullptr) co_return std::nullopt;
  if (const auto* blob = std::get_if<BackingOid::Blob>(&entry->oid.value)) co_return blob->id;
  if (const auto* conflict = std::get_if<BackingOid::Conflict>(&entry->oid.value)) {
    if (conflict->adds.empty()) co_return std::nullopt;
    co_return conflict->adds.front();
  }
  co_return std::nullopt;
}

// The stored id that a settled directory's tree gives a file or link, for a record that takes
// its content from the stored tree, or a link made here (which kept its target in the engine).
void settle_file(KivoLL& engine, InodeNo addr, const client::RepoTreeEntry& entry) {
  std::optional<client::BlobId> id;
  if (const auto* blob = std::get_if<BackingOid::Blob>(&entry.oid.value)) id = blob->id;
  if (const auto* conflict = std::get_if<BackingOid::Conflict>(&entry.oid.value); conflict && !conflict->adds.empty())
    id = conflict->adds.front();
  if (!id) return;
  std::optional<InodeBacking> old;
  EngineTables::records(engine).update(addr, [&](Inode& i) {
    const bool made_link = i.attr.itype == InodeType::kSymlink && i.backing.get_if<InodeBacking::Synthetic>();
    if (i.backing.get_if<InodeBacking::Tracked>() == nullptr && !made_link) return;
    InodeBacking fresh = InodeBacking::tracked_blob(*id);
    std::swap(i.backing, fresh);
    old.emplace(std::move(fresh));
  });
  old.reset();  // outside the table's lock
}

// Settles every mark of the repository from `root`, the newest root tree (the caller holds the
// repository's write handle, so no mark is added meanwhile): the repository root and each
// marked directory below it take their ids from it, one listing per marked directory, and the
// marked entries under them theirs. The marks stay visible until all of that is done: a lookup
// running meanwhile must not take a directory's older tree for a marked name. A directory that
// is marked but no longer reachable from the root is given up. On a failed listing every mark
// stays owed (settling again is harmless) and the error is returned.
Task<LlResult<void>> settle(KivoLL& engine, const RepoOrder& order, client::TreeId root, const tracing::Span& span) {
  const std::string org(order.org());
  const std::string repo(order.repo());
  NamespaceState& state = EngineTables::names(engine);
  std::optional<PendingRewrite> owed = state.owed(org, repo);
  if (!owed) co_return LlResult<void>{};
  std::optional<InodeNo> repo_root;
  if (std::optional<InodeNo> org_ino = engine.org_map().addr_of(org)) repo_root = state.number_if_known(*org_ino, repo);
  if (!repo_root) {
    state.forget_owed(order);
    co_return LlResult<void>{};
  }

  struct Step {
    InodeNo dir;
    client::TreeId tree;
  };
  std::deque<Step> todo{Step{*repo_root, root}};
  std::uint64_t listed = 0;
  while (!todo.empty()) {
    const Step step = todo.front();
    todo.pop_front();
    std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(step.dir, InodeBacking::tracked_tree(step.tree));
    old.reset();  // outside the table's lock
    auto marked = owed->changed.find(step.dir);
    if (marked == owed->changed.end()) continue;
    const std::set<std::string, std::less<>> names = std::move(marked->second);
    owed->changed.erase(marked);
    LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(org, repo, step.tree);
    if (!index) co_return Unexpected(std::move(index.error()));
    ++listed;
    for (const std::string& name : names) {
      const std::optional<InodeNo> child = state.number_if_known(step.dir, name);
      if (!child) continue;
      const client::RepoTreeEntry* entry = (*index)->find(name);
      if (entry == nullptr) {
        // Gone from the tree since it was marked. A directory's whole subtree went with it (the
        // service pruned it, or it was removed): what the table keeps below it goes as well.
        const std::optional<InodeAttr> attr = engine.itable().attr(*child);
        if (attr && attr->itype == InodeType::kDirectory) {
          // Named first: GCC 12 destroys a temporary argument of a co_await twice.
          const ChainLink gone{*child, name, step.dir};
          co_await drop_vanished_directory(engine, order, gone, span);
        }
        continue;
      }
      if (const auto* tree = std::get_if<BackingOid::Tree>(&entry->oid.value)) {
        todo.push_back(Step{*child, tree->id});
      } else {
        settle_file(engine, *child, *entry);
      }
    }
  }
  state.forget_owed(order);
  tracing::event(Level::Debug, kLlTarget, "settled owed path ids",
                 {{"org", org}, {"repo", repo}, {"listed", listed},
                  {"given_up", static_cast<std::uint64_t>(owed->changed.size())}},
                 span.id());
  co_return LlResult<void>{};
}

}  // namespace

Task<void> drop_vanished_directory(KivoLL& engine, const RepoOrder& order, const ChainLink& dir,
                                   const tracing::Span& span) {
  if (!order.is_turn()) {
    UnsettledOps vanished;
    vanished.vanished.push_back(UnsettledOps::Vanished{dir.parent, dir.name, dir.addr});
    EngineTables::names(engine).leave_unsettled(order, std::move(vanished));
    engine.settle_soon(std::string(order.org()), std::string(order.repo()));
    tracing::event(Level::Debug, kLlTarget, "a directory gone from the new tree: dropped in the repository's turn",
                   {{"addr", dir.addr}, {"name", dir.name}}, span.id());
    co_return;
  }
  // Read while the records still lead to it.
  LlResult<std::string> path = engine.repo_relative_path(dir.addr);
  std::vector<CollectedInode> stale{CollectedInode{dir.name, dir.addr, dir.parent}};
  const InodeNo top = dir.addr;
  std::vector<CollectedInode> below = engine.itable_collect(std::span(&top, 1));
  stale.insert(stale.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  co_await forget_stale_inodes(engine, order, stale);
  co_await forget_names_below(engine, order, std::span(&top, 1));
  // Its local-only stand-in goes too unless something is left there (a file or link, a directory
  // made here): one that only held what has gone since would show the directory on.
  if (path) {
    NodeRef dropped = EngineTables::names(engine).drop_local_stand_in(order, *path);
    dropped.reset();
  }
  tracing::event(Level::Debug, kLlTarget, "update_path_oids: directory gone from the new tree, dropped its inodes",
                 {{"addr", dir.addr}, {"name", dir.name}, {"dropped_count", stale.size()}}, span.id());
  for (const CollectedInode& s : stale) {
    engine.invalidate(KernelInvalidation::entry(s.parent, s.name));
    engine.invalidate(KernelInvalidation::inode(s.addr));
  }
}

LlResult<void> owe_path_oids(KivoLL& engine, const RepoOrder& order, InodeNo parent,
                             std::optional<std::string_view> entry) {
  tracing::Span span(Level::Debug, kLlTarget, "owe_path_oids", {{"parent_addr", parent}});
  LlResult<ParentChain> chain = walk_parent_chain(engine, parent, span.id());
  if (!chain) return Unexpected(std::move(chain.error()));
  const std::vector<ChainLink>& path = chain->links;
  PendingRewrite changed;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) changed.changed[path[i].addr].insert(path[i + 1].name);
  // The directory itself is marked even without an entry: its own id changed.
  auto& last = changed.changed[path.back().addr];
  if (entry) last.insert(std::string(*entry));
  EngineTables::names(engine).owe(order, changed);
  return {};
}

void owe_path_rewrite(KivoLL& engine, const RepoOrder& order, InodeNo parent) {
  if (LlResult<void> owed = owe_path_oids(engine, order, parent, std::nullopt); !owed) {
    tracing::event(Level::Warn, kLlTarget, "owed path rewrite given up",
                   {{"addr", parent}, {"error", to_string(owed.error())}});
  }
}

void move_owed_name(KivoLL& engine, const RepoOrder& order, InodeNo old_parent, std::string_view old_name,
                    InodeNo new_parent, std::string_view new_name) {
  if (!EngineTables::names(engine).take_owed_name(order, old_parent, old_name)) return;
  if (LlResult<void> moved = owe_path_oids(engine, order, new_parent, new_name); !moved) {
    tracing::event(Level::Warn, kLlTarget, "owed path ids of a moved entry given up",
                   {{"addr", new_parent}, {"name", std::string(new_name)}, {"error", to_string(moved.error())}});
  }
}

bool owes_name(const KivoLL& engine, std::string_view org, std::string_view repo, InodeNo dir, std::string_view name) {
  return engine.namespace_state().owes_name(org, repo, dir, name);
}

bool owes_dir(const KivoLL& engine, std::string_view org, std::string_view repo, InodeNo dir) {
  return engine.namespace_state().owes_dir(org, repo, dir);
}

Task<LlResult<void>> settle_owed(KivoLL& engine, std::string org, std::string repo) {
  if (!engine.namespace_state().owes_any(org, repo)) co_return LlResult<void>{};
  tracing::Span span(Level::Debug, kLlTarget, "settle_owed", {{"org", org}, {"repo", repo}});
  if (!engine.data()) co_return Unexpected(LlError::fault("engine has no data layer"));
  // The repository's turn when nobody holds it (never waited for: the caller may hold it), so that
  // a directory found gone is dropped here; otherwise that is handed to the turn.
  const RepoTurn turn = engine.try_take_turn(org, repo);
  DataResult<WriteHandle> handle = co_await engine.data()->writeable(org, repo);
  if (!handle) co_return Unexpected(LlError::data(std::move(handle.error())));
  // Under the handle no commit runs: the current commit's tree is the newest, and every mark
  // made so far is older than it.
  DataResult<client::TreeId> root = co_await engine.data()->resolve_root_tree(org, repo, *handle);
  if (!root) co_return Unexpected(LlError::data(std::move(root.error())));
  // Named: GCC 12 destroys a class temporary argument of a co_await twice.
  const RepoOrder order = turn ? RepoOrder(turn) : NamespaceState::commit_order(*handle, org, repo);
  co_return co_await settle(engine, order, *root, span);
}

Task<LlResult<std::optional<client::BlobId>>> KivoLL::update_path_oids(const RepoOrder& order, InodeNo parent_addr,
                                                                       client::TreeId new_root_tree_oid,
                                                                       std::optional<std::string> entry_name) {
  tracing::Span span(Level::Debug, kLlTarget, "KivoLL::update_path_oids",
                     {{"parent_addr", parent_addr},
                      {"new_root_tree_oid", client::to_hex(new_root_tree_oid)},
                      {"entry_name", entry_name.value_or("")}});
  auto self = shared_from_this();
  LlResult<OrgRepo> where = resolve_org_repo(parent_addr);
  if (!where) co_return fail(span, std::move(where.error()));
  if (!data_) co_return fail(span, LlError::fault("engine has no data layer"));
  // Ids owed by earlier commits first, from this commit's newer root.
  const bool attached = !itable_.detached(parent_addr).value_or(true);
  if (where->org != order.org() || where->repo != order.repo()) {
    co_return fail(span, LlError::internal("update_path_oids: the inode is in " + where->org + "/" + where->repo +
                                           ", not in the repository whose order the caller holds"));
  }
  if (LlResult<void> settled = co_await settle(*this, order, new_root_tree_oid, span); !settled) {
    tracing::event(Level::Warn, kLlTarget, "owed path ids not settled", {{"error", to_string(settled.error())}},
                   span.id());
  }
  // Settling found the directory gone from this root (the service pruned it, emptied by the
  // commit) and dropped it with what was below it: its ancestors took their ids there, and it has
  // no path left to rewrite.
  if (attached && itable_.detached(parent_addr).value_or(true)) {
    tracing::event(Level::Debug, kLlTarget, "update_path_oids: directory pruned by the service", {}, span.id());
    co_return std::nullopt;
  }
  LlResult<std::optional<client::BlobId>> id =
      co_await rewrite_path(*this, order, where->org, where->repo, parent_addr, new_root_tree_oid, entry_name, span);
  if (!id) co_return fail(span, std::move(id.error()));
  co_return id;
}

}  // namespace kivo::core::ll
