/*
 * An in-memory, content-addressed version store. Each repository keeps maps from object id to
 * blobs, trees and commits, plus its changes and refs, and every public Store method takes the one
 * mutex mu_ before working on the State behind s_. Trees are immutable sorted entry lists. An edit
 * rebuilds only the trees along one path (edit_dir) and stores them under new ids, so older roots
 * stay readable. A change carries a working tree and working conflicts, which apply_ops edits.
 * snapshot turns them into a new commit whose parent is the change's previous commit. Bookmarks
 * are refs under "refs/heads/", numbered by a store-wide sequence.
 */
#include "store.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace kivo::devserver {

namespace {

// What one change holds between calls. current_commit is its latest commit, and working_tree with
// working_conflicts holds edits not yet snapshotted. The last_*_key and last_*_reply pairs let a
// repeated request be answered from cache. applies_since_snapshot is reset to zero by snapshot and
// raised by each apply, so a repeated snapshot key is served from cache only while nothing was
// applied in between.
struct ChangeState {
  ChangeId id;
  Oid current_commit;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t last_op_id = 0;
  Oid working_tree;
  // Keyed by path, so the conflicts snapshot commits come out in path order.
  std::map<std::string, Conflict> working_conflicts;
  std::string last_apply_key;
  ApplyOpsReply last_apply_reply;
  std::string last_snapshot_key;
  SnapshotReply last_snapshot_reply;
  // snapshots counts the commits snapshot made for this change and is reported in its reply.
  std::uint64_t applies_since_snapshot = 0;
  std::uint64_t snapshots = 0;
};

// update_seq comes from the store-wide ref_seq, so it orders updates across all repositories.
// updated_at reads the store clock without advancing it.
struct RefState {
  Oid target;
  std::uint64_t update_seq = 0;
  std::int64_t updated_at = 0;
};

// Blobs and trees are held as shared pointers to const data, and get_blob hands out that pointer.
// next_commit_seq numbers commits in creation order; list_changes and all_changes sort newest
// first by that number.
struct RepoState {
  RepoRecord record;
  std::unordered_map<Oid, std::shared_ptr<const std::string>, OidHash> blobs;
  std::unordered_map<Oid, std::shared_ptr<const std::vector<Entry>>, OidHash> trees;
  std::unordered_map<Oid, Commit, OidHash> commits;
  std::unordered_map<ChangeId, ChangeState, ChangeIdHash> changes;
  // An ordered map, so list_refs can find every name with a given prefix as one contiguous run.
  std::map<std::string, RefState> refs;
  std::uint64_t next_commit_seq = 1;
};

constexpr std::string_view kHeads = "refs/heads/";

// Joins the first `count` parts with '/' for error messages. For example, {"a","b","c"} with count
// 2 gives "a/b".
std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The id is a hash of the content and try_emplace keeps an existing entry, so storing the same
// bytes twice keeps one blob and returns the same id.
Oid put_blob_in(RepoState& r, std::string data) {
  Oid oid = hash_blob(data);
  r.blobs.try_emplace(oid, std::make_shared<const std::string>(std::move(data)));
  return oid;
}

// Sorting before hashing makes the id depend only on the set of entries. Callers push new entries
// onto the end and rely on this to put them in order.
Oid put_tree_in(RepoState& r, std::vector<Entry> entries) {
  sort_entries(entries);
  Oid oid = hash_tree(entries);
  r.trees.try_emplace(oid, std::make_shared<const std::vector<Entry>>(std::move(entries)));
  return oid;
}

// Null when the id is not a tree of this repository.
const std::vector<Entry>* tree_of(const RepoState& r, const Oid& oid) {
  auto it = r.trees.find(oid);
  return it == r.trees.end() ? nullptr : it->second.get();
}

// Walks `parts` down from `tree`, and every part but the last must name a directory. It returns
// the entry of the last part. Empty `parts` returns nullopt, because the loop never runs. For
// {"src","main.c"} it finds "src" in the root, checks that it is a tree, and then finds "main.c"
// inside it.
std::optional<Entry> lookup_entry(const RepoState& r, Oid tree, const std::vector<std::string>& parts) {
  std::optional<Entry> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto* entries = tree_of(r, tree);
    if (!entries) return std::nullopt;
    auto it = std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return e.name == parts[i]; });
    if (it == entries->end()) return std::nullopt;
    if (i + 1 < parts.size() && it->kind() != EntryKind::kTree) return std::nullopt;
    found = *it;
    tree = it->oid;
  }
  return found;
}

using DirEdit = std::function<std::optional<Error>(std::vector<Entry>&)>;

// Rewrites the directory `dir[0..depth)` below `tree` with `edit`, making missing directories when
// `create` is set, and returns the new root of `tree`. Only the trees along the path are rewritten.
Result<Oid> edit_dir(RepoState& r, const Oid& tree, const std::vector<std::string>& dir, std::size_t depth,
                     bool create, const DirEdit& edit) {
  // Every tree reached here should be stored, so a missing one is an internal error, not a
  // caller's.
  const auto* current = tree_of(r, tree);
  if (!current) return make_error(Code::kInternal, "tree object missing: " + tree.hex());
  std::vector<Entry> entries;
  entries.reserve(current->size() + 1);  // an entry added is not one more copy of the directory
  entries.assign(current->begin(), current->end());
  // At the target directory, so `edit` runs on a copy of its entries and the result becomes a new
  // tree.
  if (depth == dir.size()) {
    if (auto err = edit(entries)) return *err;
    return put_tree_in(r, std::move(entries));
  }
  const std::string& name = dir[depth];
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  // When `create` is set, a missing directory is rebuilt from the empty tree.
  Oid sub = empty_tree_oid();
  if (it == entries.end()) {
    // Without `create`, a missing directory fails and names the path up to and including it.
    if (!create) return make_error(Code::kNotFound, "no such directory: " + join_parts(dir, depth + 1));
  } else if (it->kind() != EntryKind::kTree) {
    return make_error(Code::kFailedPrecondition, "not a directory: " + join_parts(dir, depth + 1));
  } else {
    sub = it->oid;
  }
  // The position in `entries` is kept across the recursion; -1 means a new directory entry is
  // appended.
  const std::ptrdiff_t index = it == entries.end() ? -1 : it - entries.begin();
  // The rewrite goes bottom-up. Editing "a/b" stores a new b, then a new a holding the new b's id,
  // then a new root. Every earlier tree stays in r.trees.
  auto rewritten = edit_dir(r, sub, dir, depth + 1, create, edit);
  if (!rewritten) return rewritten.error();
  if (index < 0) {
    // The appended entry is put in order by put_tree_in.
    entries.push_back(Entry{name, kModeTree, *rewritten});
  } else {
    entries[index].oid = *rewritten;
    entries[index].mode = kModeTree;
  }
  return put_tree_in(r, std::move(entries));
}

