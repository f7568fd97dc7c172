// KivoLL::lookup: the child of a directory inode by name, in one of three branches: under the
// root (organisations), under an organisation (repository roots, opening the repository), and
// inside a repository (stored tree entries first, then the local-only tree).
#include <algorithm>

#include "core/kivo_data/conflict_count.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_data/prefetch.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/lookup.hpp"
#include "core/kivo_ll/read/read.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/panic.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

constexpr std::string_view kOrgInodeMissing = "org inode missing from itable \u2014 invariant violated";

Inode new_record(InodeAttr attr, std::string name, InodeBacking backing) {
  Inode record;
  record.attr = attr;
  record.name = std::move(name);
  record.backing = std::move(backing);
  return record;
}

// Offers `record` to the table (an existing entry of that number stays as it is) and takes a
// counted handle on whatever entry is there, in one step under the entry's lock.
EntryRef insert_and_take(KivoLL& engine, Inode record) {
  const InodeNo addr = record.attr.addr;
  InodeAttr attr = EngineTables::records(engine).insert_or_read_counted(std::move(record));
  return EntryRef{engine.counted_ref(addr), attr};
}

// The revision a repository opens at: the one its configuration entry names (the first entry of
// that organisation, then its first entry of that repository), else its default bookmark.
client::Revision starting_revision(const EngineConfig& config, std::string_view org, std::string_view repo,
                                   std::string default_bookmark) {
  auto org_entry = std::find_if(config.orgs.begin(), config.orgs.end(), [&](const OrgConfig& o) { return o.name == org; });
  if (org_entry != config.orgs.end()) {
    auto repo_entry =
        std::find_if(org_entry->repos.begin(), org_entry->repos.end(), [&](const auto& r) { return r.first == repo; });
    if (repo_entry != org_entry->repos.end() && repo_entry->second) return *repo_entry->second;
  }
  return client::Revision::bookmark(std::move(default_bookmark));
}

LlResult<EntryRef> lookup_org(KivoLL& engine, const tracing::Span& span, const std::string& name) {
  tracing::event(Level::Trace, kLlTarget, "root-block", {}, span.id());
  const std::optional<InodeNo> org_ino = engine.org_map().addr_of(name);
  if (!org_ino) {
    tracing::event(Level::Trace, kLlTarget, "failed to find org ino addr", {}, span.id());
    return Unexpected(LlError::path_not_found(kRootIno, name));
  }
  std::optional<InodeAttr> attr = engine.itable().attr(*org_ino);
  if (!attr) throw platform::Panic(std::string(kOrgInodeMissing));
  return EntryRef{engine.inode_ref(*org_ino), *attr};
}

// The record the table holds under (parent, name), counted, when its number is mapped, it is
// attached and it is still that parent's child of that name: what a lookup would keep and
// answer (it never replaces a record). Nothing otherwise.
// With `kept`, an inode it keeps is answered with a handle that counts nothing.
std::optional<EntryRef> recorded_child(KivoLL& engine, InodeNo parent_ino, std::string_view name,
                                       const KeptInodes* kept = nullptr) {
  const std::optional<InodeNo> addr = engine.namespace_state().number_if_known(parent_ino, name);
  if (!addr) return std::nullopt;
  auto answer = [&](const Inode& i) -> std::optional<InodeAttr> {
    if (i.detached || i.attr.parent != parent_ino || i.name != name) return std::nullopt;
    return i.attr;
  };
  if (kept != nullptr && kept->keeps(*addr)) {
    // Gone meanwhile (its keeper let it go): the counted road below tells.
    if (std::optional<InodeAttr> attr = engine.itable().read(*addr, answer).value_or(std::nullopt)) {
      return EntryRef{engine.uncounted_ref(*addr), *attr};
    }
  }
  InodeRef ref = engine.inode_ref(*addr);
  if (!ref.counted()) return std::nullopt;
  std::optional<InodeAttr> attr = engine.itable().read(*addr, answer).value_or(std::nullopt);
  if (!attr) return std::nullopt;  // `ref` gives its count back
  return EntryRef{std::move(ref), *attr};
}

