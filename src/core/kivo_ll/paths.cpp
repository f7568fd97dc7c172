#include "core/kivo_ll/paths.hpp"

#include <algorithm>
#include <string_view>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/location.hpp"
#include "core/kivo_ll/tree_index.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

struct PathStep {
  InodeNo addr;
  std::string name;
  InodeNo parent;
};

// The inodes from the repository root down to `addr`, both included, by walking up the parents.
LlResult<std::vector<PathStep>> path_from_root(const KivoLL& engine, InodeNo addr, const tracing::Span& span) {
  struct Up {
    std::string name;
    std::optional<InodeNo> parent;
  };
  std::vector<PathStep> steps;
  InodeNo current = addr;
  for (std::uint32_t visited = 0; visited < MAX_PARENT_WALK_DEPTH; ++visited) {
    std::optional<Up> up = engine.itable().read(current, [](const Inode& i) { return Up{i.name, i.attr.parent}; });
    if (!up) return Unexpected(LlError::fault("itable lookup failed on active inode"));
    if (!up->parent) return Unexpected(LlError::fault("walk-up reached None parent on repo-interior inode"));
    steps.push_back(PathStep{current, std::move(up->name), *up->parent});
    if (engine.org_map().contains_addr(*up->parent)) {
      std::reverse(steps.begin(), steps.end());
      return steps;
    }
    current = *up->parent;
  }
  tracing::event(Level::Error, kLlTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", {{"addr", addr}}, span.id());
  return Unexpected(LlError::internal("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(addr)));
}

// A directory on the written path is not in the new tree: the service pruned it (an operation
// left it empty). Everything known below it stands for nothing stored any more, and goes as a
// revision switch would drop it.
Task<void> drop_vanished_directory(KivoLL& engine, const PathStep& dir, const tracing::Span& span) {
  std::vector<CollectedInode> stale{CollectedInode{dir.name, dir.addr, dir.parent}};
  const InodeNo top = dir.addr;
  std::vector<CollectedInode> below = engine.itable_collect(std::span(&top, 1));
  stale.insert(stale.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  co_await forget_stale_inodes(engine, stale);
  co_await forget_names_below(engine, std::span(&top, 1));
  tracing::event(Level::Debug, kLlTarget, "update_path_oids: directory gone from the new tree, dropped its inodes",
                 {{"addr", dir.addr}, {"name", dir.name}, {"dropped_count", stale.size()}}, span.id());
  for (const CollectedInode& s : stale) {
    engine.invalidate(KernelInvalidation::entry(s.parent, s.name));
    engine.invalidate(KernelInvalidation::inode(s.addr));
  }
}

// Points each directory from the repository root down to `parent_addr` at its tree in
// `root`, and returns the id of `entry_name` in the last one.
Task<LlResult<std::optional<client::BlobId>>> rewrite_path(KivoLL& engine, const std::string& org,
                                                           const std::string& repo, InodeNo parent_addr,
                                                           client::TreeId root,
                                                           const std::optional<std::string>& entry_name,
                                                           const tracing::Span& span) {
  LlResult<std::vector<PathStep>> path = path_from_root(engine, parent_addr, span);
  if (!path) co_return Unexpected(std::move(path.error()));
  client::TreeId current = root;
  for (std::size_t i = 0; i < path->size(); ++i) {
    // The old backing comes back and is dropped here, outside the table's lock.
    std::optional<InodeBacking> old = engine.itable().replace_backing((*path)[i].addr, InodeBacking::tracked_tree(current));
    old.reset();
    if (i + 1 == path->size()) break;
    LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(org, repo, current);
    if (!index) co_return Unexpected(std::move(index.error()));
    const client::RepoTreeEntry* next = (*index)->find((*path)[i + 1].name);
    if (next == nullptr) {
      co_await drop_vanished_directory(engine, (*path)[i + 1], span);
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

// The rewrites a committed flush of this repository could not finish, done now from `root`
// (the newest root: every caller holds the repository's write handle and has just committed).
// One that fails on the service stays owed; one whose directory left the table is given up.
Task<void> settle_pending(KivoLL& engine, const std::string& org, const std::string& repo, InodeNo skip,
                          client::TreeId root, const tracing::Span& span) {
  const std::string key = repo_key(org, repo);
  std::optional<PendingRewrite> pending = engine.pending_rewrites().remove(key);
  if (!pending) co_return;
  for (InodeNo parent : pending->parents) {
    if (parent == skip) continue;  // the caller's own rewrite covers it
    LlResult<std::optional<client::BlobId>> done = co_await rewrite_path(engine, org, repo, parent, root, std::nullopt, span);
    if (done) continue;
    tracing::event(Level::Warn, kLlTarget, "owed path rewrite failed", {{"addr", parent}, {"error", to_string(done.error())}},
                   span.id());
    if (done.error().get_if<LlError::Data>() != nullptr) owe_path_rewrite(engine, org, repo, parent);
  }
}

}  // namespace

void owe_path_rewrite(KivoLL& engine, std::string_view org, std::string_view repo, InodeNo parent) {
  const std::string key = repo_key(org, repo);
  for (;;) {
    const bool added = engine.pending_rewrites().with(key, [&](PendingRewrite& p) {
      if (std::find(p.parents.begin(), p.parents.end(), parent) == p.parents.end()) p.parents.push_back(parent);
    });
    if (added || engine.pending_rewrites().insert_if_absent(key, PendingRewrite{{parent}})) return;
  }
}

Task<LlResult<std::optional<client::BlobId>>> KivoLL::update_path_oids(InodeNo parent_addr,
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
  co_await settle_pending(*this, where->org, where->repo, parent_addr, new_root_tree_oid, span);
  LlResult<std::optional<client::BlobId>> id =
      co_await rewrite_path(*this, where->org, where->repo, parent_addr, new_root_tree_oid, entry_name, span);
  if (!id) co_return fail(span, std::move(id.error()));
  co_return id;
}

}  // namespace kivo::core::ll