std::vector<Entry>::iterator find_name(std::vector<Entry>& entries, const std::string& name) {
  return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
}

// A tree that is not stored counts as empty.
bool tree_is_empty(const RepoState& r, const Oid& oid) {
  const auto* t = tree_of(r, oid);
  return !t || t->empty();
}

// Names the operation kind in the "op N (name): ..." prefix that apply_ops puts on errors.
const char* op_name(Op::Kind kind) {
  switch (kind) {
    case Op::Kind::kCreate:
      return "create_file";
    case Op::Kind::kModify:
      return "modify_file";
    case Op::Kind::kDelete:
      return "delete_path";
    case Op::Kind::kMove:
      return "move_path";
    case Op::Kind::kSetMode:
      return "set_mode";
    case Op::Kind::kSetSymlink:
      return "set_symlink";
    case Op::Kind::kMakeDir:
      return "make_dir";
    case Op::Kind::kNone:
      break;
  }
  return "unset operation";
}

// Removes the directory `dir` if it is empty, then each ancestor left empty by that, stopping at the
// first directory that still has entries and never removing the root. Git keeps no empty trees, so a
// git-based service loses a directory with its last entry.
Result<Oid> prune_empty_upward(RepoState& r, Oid root, std::vector<std::string> dir) {
  // Each pass removes one empty directory. Deleting "a/b/f" when b held only f and a held only b
  // first drops b from a, then a from the root. The loop ends when dir is empty, so the root is
  // never removed.
  while (!dir.empty()) {
    auto entry = lookup_entry(r, root, dir);
    // Stops at a path that no longer exists, that is not a directory, or that still has entries.
    if (!entry || entry->kind() != EntryKind::kTree || !tree_is_empty(r, entry->oid)) break;
    const std::string leaf = dir.back();
    dir.pop_back();
    // The leaf's presence was checked by lookup_entry above, so the erase never gets an end
    // iterator.
    auto pruned = edit_dir(r, root, dir, 0, false, [&](std::vector<Entry>& entries) -> std::optional<Error> {
      entries.erase(find_name(entries, leaf));
      return std::nullopt;
    });
    if (!pruned) return pruned.error();
    root = *pruned;
  }
  return root;
}