// Steps after the repository is open and its root tree known: the repository's time, its root
// inode made on first sight (an existing root stays as it is, old root tree included: a revision
// switch re-points it), counted.
EntryRef repo_root_entry(KivoLL& engine, InodeNo org_ino, std::string_view org, std::string name,
                         const client::TreeId& root_tree, const KeptInodes* kept = nullptr) {
  // A root in the table is kept as it is; its repository's time was noted when it was made.
  if (std::optional<EntryRef> made = recorded_child(engine, org_ino, name, kept)) return std::move(*made);
  const WallTime now = engine.clock().now_wall();
  engine.repo_times().insert_if_absent(repo_key(org, name), now);
  InodeAttr attr;
  attr.parent = org_ino;
  attr.crtime = now;
  attr.mtime = now;
  attr.addr = engine.child_addr(org_ino, name);
  attr.uid = engine.config().uid;
  attr.gid = engine.config().gid;
  attr.perm = 0755;
  attr.itype = InodeType::kDirectory;
  return insert_and_take(engine, new_record(attr, std::move(name), InodeBacking::tracked_tree(root_tree)));
}

// `name` names a repository of `org`: opens it (every time: the repository list and the root
// tree are asked again) and returns its root inode, made on first sight.
Task<LlResult<EntryRef>> lookup_repo_root(KivoLL& engine, const tracing::Span& span, InodeNo org_ino, std::string org,
                                          std::string name) {
  tracing::event(Level::Trace, kLlTarget, "org-block", {}, span.id());
  if (!engine.data()) co_return Unexpected(LlError::fault("engine has no data layer"));
  KivoData& data = *engine.data();
  if (!data.is_repo_mounted(org, name)) co_return Unexpected(LlError::not_mounted(org, name));

  DataResult<RepoRef> record = co_await data.get_repo(org, name);
  if (!record) co_return Unexpected(LlError::data(std::move(record.error())));
  client::Revision revision = starting_revision(engine.config(), org, name, std::move(record->default_bookmark));
  DataResult<void> opened = co_await data.ensure_repo_state(org, name, std::move(revision));
  if (!opened) co_return Unexpected(LlError::data(std::move(opened.error())));
  DataResult<client::TreeId> root_tree = co_await data.resolve_root_tree(org, name);
  if (!root_tree) co_return Unexpected(LlError::data(std::move(root_tree.error())));
  co_return repo_root_entry(engine, org_ino, org, std::move(name), *root_tree);
}

// The same steps answered from the data layer's warm state: the repository list cached, the
// repository open (so the starting revision would be ignored), its revision readable at once
// and its commit's root tree known. Nothing when one of them would have to wait.
std::optional<LlResult<EntryRef>> lookup_repo_root_now(KivoLL& engine, const tracing::Span& span, InodeNo org_ino,
                                                       std::string_view org, std::string_view name,
                                                       const KeptInodes* kept) {
  if (!engine.data()) return std::nullopt;  // the full lookup reports it
  KivoData& data = *engine.data();
  if (!data.is_repo_mounted(org, name)) return std::nullopt;
  std::optional<DataResult<RepoRef>> record = data.get_repo_now(org, name);
  if (!record) return std::nullopt;
  std::optional<client::TreeId> root_tree;
  if (*record) {
    root_tree = data.root_tree_now(org, name);
    if (!root_tree) return std::nullopt;
  }
  tracing::event(Level::Trace, kLlTarget, "org-block", {}, span.id());
  if (!*record) return Unexpected(LlError::data(std::move(record->error())));
  return repo_root_entry(engine, org_ino, org, std::string(name), *root_tree, kept);
}

// The backing of a stored entry found at `path`: its own object id, or the sides of a conflict
// the repository's current change records for that path; ignored-tracked when the ignore rules
// keep the path local, with the local copy an earlier write left in the local-only tree.
InodeBacking stored_entry_backing(KivoLL& engine, const RepoLocation& where, const std::string& path,
                                  const client::RepoTreeEntry& entry, bool ignored) {
  BackingOid oid = entry.oid;
  if (std::holds_alternative<BackingOid::Blob>(oid.value)) {
    if (auto conflicts = may_have_conflicts() ? engine.data()->conflict_map(where.org, where.repo) : nullptr) {
      if (auto it = conflicts->find(path); it != conflicts->end()) oid = BackingOid{it->second};
    }
  }
  if (!ignored) return InodeBacking::tracked(std::move(oid));
  std::shared_ptr<EphemeralNode> local;
  if (entry.kind == client::TreeEntryKind::kFile && engine.ephemeral() != nullptr) {
    local = engine.ephemeral()->resolve_path(where.org, where.repo, path);
    if (local && local->kind() != EphemeralNode::Kind::kFile) local = nullptr;
  }
  return InodeBacking::ignored_tracked(std::move(oid), std::move(local));
}

