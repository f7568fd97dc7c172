// KivoLL::opendir and KivoLL::readdir: a directory's listing, taken once at opendir (the root's
// organisations, an organisation's repositories, or a repository directory's stored entries
// followed by the local-only children they do not name), and copies of it.
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_data/prefetch.hpp"
#include "core/kivo_ll/heaps/ephemeral_heap.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/read/read.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "platform/panic.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

using Entries = std::vector<FsEntry>;

Entries list_orgs(const KivoLL& engine) {
  Entries entries;
  for (auto& [name, addr] : engine.org_map().entries()) {
    std::optional<InodeAttr> attr = engine.itable().attr(addr);
    if (!attr) throw platform::Panic("org inode missing from itable \u2014 invariant violated");
    entries.push_back(FsEntry{std::move(name), *attr});
  }
  return entries;
}

Task<LlResult<Entries>> list_repos(KivoLL& engine, InodeNo org_ino, std::string org) {
  const WallTime now = engine.clock().now_wall();
  if (!engine.data()) co_return Unexpected(LlError::fault("engine has no data layer"));
  // Every repository of the organisation, mounted or not; none is opened.
  DataResult<RepoList> repos = co_await engine.data()->ls_repos(std::move(org));
  if (!repos) co_return Unexpected(LlError::data(std::move(repos.error())));
  Entries entries;
  entries.reserve(repos->size());
  for (RepoRef& repo : *repos) {
    InodeAttr attr;
    attr.parent = org_ino;
    attr.crtime = now;
    attr.mtime = now;
    attr.addr = engine.child_addr(org_ino, repo.name);
    attr.uid = engine.config().uid;
    attr.gid = engine.config().gid;
    attr.perm = 0755;
    attr.itype = InodeType::kDirectory;
    entries.push_back(FsEntry{std::move(repo.name), attr});
  }
  co_return entries;
}

// The directory's stored entries, in the service's order; none for a backing without a tree.
Task<LlResult<std::shared_ptr<const TreeIndex>>> stored_listing(KivoLL& engine, const RepoLocation& where,
                                                                const InodeBacking& backing) {
  const BackingOid* oid = backing.oid();
  const auto* tree = oid ? std::get_if<BackingOid::Tree>(&oid->value) : nullptr;
  if (tree == nullptr) co_return std::shared_ptr<const TreeIndex>();
  // Handed to the prefetcher before it is listed, so the blobs a reader wants next are on their way.
  if (engine.prefetcher()) engine.prefetcher()->prefetch_tree(where.org, where.repo, tree->id);
  LlResult<std::shared_ptr<const TreeIndex>> index = co_await engine.tree_index(where.org, where.repo, tree->id);
  if (!index) co_return Unexpected(std::move(index.error()));
  if (LlResult<void> probed = co_await probe_rule_files(engine, where, **index); !probed)
    co_return Unexpected(std::move(probed.error()));
  co_return std::move(*index);
}

Task<LlResult<Entries>> list_repo_dir(KivoLL& engine, InodeNo dir_ino) {
  LlResult<RepoLocation> where = engine.resolve_repo_location(dir_ino);
  if (!where) co_return Unexpected(std::move(where.error()));
  const WallTime stamp = engine.repo_time(where->org, where->repo);
  // A directory a recent commit changed holds an older tree's id: settled first (tables/owed_ids.hpp).
  if (owes_dir(engine, where->org, where->repo, dir_ino)) {
    LlResult<void> settled = co_await settle_owed(engine, where->org, where->repo);
    if (!settled) co_return Unexpected(std::move(settled.error()));
  }
  std::optional<InodeBacking> backing = engine.itable().backing(dir_ino);
  if (!backing) co_return Unexpected(LlError::stale(dir_ino));  // evicted under the caller

  LlResult<std::shared_ptr<const TreeIndex>> stored = co_await stored_listing(engine, *where, *backing);
  if (!stored) co_return Unexpected(std::move(stored.error()));
  const std::uint32_t uid = engine.config().uid;
  const std::uint32_t gid = engine.config().gid;
  // Stored entries hidden here (ignored ones removed or moved away locally) are passed over, and
  // do not shadow a local-only child of their name.
  EphemeralHeap* heap = engine.ephemeral();
  const bool hides = heap != nullptr && engine.namespace_state().hides_any();
  const auto hidden = [&](std::string_view name) {
    return hides && engine.namespace_state().hidden(where->org, where->repo, child_path(where->path, name));
  };
  Entries entries;
  if (*stored) {
    entries.reserve((*stored)->entries().size());
    for (const client::RepoTreeEntry& entry : (*stored)->entries()) {
      if (hidden(entry.name)) continue;
      const InodeNo addr = engine.child_addr(dir_ino, entry.name);
      FsEntry listed{entry.name, stored_entry_attr(entry, dir_ino, addr, stamp, uid, gid)};
      listed.attr.mtime = engine.shown_mtime(addr, stamp);
      entries.push_back(std::move(listed));
    }
  }

  std::shared_ptr<EphemeralNode> local;
  if (const auto* own = backing->get_if<InodeBacking::LocalOnly>()) {
    local = own->node;
  } else if (engine.ephemeral() != nullptr) {
    local = engine.ephemeral()->resolve_path(where->org, where->repo, where->path);
  }
  if (!local) co_return entries;
  // A stored entry shadows a local-only child of the same name.
  for (EphemeralEntry& child : local->list_children()) {
    if (*stored && (*stored)->find(child.name) != nullptr && !hidden(child.name)) continue;
    InodeAttr attr;
    attr.parent = dir_ino;
    attr.crtime = stamp;
    attr.addr = engine.child_addr(dir_ino, child.name);
    attr.mtime = engine.shown_mtime(attr.addr, stamp);
    attr.size = child.size;
    attr.uid = uid;
    attr.gid = gid;
    attr.perm = child.mode;
    attr.itype = child.itype;
    entries.push_back(FsEntry{std::move(child.name), attr});
  }
  co_return entries;
}

}  // namespace

Task<LlResult<DirHandle>> KivoLL::opendir(const InodeRef& ino) {
  const InodeNo addr = ino.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "opendir", {"ino", addr});
  // Taken first: a failed opendir uses up its number too.
  const std::uint64_t fh = take_fh();
  LlResult<Entries> entries;
  if (addr == kRootIno) {
    entries = list_orgs(*this);
  } else if (std::optional<std::string> org = org_map_.name_of(addr)) {
    entries = co_await list_repos(*this, addr, std::move(*org));
  } else {
    entries = co_await list_repo_dir(*this, addr);
  }
  if (!entries) co_return fail(span, std::move(entries.error()));
  co_return DirHandle{std::move(*entries), addr, fh};
}

std::vector<FsEntry> KivoLL::readdir(const DirHandle& handle) const {
  KIVO_SPAN(span, Level::Debug, kLlTarget, "readdir", {"fh", handle.fh});
  return handle.entries;
}

}  // namespace kivo::core::ll