// Applies one operation to `root`; on success `root` is the new root and the touched paths are added.
// With `prune`, the directories that a delete or a move leaves empty go too.
std::optional<Error> apply_one(RepoState& r, Oid& root, std::vector<std::string>& touched, const Op& op,
                               bool prune) {
  // `root` is assigned only at the end, so a failing operation leaves the caller's root unchanged.
  // Trees and blobs it already stored stay in the repository.
  if (op.kind == Op::Kind::kNone) return make_error(Code::kInvalidArgument, "operation has no kind");
  auto parts = split_path(op.path);
  if (!parts) return parts.error();
  // parent holds every part but the last, and leaf is the last part. For "a/b/f", parent is
  // {"a","b"} and leaf is "f".
  std::vector<std::string> parent(parts->begin(), parts->end() - 1);
  const std::string leaf = parts->back();
  const std::string& path = op.path;
  // Starts as the unchanged root, so a case that edits nothing, such as a move onto its own path,
  // still succeeds.
  Result<Oid> result = root;

  // Inline content is stored as a new blob, a referenced blob must already be in this repository,
  // and no content gives the empty blob.
  auto blob_for_content = [&]() -> Result<Oid> {
    switch (op.content_kind) {
      case Op::Content::kInline:
        return put_blob_in(r, op.content);
      case Op::Content::kBlob:
        if (!r.blobs.count(op.blob)) return make_error(Code::kFailedPrecondition, "unknown blob " + op.blob.hex());
        return op.blob;
      case Op::Content::kNone:
        break;
    }
    return put_blob_in(r, std::string());
  };

  switch (op.kind) {
    case Op::Kind::kCreate: {
      // Creates any missing parent directories. An existing file or symbolic link is overwritten
      // with the new mode and blob; an existing directory is refused.
      auto mode = normalize_file_mode(op.mode);
      if (!mode) return make_error(Code::kInvalidArgument, "invalid file mode " + std::to_string(op.mode));
      auto blob = blob_for_content();
      if (!blob) return blob.error();
      result = edit_dir(r, root, parent, 0, true, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, leaf);
        if (it != entries.end() && it->kind() == EntryKind::kTree)
          return make_error(Code::kAlreadyExists, "a directory exists at " + path);
        if (it == entries.end()) {
          entries.push_back(Entry{leaf, *mode, *blob});
        } else {
          it->mode = *mode;
          it->oid = *blob;
        }
        return std::nullopt;
      });
      break;
    }
    case Op::Kind::kModify: {
      auto blob = blob_for_content();
      if (!blob) return blob.error();
      // Parents must exist, and only regular files can be modified. The entry keeps its mode and
      // only gets the new blob.
      result = edit_dir(r, root, parent, 0, false, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, leaf);
        if (it == entries.end()) return make_error(Code::kNotFound, "no such file: " + path);
        if (it->kind() == EntryKind::kTree) return make_error(Code::kFailedPrecondition, "is a directory: " + path);
        if (it->kind() != EntryKind::kBlob)
          return make_error(Code::kFailedPrecondition, "not a regular file: " + path);
        it->oid = *blob;
        return std::nullopt;
      });
      break;
    }
    case Op::Kind::kDelete: {
      result = edit_dir(r, root, parent, 0, false, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, leaf);
        if (it == entries.end()) return make_error(Code::kNotFound, "no such path: " + path);
        // Without `recursive`, only an empty directory can be deleted. With it, the entry goes at
        // once, and its subtree objects stay stored.
        if (it->kind() == EntryKind::kTree && !op.recursive && !tree_is_empty(r, it->oid))
          return make_error(Code::kFailedPrecondition, "directory not empty: " + path);
        entries.erase(it);
        return std::nullopt;
      });
      // Pruning starts at the deleted path's parent.
      if (result && prune) result = prune_empty_upward(r, *result, parent);
      break;
    }
    case Op::Kind::kMove: {
      auto to_parts = split_path(op.to_path);
      if (!to_parts) return to_parts.error();
      // The source is looked up in the root as it was before the move.
      auto source = lookup_entry(r, root, *parts);
      if (!source) return make_error(Code::kNotFound, "no such path: " + path);
      // A move onto its own path changes nothing, but the path is still added to `touched` at the
      // end.
      if (op.to_path == path) break;
      // Refuses moving "a" to "a/b", but allows "a" to "ab", because the next character must be
      // '/'.
      if (op.to_path.size() > path.size() && op.to_path.compare(0, path.size(), path) == 0 &&
          op.to_path[path.size()] == '/')
        return make_error(Code::kInvalidArgument, "cannot move " + path + " into itself");
      // The source is removed first and the destination is inserted into that result, so the
      // insert never sees the source entry.
      auto removed = edit_dir(r, root, parent, 0, false, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        entries.erase(find_name(entries, leaf));
        return std::nullopt;
      });
      if (!removed) return removed.error();
      std::vector<std::string> to_parent(to_parts->begin(), to_parts->end() - 1);
      const std::string to_leaf = to_parts->back();
      const bool source_is_dir = source->kind() == EntryKind::kTree;
      // Missing destination parents are created. An existing file is replaced by a file, an empty
      // directory by a directory. A file never replaces a directory, a directory never replaces a
      // file, and a non-empty directory is refused.
      result = edit_dir(r, *removed, to_parent, 0, true, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, to_leaf);
        if (it != entries.end()) {
          const bool dest_is_dir = it->kind() == EntryKind::kTree;
          if (dest_is_dir && !source_is_dir)
            return make_error(Code::kAlreadyExists, "a directory exists at " + op.to_path);
          if (!dest_is_dir && source_is_dir)
            return make_error(Code::kFailedPrecondition, "not a directory: " + op.to_path);
          if (dest_is_dir && !tree_is_empty(r, it->oid))
            return make_error(Code::kFailedPrecondition, "directory not empty: " + op.to_path);
          entries.erase(it);
        }
        // The entry keeps the source's mode and id, so a directory moves with its whole subtree by
        // reference to the same tree.
        entries.push_back(Entry{to_leaf, source->mode, source->oid});
        return std::nullopt;
      });
      // After the insert, so that a destination in the source's directory keeps it.
      if (result && prune) result = prune_empty_upward(r, *result, parent);
      // Both paths count as touched: the destination here and the source at the end.
      touched.push_back(op.to_path);
      break;
    }
    case Op::Kind::kSetMode: {
      auto mode = normalize_file_mode(op.mode);
      if (!mode) return make_error(Code::kInvalidArgument, "invalid file mode " + std::to_string(op.mode));
      result = edit_dir(r, root, parent, 0, false, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, leaf);
        if (it == entries.end()) return make_error(Code::kNotFound, "no such path: " + path);
        if (it->kind() == EntryKind::kTree)
          return make_error(Code::kFailedPrecondition, "cannot set the mode of a directory: " + path);
        // Entries that are neither directories nor regular files are left as they are, and the
        // call still succeeds.
        if (it->kind() == EntryKind::kBlob) it->mode = *mode;  // a symbolic link keeps its mode
        return std::nullopt;
      });
      break;
    }
    case Op::Kind::kSetSymlink: {
      // The target is stored as the blob's content. It must be non-empty and hold no NUL byte.
      if (op.content.empty()) return make_error(Code::kInvalidArgument, "empty symbolic link target for " + path);
      if (op.content.find('\0') != std::string::npos)
        return make_error(Code::kInvalidArgument, "symbolic link target holds a NUL byte");
      Oid blob = put_blob_in(r, op.content);
      result = edit_dir(r, root, parent, 0, true, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, leaf);
        if (it != entries.end() && it->kind() == EntryKind::kTree)
          return make_error(Code::kAlreadyExists, "a directory exists at " + path);
        if (it == entries.end()) {
          entries.push_back(Entry{leaf, kModeSymlink, blob});
        } else {
          it->mode = kModeSymlink;
          it->oid = blob;
        }
        return std::nullopt;
      });
      break;
    }
    case Op::Kind::kMakeDir: {
      // Creates missing ancestors too. An existing directory is accepted unchanged, so the
      // operation can be repeated.
      result = edit_dir(r, root, parent, 0, true, [&](std::vector<Entry>& entries) -> std::optional<Error> {
        auto it = find_name(entries, leaf);
        if (it == entries.end()) {
          entries.push_back(Entry{leaf, kModeTree, empty_tree_oid()});
        } else if (it->kind() != EntryKind::kTree) {
          return make_error(Code::kAlreadyExists, "a file exists at " + path);
        }
        return std::nullopt;
      });
      break;
    }
    case Op::Kind::kNone:
      break;
  }
  if (!result) return result.error();
  root = *result;
  touched.push_back(path);
  return std::nullopt;
}