// The backing of a directory that is still in the table and not retired; nothing otherwise. A
// lookup below a retired directory (a walk that held it while a switch or a removal retired it)
// answers Stale: a record made there from the old tree would outlive it, attached, under a parent
// nothing reaches any more.
std::optional<InodeBacking> attached_backing(KivoLL& engine, InodeNo dir) {
  return engine.itable()
      .read(dir, [](const Inode& i) { return i.detached ? std::optional<InodeBacking>() : std::optional(i.backing); })
      .value_or(std::nullopt);
}

// A stored entry this process removed or moved away (an ignored one, local-only): passed over,
// so the name is looked for in the local-only tree.
bool hidden_here(KivoLL& engine, const RepoLocation& where, std::string_view name) {
  EphemeralHeap* local = engine.ephemeral();
  return local != nullptr && engine.namespace_state().hides_any() &&
         engine.namespace_state().hidden(where.org, where.repo, child_path(where.path, name));
}

// What a stored entry's record is made of, decided without waiting; `ask_buffer` says whether the
// write buffer holds content for the file (its size is then the file's size, and is asked).
struct StoredChild {
  InodeAttr attr;
  InodeBacking backing;
  std::optional<client::TreeId> prefetch;
  bool ask_buffer = false;
};

// `rules`: the repository's ignore tracker when the caller has it at hand (null: the data layer
// is asked).
StoredChild stored_child(KivoLL& engine, InodeNo parent_ino, const RepoLocation& where,
                         const client::RepoTreeEntry& entry, const std::string& name, WallTime stamp,
                         const IgnoreTracker* rules = nullptr) {
  const std::string path = child_path(where.path, name);
  const bool is_dir = entry.kind == client::TreeEntryKind::kDirectory;
  const bool ignored = rules != nullptr ? rules->is_ignored(path, is_dir)
                                        : engine.data()->is_ignored(where.org, where.repo, path, is_dir);
  StoredChild child;
  child.backing = stored_entry_backing(engine, where, path, entry, ignored);
  // Directories go to the prefetcher whether or not the ignore rules keep them local.
  const BackingOid* oid = child.backing.oid();
  if (const auto* t = std::get_if<BackingOid::Tree>(&oid->value); t != nullptr && is_dir) child.prefetch = t->id;

  const InodeNo addr = engine.child_addr(parent_ino, name);
  child.attr = stored_entry_attr(entry, parent_ino, addr, stamp, engine.config().uid, engine.config().gid);
  child.attr.mtime = engine.shown_mtime(addr, stamp);
  // An ignored file written here holds its content and mode in its local copy, not in the stored
  // entry: a record made again after the last one was evicted takes them from the copy.
  if (const auto* ignored_entry = child.backing.get_if<InodeBacking::IgnoredTracked>(); ignored_entry && ignored_entry->local) {
    const NodeStat local = ignored_entry->local->stat();
    child.attr.size = local.size;
    child.attr.perm = local.mode;
  }
  // Content still in the write buffer is the file's content, whatever the tree says: the tree
  // can be older than what was stored (a commit whose path ids are still owed) or than what
  // waits to be. (Asked only of a buffer that holds the number: most lookups meet none.)
  child.ask_buffer = child.backing.get_if<InodeBacking::Tracked>() != nullptr &&
                     entry.kind == client::TreeEntryKind::kFile && has_buffered_writes(engine, addr);
  return child;
}

