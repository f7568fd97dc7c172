#include "core/kivo_ll/mutations/roads.hpp"

#include <map>
#include <span>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "core/kivo_ll/tables/tree_index.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::roads {

namespace tracing = platform::tracing;
using tracing::Level;

namespace {

// How many times a file made tracked is sent before the move reports the failure.
constexpr int kStoreAttempts = 3;

std::string node_bytes(const EphemeralNode& node) {
  if (node.kind() == EphemeralNode::Kind::kSymlink) return node.read_link().value_or(std::string());
  std::optional<SharedBytes> all = node.read_all();
  return all && *all ? std::string((*all)->view()) : std::string();
}

// A file or link of the local-only tree found below the moved entry.
struct Found {
  std::string path;
  InodeNo parent;
  std::string name;
  NodeRef dir;
  NodeRef node;
  std::vector<InodeNo> dirs;  // the directories' numbers from the moved entry's parent down to `parent`
};

// Every file and link at or below `node` (at `path`, named `name` in the directory numbered
// `parent`, held by `dir`), depth first.
void collect(KivoLL& engine, const std::string& path, InodeNo parent, const std::string& name, const NodeRef& dir,
             const NodeRef& node, std::vector<InodeNo> dirs, std::vector<Found>& out) {
  dirs.push_back(parent);
  if (!node->is_dir()) {
    out.push_back(Found{path, parent, name, dir, node, std::move(dirs)});
    return;
  }
  const InodeNo self = engine.child_addr(parent, name);
  for (const EphemeralEntry& child : node->list_children())
    collect(engine, child_path(path, child.name), self, child.name, node, child.node, dirs, out);
}

// The deepest of `dirs` (each below the one before) down to which every directory has a record.
InodeNo deepest_recorded(KivoLL& engine, const std::vector<InodeNo>& dirs) {
  InodeNo deepest = dirs.front();
  for (InodeNo d : dirs) {
    if (!engine.itable().attr(d)) break;
    deepest = d;
  }
  return deepest;
}

}  // namespace

Task<StoredMade> store_made_tracked(KivoLL& engine, const RepoOrder& turn, mutation::Writing& writing,
                                    const RepoLocation& at, InodeNo top_parent, const std::string& top_name,
                                    const std::string& old_top) {
  StoredMade made;
  EphemeralHeap* local = engine.ephemeral();
  const std::shared_ptr<KivoData>& data = engine.data();
  if (local == nullptr || !data) co_return made;
  const std::string top = child_path(at.path, top_name);
  NodeRef top_dir = local->resolve_path(at.org, at.repo, at.path);
  NodeRef top_node = top_dir ? local->resolve_path(at.org, at.repo, top) : nullptr;
  if (!top_node) co_return made;
  std::vector<Found> found;
  collect(engine, top, top_parent, top_name, top_dir, top_node, {}, found);
  // In the move's turn, under its write handle: the local-only tree changes, and the owed ids.
  const RepoOrder& order = turn;
  for (Found& f : found) {
    // Only what the move made tracked: a local-only file that was at a plain path before (moved
    // there from an ignored name) stays as it was.
    if (data->is_ignored(at.org, at.repo, f.path, false)) continue;
    if (!data->is_ignored(at.org, at.repo, old_top + f.path.substr(top.size()), false)) continue;
    const bool link = f.node->kind() == EphemeralNode::Kind::kSymlink;
    std::string content = node_bytes(*f.node);
    // Looked up and sent again when a try fails (a refusal in passing, a reply lost after the
    // operation was applied: the next look finds the file there and modifies it).
    std::optional<client::TreeId> root;
    bool in_front = false;
    for (int attempt = 0; attempt < kStoreAttempts && !root; ++attempt) {
      LlResult<std::optional<client::RepoTreeEntry>> there =
          co_await mutation::stored_now(engine, writing.handle, at.org, at.repo, f.path);
      if (!there) {
        made.error = std::move(there.error());
        continue;
      }
      DataResult<client::TreeId> sent;
      if (link) {
        sent = co_await writing.handle.set_symlink(writing.change, f.path, content);
      } else if (*there && (**there).kind == client::TreeEntryKind::kFile) {
        sent = co_await writing.handle.modify_file(writing.change, f.path, content);
        // The local copy's mode goes with its content: a chmod of the copy was made here only.
        const bool exec = (f.node->stat().mode & 0111) != 0;
        if (sent && ((perm_from_git_mode((**there).mode) & 0111) != 0) != exec) {
          sent = co_await writing.handle.set_mode(writing.change, f.path,
                                                  exec ? mutation::modes::kExecGitMode : mutation::modes::kPlainGitMode);
        }
      } else if (!*there) {
        const bool exec = (f.node->stat().mode & 0111) != 0;
        sent = co_await writing.handle.create_file(writing.change, f.path, content,
                                                   exec ? mutation::modes::kExecGitMode : mutation::modes::kPlainGitMode);
      } else {
        in_front = true;  // a stored directory or link of that name shows in front of it, as before
        break;
      }
      if (sent) {
        root = *sent;
      } else {
        made.error = LlError::data(std::move(sent.error()));
      }
    }
    if (in_front) continue;
    if (!root) {
      tracing::event(Level::Warn, kLlTarget, "a moved local entry now tracked could not be stored",
                     {{"path", f.path}, {"error", to_string(*made.error)}});
      co_return made;
    }
    made.error.reset();
    data->note_root_tree(writing.handle.current().commit_id, *root);
    // The stored entry is the file now: the local node goes, and what hid the stored path is over.
    if (std::optional<EphemeralEntry> still = f.dir->lookup_child(f.name); still && still->node == f.node)
      (void)EngineTables::names(engine).take_local(order, *f.dir, f.name);
    EngineTables::names(engine).unhide(order, f.path);
    EngineTables::names(engine).show_above(order, f.path);
    // The path's ids are owed down to the file; where a directory on the way has no record (so
    // none to mark), the deepest one that has takes its id from the new tree now, and what is made
    // below it later is made from that.
    const InodeNo deepest = deepest_recorded(engine, f.dirs);
    if (deepest == f.parent) {
      if (LlResult<void> owed = owe_path_oids(engine, order, f.parent, f.name); !owed)
        owe_path_rewrite(engine, order, f.parent);
    } else {
      LlResult<std::optional<client::BlobId>> refreshed =
          co_await mutation::refresh_after_commit(engine, order, deepest, *root, std::nullopt);
      platform::discard(std::move(refreshed),
                        "a failed rewrite is left owed for the repository (and logged) by refresh_after_commit");
    }
    made.stored.push_back(MadeTracked{std::move(f.path), f.parent, std::move(f.name), std::move(content), link});
  }
  co_return made;
}