// Drops each conflict at a touched path or below it. A touched "a" drops "a" and "a/x" but keeps
// "ab".
void drop_touched_conflicts(std::map<std::string, Conflict>& conflicts, const std::vector<std::string>& touched) {
  for (const std::string& p : touched) {
    for (auto it = conflicts.begin(); it != conflicts.end();) {
      const std::string& c = it->first;
      const bool below = c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/';
      it = (c == p || below) ? conflicts.erase(it) : std::next(it);
    }
  }
}

// Maps each non-directory path under `tree` to its mode and id, recursing into subtrees. A subtree
// that is not stored adds nothing.
void flatten(const RepoState& r, const Oid& tree, const std::string& prefix,
             std::map<std::string, std::pair<std::uint32_t, Oid>>& out) {
  const auto* entries = tree_of(r, tree);
  if (!entries) return;
  for (const Entry& e : *entries) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.kind() == EntryKind::kTree) {
      flatten(r, e.oid, path, out);
    } else {
      out.emplace(std::move(path), std::make_pair(e.mode, e.oid));
    }
  }
}

// Compares the commit's tree with its first parent's only. A commit with no parent, or with a
// parent not stored, lists every file. A path counts when it was added, removed, or changed in
// mode or id.
std::vector<std::string> changed_files(const RepoState& r, const Commit& c) {
  std::map<std::string, std::pair<std::uint32_t, Oid>> now, before;
  flatten(r, c.tree, "", now);
  if (!c.parents.empty()) {
    auto p = r.commits.find(c.parents.front());
    if (p != r.commits.end()) flatten(r, p->second.tree, "", before);
  }
  std::vector<std::string> files;
  // This loop and the next give disjoint paths, so the sorted list holds no duplicates.
  for (const auto& [path, v] : now) {
    auto it = before.find(path);
    if (it == before.end() || it->second != v) files.push_back(path);
  }
  for (const auto& [path, v] : before) {
    if (!now.count(path)) files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The text hashed into a commit's id. It includes both times and the change id, so two commits
// with the same tree and parents get different ids once the clock has moved. Conflict paths are
// written in hex, which keeps each conflict on a single line whatever the path holds.
std::string commit_body(const Commit& c) {
  auto person = [](const Person& p, std::int64_t t) {
    return p.name + " <" + p.email + "> " + std::to_string(t) + " +0000";
  };
  std::string body = "tree " + c.tree.hex() + "\n";
  for (const Oid& p : c.parents) body += "parent " + p.hex() + "\n";
  body += "author " + person(c.author, c.author_time) + "\n";
  body += "committer " + person(c.committer, c.committer_time) + "\n";
  body += "change-id " + c.change.reverse_hex() + "\n";
  for (const Conflict& k : c.conflicts) {
    body += "conflict " + to_hex(k.path) + " +";
    for (const Oid& a : k.adds) body += a.hex() + ",";
    body += " -";
    for (const Oid& a : k.removes) body += a.hex() + ",";
    body += "\n";
  }
  body += "\n" + c.message;
  return body;
}

// Accepts "main" and "feature/x"; rejects "a..b", "x.lock", "-x", "a/" and "@". Names must be 1 to
// 255 bytes with no control characters, DEL, space or any of ~^:?*[\.
bool valid_bookmark_name(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.' || name.front() == '-') return false;
  if (name == "@" || name.find("..") != std::string::npos || name.find("//") != std::string::npos ||
      name.find("@{") != std::string::npos)
    return false;
  if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) return false;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7F || ch == ' ' || ch == '~' || ch == '^' || ch == ':' || ch == '?' || ch == '*' ||
        ch == '[' || ch == '\\')
      return false;
  }
  return true;
}

}  // namespace

// All mutable data of a store lives in one State behind s_, so replace_with exchanges a whole
// store by swapping one pointer.
struct Store::State {
  // Commit times come from tick, which advances this by one per commit. Bookmarks and applies read
  // it without advancing it.
  std::int64_t clock = 1700000000;
  Person author;
  // Each key with the organisations it may reach, where "*" means any. The same key may appear
  // more than once.
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  // Repository ids in the order they were added, which is the order list_repos returns.
  std::map<std::string, std::vector<std::string>> orgs;  // organisation -> repository ids in order
  std::map<std::string, std::unique_ptr<RepoState>> repos;
  std::uint64_t ref_seq = 0;
  bool prune_empty_dirs = false;

  // Returns the current value and then advances, so successive commits get strictly increasing
  // times.
  std::int64_t tick() { return clock++; }

  Result<RepoState*> repo(const std::string& id) {
    auto it = repos.find(id);
    if (it == repos.end()) return make_error(Code::kNotFound, "repository not found: " + id);
    return it->second.get();
  }
  Result<const RepoState*> repo(const std::string& id) const {
    auto it = repos.find(id);
    if (it == repos.end()) return make_error(Code::kNotFound, "repository not found: " + id);
    return static_cast<const RepoState*>(it->second.get());
  }

  // Conflicts are sorted by path before hashing, so their order in the request does not change the
  // id. If a commit with the same id is already stored, try_emplace keeps it and that one is
  // returned, though a sequence number has still been used up.
  Commit& make_commit(RepoState& r, const ChangeId& change, const Oid& tree, std::vector<Oid> parents,
                      std::string message, std::vector<Conflict> conflicts) {
    Commit c;
    c.tree = tree;
    c.parents = std::move(parents);
    c.author = author;
    c.committer = author;
    c.author_time = c.committer_time = tick();
    c.message = std::move(message);
    std::sort(conflicts.begin(), conflicts.end(),
              [](const Conflict& a, const Conflict& b) { return a.path < b.path; });
    c.conflicts = std::move(conflicts);
    c.change = change;
    c.seq = r.next_commit_seq++;
    c.oid = hash_object("commit", commit_body(c));
    auto [it, inserted] = r.commits.try_emplace(c.oid, c);
    return it->second;
  }