EntryRef place_stored(KivoLL& engine, const RepoLocation& where, const std::string& name, StoredChild child) {
  EntryRef found = insert_and_take(engine, new_record(child.attr, name, std::move(child.backing)));
  if (child.prefetch && engine.prefetcher()) engine.prefetcher()->prefetch_tree(where.org, where.repo, *child.prefetch);
  return found;
}

// The child `name` of a directory whose stored tree is `tree`; nothing when the tree lacks it.
Task<LlResult<std::optional<EntryRef>>> lookup_stored(KivoLL& engine, InodeNo parent_ino, const RepoLocation& where,
                                                      client::TreeId tree, const std::string& name, WallTime stamp) {
  LlResult<std::shared_ptr<const TreeIndex>> index = engine.tree_indexes()->get(tree);
  if (!*index) index = co_await engine.tree_index(where.org, where.repo, tree);
  if (!index) co_return Unexpected(std::move(index.error()));
  if (LlResult<void> probed = co_await probe_rule_files(engine, where, **index); !probed)
    co_return Unexpected(std::move(probed.error()));

  const client::RepoTreeEntry* entry = (*index)->find(name);
  if (entry == nullptr || hidden_here(engine, where, name)) co_return std::optional<EntryRef>();
  StoredChild child = stored_child(engine, parent_ino, where, *entry, name, stamp);
  if (child.ask_buffer) {
    if (std::optional<std::uint64_t> buffered = co_await engine.file_wal().buffered_size(child.attr.addr)) {
      child.attr.size = *buffered;
    }
  }
  co_return std::optional<EntryRef>(place_stored(engine, where, name, std::move(child)));
}

// The child `name` in the local-only tree, below the parent's own node or below the node at the
// parent's path.
LlResult<EntryRef> lookup_local(KivoLL& engine, InodeNo parent_ino, const RepoLocation& where,
                                const InodeBacking& parent_backing, const std::string& name, WallTime stamp) {
  std::shared_ptr<EphemeralNode> dir;
  if (const auto* own = parent_backing.get_if<InodeBacking::LocalOnly>()) {
    dir = own->node;
  } else if (engine.ephemeral() != nullptr) {
    dir = engine.ephemeral()->resolve_path(where.org, where.repo, where.path);
  }
  if (!dir) return Unexpected(LlError::path_not_found(parent_ino, name));
  std::optional<EphemeralEntry> child = dir->lookup_child(name);
  if (!child) return Unexpected(LlError::path_not_found(parent_ino, name));

  InodeBacking backing = InodeBacking::local_only(child->node);
  if (child->itype == InodeType::kDirectory) {
    // A directory outside the ignore rules is synthetic: its children are found again by path.
    const bool ignored =
        engine.data() && engine.data()->is_ignored(where.org, where.repo, child_path(where.path, name), true);
    if (!ignored) backing = InodeBacking::synthetic();
  }
  InodeAttr attr;
  attr.parent = parent_ino;
  attr.crtime = stamp;
  attr.addr = engine.child_addr(parent_ino, name);
  attr.mtime = engine.shown_mtime(attr.addr, stamp);
  attr.size = child->size;
  attr.uid = engine.config().uid;
  attr.gid = engine.config().gid;
  attr.perm = child->mode;
  attr.itype = child->itype;
  return insert_and_take(engine, new_record(attr, name, std::move(backing)));
}

// `parent_ino` lies inside a repository.
Task<LlResult<EntryRef>> lookup_in_repo(KivoLL& engine, const tracing::Span& span, InodeNo parent_ino,
                                        std::string name) {
  tracing::event(Level::Trace, kLlTarget, "repo-block", {}, span.id());
  LlResult<RepoLocation> where = engine.resolve_repo_location(parent_ino);
  if (!where) co_return Unexpected(std::move(where.error()));
  // A name a recent commit changed: the directory's tree may be older than that change. The
  // table's record answered for the name if it had one (`lookup_in_table`, tried first); without
  // one, the repository's owed ids are settled first (tables/owed_ids.hpp).
  if (owes_name(engine, where->org, where->repo, parent_ino, name)) {
    LlResult<void> settled = co_await settle_owed(engine, where->org, where->repo);
    if (!settled) co_return Unexpected(std::move(settled.error()));
  }
  const WallTime stamp = engine.repo_time(where->org, where->repo);
  std::optional<InodeBacking> parent_backing = attached_backing(engine, parent_ino);
  if (!parent_backing) co_return Unexpected(LlError::stale(parent_ino));

  if (const BackingOid* oid = parent_backing->oid()) {
    if (std::holds_alternative<BackingOid::Blob>(oid->value))
      co_return Unexpected(LlError::fault("resolving a child against a non-directory inode"));
    if (std::holds_alternative<BackingOid::Conflict>(oid->value))
      co_return Unexpected(LlError::fault("conflicted OID used as directory backing"));
    const client::TreeId tree = std::get<BackingOid::Tree>(oid->value).id;
    LlResult<std::optional<EntryRef>> stored = co_await lookup_stored(engine, parent_ino, *where, tree, name, stamp);
    if (!stored) co_return Unexpected(std::move(stored.error()));
    if (*stored) co_return std::move(**stored);
  }
  co_return lookup_local(engine, parent_ino, *where, *parent_backing, name, stamp);
}