Task<void> take_new_roads(KivoLL& engine, const RepoOrder& order, InodeNo moved, std::vector<MadeTracked> stored) {
  const std::string org(order.org());
  const std::string repo(order.repo());
  const std::shared_ptr<KivoData>& data = engine.data();
  EphemeralHeap* local = engine.ephemeral();
  if (!data || local == nullptr) co_return;
  // The records at or below the moved inode.
  std::vector<std::pair<InodeNo, InodeNo>> records;  // (number, parent)
  if (std::optional<InodeNo> up = engine.itable().attr(moved).value_or(InodeAttr{}).parent) records.emplace_back(moved, *up);
  const InodeNo roots[] = {moved};
  for (const CollectedInode& c : engine.itable().collect_below(roots)) records.emplace_back(c.addr, c.parent);
  std::map<std::pair<InodeNo, std::string>, const MadeTracked*> made;
  for (const MadeTracked& m : stored) made.emplace(std::pair(m.parent, m.name), &m);

  std::vector<InodeNo> to_store;
  struct Seen {
    InodeBacking backing;
    InodeType itype;
    std::uint16_t perm;
    std::string name;
  };
  const auto look = [&engine](InodeNo addr) {
    return engine.itable()
        .read(addr, [](const Inode& i) {
          return i.detached ? std::optional<Seen>() : std::optional(Seen{i.backing, i.attr.itype, i.attr.perm, i.name});
        })
        .value_or(std::nullopt);
  };
  // Whether the record's road differs from what its path gives now.
  const auto off_road = [](const Seen& seen, bool ignored) {
    if (seen.itype == InodeType::kDirectory) return false;
    if (ignored) return seen.backing.get_if<InodeBacking::Tracked>() != nullptr;
    return seen.backing.get_if<InodeBacking::IgnoredTracked>() != nullptr ||
           seen.backing.get_if<InodeBacking::LocalOnly>() != nullptr;
  };
  for (const auto& [addr, parent] : records) {
    // Looked at first without its lock: a call holding the lock of a file that keeps its road (an
    // ignored file's first copy waiting for the stored content) is not waited for.
    std::optional<Seen> seen = look(addr);
    LlResult<std::string> path = engine.repo_relative_path(addr);
    if (!seen || !path) continue;
    bool ignored = data->is_ignored(org, repo, *path, false);
    if (!off_road(*seen, ignored)) continue;
    LockGuard held = co_await engine.inode_locks().lock(addr);
    seen = look(addr);
    path = engine.repo_relative_path(addr);
    if (!seen || !path) continue;
    ignored = data->is_ignored(org, repo, *path, false);
    if (!off_road(*seen, ignored)) continue;
    if (const auto* tracked = seen->backing.get_if<InodeBacking::Tracked>(); tracked && ignored) {
      // Onto the ignored road, its local copy made from the buffered content when there is any
      // (a first write makes it from the stored content otherwise, as for any ignored file).
      NodeRef copy;
      if (engine.file_wal().has_entry(addr)) {
        if (std::optional<std::string> content = co_await engine.file_wal().read_all(addr)) {
          EphemeralResult<NodeRef> node = EphemeralNode::new_file(
              local->heap(), std::as_bytes(std::span(content->data(), content->size())), seen->perm);
          if (!node) {
            tracing::event(Level::Warn, kLlTarget, "no local copy for a file moved into an ignored place",
                           {{"path", *path}, {"error", debug_string(node.error())}});
            continue;
          }
          copy = std::move(*node);
          to_store.push_back(addr);
        }
      }
      if (copy) {
        const std::size_t slash = path->rfind('/');
        NamespaceState& names = EngineTables::names(engine);
        NodeRef dir = names.local_dirs(
            order, slash == std::string::npos ? std::nullopt : std::optional(std::string_view(*path).substr(0, slash)));
        if (!dir || !dir->is_dir()) continue;
        (void)names.take_local(order, *dir, seen->name);
        platform::discard(names.put_local(order, *dir, seen->name, copy), "inserting into a directory node cannot fail");
      }
      std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(addr, InodeBacking::ignored_tracked(tracked->oid, copy));
      (void)old;  // dropped here, after the table's lock
      continue;
    }
    if (ignored || seen->backing.get_if<InodeBacking::Tracked>() != nullptr) continue;
    // Local before, tracked now.
    if (const auto* kept = seen->backing.get_if<InodeBacking::IgnoredTracked>(); kept && !kept->local) {
      std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(addr, InodeBacking::tracked(kept->oid));
      (void)old;
      continue;
    }
    auto it = made.find(std::pair(parent, seen->name));
    if (it == made.end()) continue;  // not stored: it stays where it was found
    const MadeTracked& m = *it->second;
    if (m.link) {
      engine.synthetic_contents().insert_if_absent(addr, m.content);
      std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(addr, InodeBacking::synthetic());
      (void)old;
      continue;
    }
    // What the local node holds now: a write between the store and this step went to it.
    std::string now;
    if (const auto* own = seen->backing.get_if<InodeBacking::LocalOnly>(); own && own->node) now = node_bytes(*own->node);
    else if (const auto* copy = seen->backing.get_if<InodeBacking::IgnoredTracked>(); copy && copy->local)
      now = node_bytes(*copy->local);
    else now = m.content;
    WalResult<HeapBuf> prepared = engine.file_wal().prepare_content(m.content);
    if (!prepared) {
      tracing::event(Level::Warn, kLlTarget, "a file made tracked by a move keeps no buffered copy", {{"path", *path}});
    } else {
      // What the buffer still holds for the number (the content stored before an earlier move into
      // the ignored place) is older than what was just stored: it goes first.
      co_await engine.file_wal().remove(addr);
      RepoKey key{org, repo};  // named: a class temporary inside co_await is destroyed twice by GCC 12
      co_await engine.file_wal().adopt_stored(addr, std::move(*prepared), client::BlobId{}, std::move(key));
    }
    std::optional<InodeBacking> old = EngineTables::records(engine).replace_backing(addr, InodeBacking::tracked_blob(client::BlobId{}));
    (void)old;
    if (now != m.content) {
      WalResult<void> kept = co_await engine.file_wal().replace(addr, now);
      if (!kept) {
        tracing::event(Level::Warn, kLlTarget, "a write made during a move was not buffered",
                       {{"path", *path}, {"error", to_string(to_ll_error(std::move(kept.error())))}});
      }
    }
  }
  // What was written before the move is stored at the new path now, and nothing buffered stays
  // for a file whose later moves are local (its buffer would be stored at a path the service lacks).
  for (InodeNo addr : to_store) {
    WalResult<void> flushed = co_await engine.file_wal().flush(addr);
    if (!flushed) {
      tracing::event(Level::Warn, kLlTarget, "buffered content of a file moved into an ignored place not stored yet",
                     {{"addr", addr}, {"error", to_string(to_ll_error(std::move(flushed.error())))}});
      continue;
    }
    // Stored: the local copy is the file's content from now on, and a record made of the number
    // later (on either road) must not take the buffer's older copy for it.
    co_await engine.file_wal().remove(addr);
  }
  // A file stored whose number has no record: nothing buffered for the number is its content.
  for (const MadeTracked& m : stored) {
    std::optional<InodeNo> addr = engine.namespace_state().number_if_known(m.parent, m.name);
    if (addr && !engine.itable().attr(*addr)) co_await engine.file_wal().remove(*addr);
  }
}

}  // namespace kivo::core::ll::roads