  // Copies the change's current commit into the record when it is stored. is_conflicted follows
  // that commit's conflicts, not the working ones.
  ChangeRecord record_of(const RepoState& r, const ChangeState& ch) const {
    ChangeRecord rec;
    rec.id = ch.id;
    rec.current_commit = ch.current_commit;
    rec.created_at = ch.created_at;
    rec.updated_at = ch.updated_at;
    rec.last_op_id = ch.last_op_id;
    auto it = r.commits.find(ch.current_commit);
    if (it != r.commits.end()) rec.commit = it->second;
    rec.is_conflicted = !rec.commit.conflicts.empty();
    return rec;
  }

  // Names the change only when the target commit's change is still known to this repository.
  RefRecord ref_record(const RepoState& r, const std::string& name, const RefState& ref) const {
    RefRecord rec{name, ref.target, std::nullopt, ref.update_seq, ref.updated_at};
    auto it = r.commits.find(ref.target);
    if (it != r.commits.end() && r.changes.count(it->second.change)) rec.change = it->second.change;
    return rec;
  }

  // The head change is worked out on each call from the default bookmark's commit, and any stored
  // value is cleared first. It stays empty when that bookmark or its commit is missing.
  RepoRecord repo_record(const RepoState& r) const {
    RepoRecord rec = r.record;
    rec.head_change_id.clear();
    auto ref = r.refs.find(std::string(kHeads) + rec.default_bookmark);
    if (ref != r.refs.end()) {
      auto c = r.commits.find(ref->second.target);
      if (c != r.commits.end()) rec.head_change_id = c->second.change.reverse_hex();
    }
    return rec;
  }
};

Store::Store() : s_(std::make_unique<State>()) {}
Store::~Store() = default;

void Store::set_clock(std::int64_t unix_seconds) {
  std::lock_guard lock(mu_);
  s_->clock = unix_seconds;
}

void Store::set_author(Person author) {
  std::lock_guard lock(mu_);
  s_->author = std::move(author);
}

void Store::add_api_key(std::string key, std::vector<std::string> orgs) {
  std::lock_guard lock(mu_);
  s_->keys.emplace_back(std::move(key), std::move(orgs));
}

// Names must be non-empty and unique; try_emplace tells a new name from an existing one.
Result<bool> Store::add_org(const std::string& name) {
  std::lock_guard lock(mu_);
  if (name.empty()) return make_error(Code::kInvalidArgument, "empty organisation name");
  if (!s_->orgs.try_emplace(name).second) return make_error(Code::kAlreadyExists, "organisation exists: " + name);
  return true;
}

// Ids must be unique across the store, and names unique within their organisation.
Result<bool> Store::add_repo(RepoRecord record) {
  std::lock_guard lock(mu_);
  auto org = s_->orgs.find(record.org);
  if (org == s_->orgs.end()) return make_error(Code::kNotFound, "organisation not found: " + record.org);
  if (record.id.empty() || record.name.empty())
    return make_error(Code::kInvalidArgument, "a repository needs an id and a name");
  if (s_->repos.count(record.id)) return make_error(Code::kAlreadyExists, "repository id exists: " + record.id);
  for (const auto& id : org->second) {
    if (s_->repos.at(id)->record.name == record.name)
      return make_error(Code::kAlreadyExists, "repository exists: " + record.org + "/" + record.name);
  }
  auto repo = std::make_unique<RepoState>();
  repo->record = std::move(record);
  // Stores the tree with no entries, so the repository has an empty root to build from.
  put_tree_in(*repo, {});
  org->second.push_back(repo->record.id);
  s_->repos.emplace(repo->record.id, std::move(repo));
  return true;
}

// Applies ops to a base tree outside any change and never prunes. On an error nothing is returned,
// though trees stored by earlier ops remain. Without a base it starts from the empty tree.
Result<Oid> Store::build_tree(const std::string& repo_id, std::optional<Oid> base, const std::vector<Op>& ops) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  Oid root = base.value_or(empty_tree_oid());
  if (!tree_of(**repo, root)) return make_error(Code::kNotFound, "tree not found: " + root.hex());
  std::vector<std::string> touched;
  for (const Op& op : ops) {
    if (auto err = apply_one(**repo, root, touched, op, /*prune=*/false)) return *err;
  }
  return root;
}

Result<Oid> Store::put_blob(const std::string& repo_id, std::string data) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  return put_blob_in(**repo, std::move(data));
}

// Records a commit made outside apply_ops and snapshot, and moves its change onto it. Parents,
// tree and conflict sides must all be stored already.
Result<Oid> Store::seed_commit(const std::string& repo_id, const ChangeId& change, Oid tree, std::vector<Oid> parents,
                               std::string message, std::vector<Conflict> conflicts) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  RepoState& r = **repo;
  if (!tree_of(r, tree)) return make_error(Code::kNotFound, "tree not found: " + tree.hex());
  for (const Oid& p : parents) {
    if (!r.commits.count(p)) return make_error(Code::kNotFound, "commit not found: " + p.hex());
  }
  for (const Conflict& k : conflicts) {
    // A conflict needs one more add than removes, for example two adds and one remove.
    if (k.adds.size() != k.removes.size() + 1)
      return make_error(Code::kInvalidArgument, "conflict at " + k.path + " needs one more add than removes");
    for (const auto* side : {&k.adds, &k.removes}) {
      for (const Oid& o : *side) {
        if (!r.blobs.count(o)) return make_error(Code::kNotFound, "conflict side not found: " + o.hex());
      }
    }
  }
  // Built before `conflicts` is moved into make_commit.
  std::map<std::string, Conflict> working;
  for (const Conflict& k : conflicts) working[k.path] = k;
  Commit& c = s_->make_commit(r, change, tree, std::move(parents), std::move(message), std::move(conflicts));
  auto [it, created] = r.changes.try_emplace(change);
  ChangeState& ch = it->second;
  // created_at is set only the first time. Each later seed moves the change's current commit and
  // replaces its working tree and conflicts.
  if (created) {
    ch.id = change;
    ch.created_at = c.committer_time;
  }
  ch.current_commit = c.oid;
  ch.updated_at = c.committer_time;
  ch.working_tree = tree;
  ch.working_conflicts = std::move(working);
  return c.oid;
}