// The same branch when nothing has to be waited for: the parent's tree indexed already, its
// rule files loaded, and no buffered content to measure. Nothing otherwise.
std::optional<LlResult<EntryRef>> lookup_in_repo_now(KivoLL& engine, const tracing::Span& span, InodeNo parent_ino,
                                                     std::string_view name_view) {
  LlResult<RepoLocation> where = engine.resolve_repo_location(parent_ino);
  if (!where) return std::nullopt;
  // A name a recent commit changed waits for the repository's owed ids.
  if (owes_name(engine, where->org, where->repo, parent_ino, name_view)) return std::nullopt;
  std::optional<InodeBacking> parent_backing = attached_backing(engine, parent_ino);
  if (!parent_backing) return Unexpected(LlError::stale(parent_ino));
  const std::string name(name_view);
  const WallTime stamp = engine.repo_time(where->org, where->repo);
  std::optional<LlResult<EntryRef>> found;
  if (const BackingOid* oid = parent_backing->oid()) {
    const auto* tree = std::get_if<BackingOid::Tree>(&oid->value);
    if (tree == nullptr) return std::nullopt;  // a fault the full lookup reports
    std::shared_ptr<const TreeIndex> index = engine.tree_indexes()->get(tree->id);
    if (!index) return std::nullopt;
    // The directory's rule files loaded already (a probe would wait for their content).
    const std::shared_ptr<IgnoreTracker> rules = engine.data()->ignore_tracker(where->org, where->repo);
    if (!rules || !rules->is_probed(where->path)) return std::nullopt;
    if (const client::RepoTreeEntry* entry = index->find(name); entry != nullptr && !hidden_here(engine, *where, name)) {
      StoredChild child = stored_child(engine, parent_ino, *where, *entry, name, stamp, rules.get());
      if (child.ask_buffer) return std::nullopt;
      found = place_stored(engine, *where, name, std::move(child));
    }
  }
  if (!found) found = lookup_local(engine, parent_ino, *where, *parent_backing, name, stamp);
  tracing::event(Level::Trace, kLlTarget, "repo-block", {}, span.id());
  return found;
}

// The answer of `lookup` when nothing has to be waited for, under the caller's span; nothing
// otherwise (nothing written then but numbers for names).
std::optional<LlResult<EntryRef>> lookup_without_waiting(KivoLL& engine, const tracing::Span& span,
                                                         const InodeRef& parent, std::string_view name,
                                                         const KeptInodes* kept = nullptr) {
  const InodeNo parent_ino = parent.addr();
  if (std::optional<EntryRef> held = engine.lookup_in_table(parent, name, kept)) return std::move(*held);
  if (parent_ino == kRootIno) return lookup_org(engine, span, std::string(name));
  if (std::optional<std::string> org = engine.org_map().name_of(parent_ino)) {
    return lookup_repo_root_now(engine, span, parent_ino, *org, name, kept);
  }
  return lookup_in_repo_now(engine, span, parent_ino, name);
}

}  // namespace

Task<LlResult<EntryRef>> KivoLL::lookup(const InodeRef& parent, std::string name) {
  const InodeNo parent_ino = parent.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "lookup", {"name", name}, {"parent_ino", parent_ino});
  LlResult<EntryRef> found;
  if (std::optional<LlResult<EntryRef>> now = lookup_without_waiting(*this, span, parent, name)) {
    found = std::move(*now);
  } else if (std::optional<std::string> org = org_map_.name_of(parent_ino)) {
    found = co_await lookup_repo_root(*this, span, parent_ino, std::move(*org), std::move(name));
  } else {
    found = co_await lookup_in_repo(*this, span, parent_ino, std::move(name));
  }
  if (!found) co_return fail(span, std::move(found.error()));
  co_return found;
}

std::optional<LlResult<EntryRef>> KivoLL::lookup_now(const InodeRef& parent, std::string_view name,
                                                     const KeptInodes* kept) {
  KIVO_SPAN(span, Level::Debug, kLlTarget, "lookup", {"name", name}, {"parent_ino", parent.addr()});
  std::optional<LlResult<EntryRef>> found = lookup_without_waiting(*this, span, parent, name, kept);
  if (found && !*found) return fail(span, std::move(found->error()));
  return found;
}

namespace {

// The entry of the stored tree a lookup would make the record of `name` in `parent_ino` from,
// without waiting: the directory's listing indexed, its rule files loaded, the name not owed.
// Nothing when one of them is missing, or the tree has no such name.
struct StoredName {
  RepoLocation where;
  std::shared_ptr<const TreeIndex> index;  // holds `entry`
  std::shared_ptr<IgnoreTracker> rules;
  const client::RepoTreeEntry* entry = nullptr;
};

std::optional<StoredName> stored_name_now(KivoLL& engine, InodeNo parent_ino, std::string_view name) {
  LlResult<RepoLocation> where = engine.resolve_repo_location(parent_ino);
  if (!where) return std::nullopt;
  if (owes_name(engine, where->org, where->repo, parent_ino, name)) return std::nullopt;  // lookup settles them
  std::optional<InodeBacking> parent_backing = attached_backing(engine, parent_ino);
  if (!parent_backing) return std::nullopt;  // lookup answers Stale
  const BackingOid* oid = parent_backing->oid();
  const auto* tree = oid != nullptr ? std::get_if<BackingOid::Tree>(&oid->value) : nullptr;
  if (tree == nullptr) return std::nullopt;
  std::shared_ptr<const TreeIndex> index = engine.tree_indexes()->get(tree->id);
  if (!index) return std::nullopt;
  std::shared_ptr<IgnoreTracker> rules = engine.data()->ignore_tracker(where->org, where->repo);
  if (!rules || !rules->is_probed(where->path)) return std::nullopt;
  const client::RepoTreeEntry* entry = index->find(name);
  // A local-only name, a hidden stored one, or none: lookup tells.
  if (entry == nullptr || hidden_here(engine, *where, name)) return std::nullopt;
  return StoredName{std::move(*where), std::move(index), std::move(rules), entry};
}

// Whether `backing` is a file in conflict (only getattr measures its text).
bool conflicted(const InodeBacking& backing) {
  const auto* tracked = backing.get_if<InodeBacking::Tracked>();
  return tracked != nullptr && std::holds_alternative<ConflictSides>(tracked->oid.value);
}

}  // namespace

std::optional<InodeAttr> KivoLL::lookup_attr_now(const InodeRef& parent, std::string_view name) {
  const InodeNo parent_ino = parent.addr();
  // The root's and the organisations' children stay in the table while anyone walks them.
  if (parent_ino == kRootIno || org_map_.contains_addr(parent_ino)) return std::nullopt;
  KIVO_SPAN(span, Level::Debug, kLlTarget, "lookup", {"name", name}, {"parent_ino", parent_ino});
  if (const std::optional<InodeNo> addr = names_.number_if_known(parent_ino, name)) {
    bool held = false;
    const std::optional<InodeAttr> attr = itable_.read(*addr, [&](const Inode& i) -> std::optional<InodeAttr> {
      held = true;
      if (i.detached || i.attr.parent != parent_ino || i.name != name) return std::nullopt;
      if (conflicted(i.backing)) return std::nullopt;  // getattr measures it
      return i.attr;
    }).value_or(std::nullopt);
    if (held) return attr;  // a record lookup would keep, or one only lookup can judge
  }
  // No record: the one a lookup would make from the stored tree.
  std::optional<StoredName> stored = stored_name_now(*this, parent_ino, name);
  if (!stored) return std::nullopt;
  const RepoLocation& where = stored->where;
  const std::string child_name(name);
  StoredChild child = stored_child(*this, parent_ino, where, *stored->entry, child_name,
                                   repo_time(where.org, where.repo), stored->rules.get());
  if (child.ask_buffer || conflicted(child.backing)) return std::nullopt;
  tracing::event(Level::Trace, kLlTarget, "repo-block", {}, span.id());
  // Directories go to the prefetcher as when their record is made.
  if (child.prefetch && prefetcher()) prefetcher()->prefetch_tree(where.org, where.repo, *child.prefetch);
  return child.attr;
}