// Creates or overwrites the bookmark, where create_bookmark refuses an existing one.
Result<bool> Store::set_bookmark(const std::string& repo_id, const std::string& name, const Oid& commit) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  if (!valid_bookmark_name(name)) return make_error(Code::kInvalidArgument, "invalid bookmark name: " + name);
  if (!(*repo)->commits.count(commit)) return make_error(Code::kNotFound, "commit not found: " + commit.hex());
  (*repo)->refs[std::string(kHeads) + name] = RefState{commit, ++s_->ref_seq, s_->clock};
  return true;
}

void Store::replace_with(Store& other) {
  // scoped_lock takes both mutexes without deadlock. After the swap, `other` holds this store's
  // old state.
  std::scoped_lock lock(mu_, other.mu_);
  std::swap(s_, other.s_);
}

Result<RepoRecord> Store::adopt_repo(Store& from, const std::string& repo_id) {
  // Checked before locking, because scoped_lock on the same mutex twice would lock it twice in one
  // thread.
  if (&from == this) return make_error(Code::kInvalidArgument, "a store cannot adopt from itself");
  std::scoped_lock lock(mu_, from.mu_);
  auto found = from.s_->repos.find(repo_id);
  if (found == from.s_->repos.end()) return make_error(Code::kNotFound, "repository not found: " + repo_id);
  const RepoRecord& record = found->second->record;
  auto org = s_->orgs.find(record.org);
  // The organisation need not exist here; it is created below when missing.
  if (org != s_->orgs.end()) {
    for (const auto& id : org->second) {
      if (s_->repos.at(id)->record.name == record.name)
        return make_error(Code::kAlreadyExists, "repository exists: " + record.org + "/" + record.name);
    }
  }
  if (s_->repos.count(record.id)) return make_error(Code::kAlreadyExists, "repository id exists: " + record.id);
  // The RepoState moves by pointer, so its objects are not rebuilt, and it leaves the source
  // organisation's list.
  std::unique_ptr<RepoState> repo = std::move(found->second);
  from.s_->repos.erase(found);
  auto& from_org = from.s_->orgs[repo->record.org];
  from_org.erase(std::remove(from_org.begin(), from_org.end(), repo_id), from_org.end());
  // Bookmark update sequences are store-wide: renumber them after this store's.
  for (auto& [name, ref] : repo->refs) ref.update_seq = ++s_->ref_seq;
  // Raises the clock to at least the source's, so later commits here are not timed before the
  // adopted ones.
  s_->clock = std::max(s_->clock, from.s_->clock);
  s_->orgs[repo->record.org].push_back(repo->record.id);
  RepoState& adopted = *repo;
  s_->repos.emplace(repo_id, std::move(repo));
  // `adopted` stays valid, because only the owning pointer moved.
  return s_->repo_record(adopted);
}

std::int64_t Store::clock() const {
  std::lock_guard lock(mu_);
  return s_->clock;
}

Person Store::author() const {
  std::lock_guard lock(mu_);
  return s_->author;
}

void Store::set_prune_empty_dirs(bool on) {
  std::lock_guard lock(mu_);
  s_->prune_empty_dirs = on;
}

bool Store::prune_empty_dirs() const {
  std::lock_guard lock(mu_);
  return s_->prune_empty_dirs;
}

bool Store::key_known(std::string_view key) const {
  std::lock_guard lock(mu_);
  bool found = false;
  // Checks every key without stopping at a match. CRYPTO_memcmp takes time that does not depend on
  // where the bytes differ.
  for (const auto& [k, orgs] : s_->keys) {
    if (k.size() == key.size() && CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0) found = true;
  }
  return found;
}

// Every entry for a matching key is checked. "*" or the exact organisation name grants access.
bool Store::key_allows(std::string_view key, const std::string& org) const {
  std::lock_guard lock(mu_);
  for (const auto& [k, orgs] : s_->keys) {
    if (k.size() != key.size() || CRYPTO_memcmp(k.data(), key.data(), k.size()) != 0) continue;
    for (const auto& o : orgs) {
      if (o == "*" || o == org) return true;
    }
  }
  return false;
}

bool Store::has_any_key() const {
  std::lock_guard lock(mu_);
  return !s_->keys.empty();
}

Result<std::string> Store::org_of_repo(const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  return (*repo)->record.org;
}

Result<ChangeDetails> Store::get_change(const std::string& repo_id, const ChangeId& id) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  const RepoState& r = **repo;
  auto it = r.changes.find(id);
  if (it == r.changes.end()) return make_error(Code::kNotFound, "change not found: " + id.reverse_hex());
  ChangeDetails d;
  d.change = s_->record_of(r, it->second);
  // The files are counted against the commit's first parent, as in changed_files.
  d.files = changed_files(r, d.change.commit);
  d.conflicts = d.change.commit.conflicts;
  return d;
}

Result<Commit> Store::get_commit(const std::string& repo_id, const Oid& oid) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  auto it = (*repo)->commits.find(oid);
  if (it == (*repo)->commits.end()) return make_error(Code::kNotFound, "commit not found: " + oid.hex());
  return it->second;
}

// Takes a full ref name, such as "refs/heads/main".
Result<RefRecord> Store::resolve_ref(const std::string& repo_id, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  auto it = (*repo)->refs.find(name);
  if (it == (*repo)->refs.end()) return make_error(Code::kNotFound, "ref not found: " + name);
  return s_->ref_record(**repo, it->first, it->second);
}

// Collects every commit reachable from `from` by a depth-first walk, skipping parents not stored.
// It sorts them newest first by seq and lists each change once, placed by its newest reachable
// commit. The record itself shows the change's current commit, which may be newer than the one
// reachable.
Result<std::vector<ChangeRecord>> Store::list_changes(const std::string& repo_id, const Oid& from) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  const RepoState& r = **repo;
  if (!r.commits.count(from)) return make_error(Code::kNotFound, "commit not found: " + from.hex());
  std::vector<const Commit*> reachable;
  std::unordered_map<Oid, bool, OidHash> seen;
  std::vector<Oid> stack{from};
  while (!stack.empty()) {
    Oid o = stack.back();
    stack.pop_back();
    if (seen[o]) continue;
    seen[o] = true;
    auto it = r.commits.find(o);
    if (it == r.commits.end()) continue;
    reachable.push_back(&it->second);
    for (const Oid& p : it->second.parents) stack.push_back(p);
  }
  std::sort(reachable.begin(), reachable.end(), [](const Commit* a, const Commit* b) { return a->seq > b->seq; });
  std::vector<ChangeRecord> out;
  std::unordered_map<ChangeId, bool, ChangeIdHash> listed;
  for (const Commit* c : reachable) {
    auto ch = r.changes.find(c->change);
    if (ch == r.changes.end() || listed[c->change]) continue;
    listed[c->change] = true;
    out.push_back(s_->record_of(r, ch->second));
  }
  return out;
}

// Starts a new change with an empty message on the first parent's tree and conflicts. All parents
// are recorded on its commit. Random ids are drawn until one is unused in this repository.
Result<ChangeRecord> Store::create_change(const std::string& repo_id, const std::vector<Oid>& parents) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  RepoState& r = **repo;
  if (parents.empty()) return make_error(Code::kInvalidArgument, "a change needs a parent commit");
  for (const Oid& p : parents) {
    if (!r.commits.count(p)) return make_error(Code::kNotFound, "commit not found: " + p.hex());
  }
  const Commit parent = r.commits.at(parents.front());
  ChangeId id = ChangeId::random();
  while (r.changes.count(id)) id = ChangeId::random();
  Commit& c = s_->make_commit(r, id, parent.tree, parents, "", parent.conflicts);
  ChangeState& ch = r.changes[id];
  ch.id = id;
  ch.current_commit = c.oid;
  ch.created_at = ch.updated_at = c.committer_time;
  ch.working_tree = c.tree;
  for (const Conflict& k : c.conflicts) ch.working_conflicts[k.path] = k;
  return s_->record_of(r, ch);
}

Result<RefRecord> Store::create_bookmark(const std::string& repo_id, const std::string& name, const Oid& commit) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  RepoState& r = **repo;
  if (!valid_bookmark_name(name)) return make_error(Code::kInvalidArgument, "invalid bookmark name: \"" + name + "\"");
  if (!r.commits.count(commit)) return make_error(Code::kNotFound, "commit not found: " + commit.hex());
  const std::string ref = std::string(kHeads) + name;
  if (r.refs.count(ref)) return make_error(Code::kAlreadyExists, "bookmark already exists: " + name);
  auto& state = r.refs[ref];
  state = RefState{commit, ++s_->ref_seq, s_->clock};
  return s_->ref_record(r, ref, state);
}

// A repeated non-empty key with no apply since returns the cached reply and makes no commit.
// Otherwise the working tree and working conflicts are committed onto the current commit, even
// when nothing changed.
Result<SnapshotReply> Store::snapshot(const std::string& repo_id, const ChangeId& id, const std::string& message,
                                      const std::string& request_key) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  RepoState& r = **repo;
  auto it = r.changes.find(id);
  if (it == r.changes.end()) return make_error(Code::kNotFound, "change not found: " + id.reverse_hex());
  ChangeState& ch = it->second;
  if (!request_key.empty() && request_key == ch.last_snapshot_key && ch.applies_since_snapshot == 0) {
    return ch.last_snapshot_reply;
  }
  std::vector<Conflict> conflicts;
  for (const auto& [path, k] : ch.working_conflicts) conflicts.push_back(k);
  Commit& c = s_->make_commit(r, id, ch.working_tree, {ch.current_commit}, message, std::move(conflicts));
  ch.current_commit = c.oid;
  ch.updated_at = c.committer_time;
  ch.snapshots += 1;
  ch.applies_since_snapshot = 0;
  SnapshotReply reply{id, c.oid, ch.snapshots, ch.last_op_id};
  ch.last_snapshot_key = request_key;
  ch.last_snapshot_reply = reply;
  return reply;
}

// Returns the stored pointer.
Result<std::shared_ptr<const std::string>> Store::get_blob(const std::string& repo_id, const Oid& oid) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  auto it = (*repo)->blobs.find(oid);
  if (it == (*repo)->blobs.end()) return make_error(Code::kNotFound, "blob not found: " + oid.hex());
  return it->second;
}