std::optional<InodeType> lookup_type_now(KivoLL& engine, const InodeRef& parent, std::string_view name) {
  const InodeNo parent_ino = parent.addr();
  if (parent_ino == kRootIno || engine.org_map().contains_addr(parent_ino)) return std::nullopt;
  KIVO_SPAN(span, Level::Debug, kLlTarget, "lookup", {"name", name}, {"parent_ino", parent_ino});
  if (const std::optional<InodeNo> addr = engine.namespace_state().number_if_known(parent_ino, name)) {
    bool held = false;
    const std::optional<InodeType> type = engine.itable().read(*addr, [&](const Inode& i) -> std::optional<InodeType> {
      held = true;
      if (i.detached || i.attr.parent != parent_ino || i.name != name || conflicted(i.backing)) return std::nullopt;
      return i.attr.itype;
    }).value_or(std::nullopt);
    if (held) return type;
  }
  std::optional<StoredName> stored = stored_name_now(engine, parent_ino, name);
  if (!stored) return std::nullopt;
  const RepoLocation& where = stored->where;
  const client::RepoTreeEntry& entry = *stored->entry;
  // A file the current change has in conflict: lookup_attr_now leaves it to getattr.
  if (std::holds_alternative<BackingOid::Blob>(entry.oid.value) && may_have_conflicts()) {
    if (auto conflicts = engine.data()->conflict_map(where.org, where.repo);
        conflicts && conflicts->contains(child_path(where.path, name))) {
      return std::nullopt;
    }
  }
  tracing::event(Level::Trace, kLlTarget, "repo-block", {}, span.id());
  // Directories go to the prefetcher as when their record is made.
  if (entry.kind == client::TreeEntryKind::kDirectory && engine.prefetcher()) {
    if (const auto* tree = std::get_if<BackingOid::Tree>(&entry.oid.value)) {
      engine.prefetcher()->prefetch_tree(where.org, where.repo, tree->id);
    }
  }
  return itype_of(entry.kind);
}

std::optional<EntryRef> KivoLL::lookup_in_table(const InodeRef& parent, std::string_view name,
                                                const KeptInodes* kept) {
  // A lookup never replaces a record (insert_and_take keeps the one there), so the record under
  // the name is the answer a full lookup would give: its listing, ignore decision and new record
  // would all be dropped. Names leave the map when their entry goes (unlink, rename, a revision
  // switch), so a mapped number whose record is present, attached and still under this parent
  // and name is the name's entry now.
  const InodeNo parent_ino = parent.addr();
  if (parent_ino == kRootIno) {
    // An organisation: the root branch waits for nothing either.
    const std::optional<InodeNo> org = org_map_.addr_of(name);
    if (!org) return std::nullopt;
    // An organisation stays in the table for the engine's life: a caller with kept inodes
    // needs no count on it.
    InodeRef ref = kept != nullptr ? uncounted_ref(*org) : inode_ref(*org);
    std::optional<InodeAttr> attr = itable_.attr(*org);
    if ((kept == nullptr && !ref.counted()) || !attr) return std::nullopt;
    return EntryRef{std::move(ref), *attr};
  }
  if (org_map_.contains_addr(parent_ino)) return std::nullopt;  // opening a repository may wait
  return recorded_child(*this, parent_ino, name, kept);
}

}  // namespace kivo::core::ll