// Ops are applied to a local root. The first error returns with the working tree and conflicts
// unchanged, its message prefixed as in "op 2 (delete_path): no such path: x". A repeated
// non-empty key returns the cached reply.
Result<ApplyOpsReply> Store::apply_ops(const std::string& repo_id, const ChangeId& id, const std::vector<Op>& ops,
                                       const std::string& request_key) {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  RepoState& r = **repo;
  auto it = r.changes.find(id);
  if (it == r.changes.end()) return make_error(Code::kNotFound, "change not found: " + id.reverse_hex());
  ChangeState& ch = it->second;
  if (!request_key.empty() && request_key == ch.last_apply_key) return ch.last_apply_reply;
  Oid root = ch.working_tree;
  std::vector<std::string> touched;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (auto err = apply_one(r, root, touched, ops[i], s_->prune_empty_dirs)) {
      err->message = "op " + std::to_string(i) + " (" + op_name(ops[i].kind) + "): " + err->message;
      return *err;
    }
  }
  ch.working_tree = root;
  drop_touched_conflicts(ch.working_conflicts, touched);
  // Op ids run on per change: with last_op_id 5 and three ops, last_op_id becomes 8.
  ApplyOpsReply reply{id, ch.last_op_id, ch.last_op_id + ops.size(), static_cast<std::uint32_t>(ops.size())};
  ch.last_op_id = reply.last_op_id;
  ch.updated_at = s_->clock;
  ch.applies_since_snapshot += 1;
  ch.last_apply_key = request_key;
  ch.last_apply_reply = reply;
  return reply;
}

// Walks the sorted refs from the first name at or after `prefix`, stopping at the first that lacks
// it. An empty prefix lists every ref.
Result<std::vector<RefRecord>> Store::list_refs(const std::string& repo_id, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  std::vector<RefRecord> out;
  for (auto it = (*repo)->refs.lower_bound(prefix); it != (*repo)->refs.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(s_->ref_record(**repo, it->first, it->second));
  }
  return out;
}

Result<std::vector<ListedEntry>> Store::list_tree(const std::string& repo_id, const Oid& tree) const {
  std::size_t total = 0;
  return list_tree_slice(repo_id, tree, 0, SIZE_MAX, total);
}

// `total` is always the full entry count. An offset past the end gives an empty slice. The limit
// is clamped to what remains, so SIZE_MAX does not overflow: with 10 entries, offset 4 and limit
// SIZE_MAX, the slice is 4 to 10.
Result<std::vector<ListedEntry>> Store::list_tree_slice(const std::string& repo_id, const Oid& tree,
                                                        std::size_t offset, std::size_t limit,
                                                        std::size_t& total) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  const RepoState& r = **repo;
  const auto* entries = tree_of(r, tree);
  if (!entries) return make_error(Code::kNotFound, "tree not found: " + tree.hex());
  total = entries->size();
  std::vector<ListedEntry> out;
  const std::size_t begin = std::min(offset, entries->size());
  const std::size_t end = begin + std::min(limit, entries->size() - begin);
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const Entry& e = (*entries)[i];
    ListedEntry l{e.name, e.mode, e.kind(), e.oid, 0, {}};
    // Files and symbolic links report their blob size, and a symbolic link also reports its blob's
    // content as its target.
    if (e.kind() == EntryKind::kBlob || e.kind() == EntryKind::kSymlink) {
      auto b = r.blobs.find(e.oid);
      if (b != r.blobs.end()) {
        l.size = b->second->size();
        if (e.kind() == EntryKind::kSymlink) l.symlink_target = *b->second;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

bool Store::org_exists(const std::string& org) const {
  std::lock_guard lock(mu_);
  return s_->orgs.count(org) > 0;
}

// An unknown organisation gives an empty list, the same as one with no repositories; org_exists
// tells them apart.
std::vector<RepoRecord> Store::list_repos(const std::string& org) const {
  std::lock_guard lock(mu_);
  std::vector<RepoRecord> out;
  auto it = s_->orgs.find(org);
  if (it == s_->orgs.end()) return out;
  for (const auto& id : it->second) out.push_back(s_->repo_record(*s_->repos.at(id)));
  return out;
}

// A linear search by name within the organisation.
Result<RepoRecord> Store::get_repo(const std::string& org, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = s_->orgs.find(org);
  if (it != s_->orgs.end()) {
    for (const auto& id : it->second) {
      const RepoState& r = *s_->repos.at(id);
      if (r.record.name == name) return s_->repo_record(r);
    }
  }
  return make_error(Code::kNotFound, "repository not found: " + org + "/" + name);
}

// Organisations come in name order, and their repositories in the order they were added.
std::vector<RepoRecord> Store::all_repos() const {
  std::lock_guard lock(mu_);
  std::vector<RepoRecord> out;
  for (const auto& [org, ids] : s_->orgs) {
    for (const auto& id : ids) out.push_back(s_->repo_record(*s_->repos.at(id)));
  }
  return out;
}

Result<Oid> Store::working_tree(const std::string& repo_id, const ChangeId& id) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  auto it = (*repo)->changes.find(id);
  if (it == (*repo)->changes.end()) return make_error(Code::kNotFound, "change not found: " + id.reverse_hex());
  return it->second.working_tree;
}

Result<WorkingState> Store::working_state(const std::string& repo_id, const ChangeId& id) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  auto it = (*repo)->changes.find(id);
  if (it == (*repo)->changes.end()) return make_error(Code::kNotFound, "change not found: " + id.reverse_hex());
  WorkingState state{it->second.working_tree, {}};
  for (const auto& [path, k] : it->second.working_conflicts) state.conflicts.push_back(k);
  return state;
}

// Every change of the repository, newest first by the seq of its current commit.
Result<std::vector<ChangeRecord>> Store::all_changes(const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  auto repo = s_->repo(repo_id);
  if (!repo) return repo.error();
  std::vector<ChangeRecord> out;
  for (const auto& [id, ch] : (*repo)->changes) out.push_back(s_->record_of(**repo, ch));
  std::sort(out.begin(), out.end(),
            [](const ChangeRecord& a, const ChangeRecord& b) { return a.commit.seq > b.commit.seq; });
  return out;
}

}  // namespace kivo::devserver
