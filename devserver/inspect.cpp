/*
 * Reads repository state out of a Store for inspection and renders it as JSON. A Revision (the
 * first of all changes, a change, a bookmark under refs/heads/, or a commit) is first resolved to
 * a root tree, commit, change and conflicts. read_tree then walks that tree recursively into a
 * path-sorted list that RepoTree::find binary-searches, while read_file descends one listing per
 * path component. read_history gathers changes, bookmarks and the repo record, and the to_json
 * overloads render these with hex object ids.
 */
#include "inspect.hpp"

#include <algorithm>
#include <cstdio>

namespace kivo::devserver {

namespace {

using nlohmann::json;

// Bookmarks live as refs under this prefix: resolve prepends it to a bookmark name, and
// read_history lists refs under it.
constexpr std::string_view kHeads = "refs/heads/";

// The root tree, commit, change and conflicts of a revision, without the entries.
Result<RepoTree> resolve(const Store& store, const std::string& repo_id, const Revision& at) {
  // Both lambdas fill this one RepoTree and return it; entries stay empty here and are filled by
  // read_tree.
  RepoTree out;
  auto from_commit = [&](const Oid& oid) -> Result<RepoTree> {
    auto commit = store.get_commit(repo_id, oid);
    if (!commit) return commit.error();
    out.change = commit->change;
    out.commit = commit->oid;
    out.tree = commit->tree;
    out.conflicts = commit->conflicts;
    return out;
  };
  // A change resolves to its working-state tree and conflicts, not to its current commit's tree,
  // though commit still names current_commit.
  auto from_change = [&](const ChangeId& id) -> Result<RepoTree> {
    auto details = store.get_change(repo_id, id);
    if (!details) return details.error();
    auto working = store.working_state(repo_id, id);
    if (!working) return working.error();
    out.change = id;
    out.commit = details->change.current_commit;
    out.tree = working->tree;
    out.conflicts = std::move(working->conflicts);
    return out;
  };
  switch (at.kind) {
    case Revision::Kind::kLatest: {
      // The latest revision is whichever change the Store lists first, so it depends on that
      // order; a repository with no changes gives NotFound.
      auto changes = store.all_changes(repo_id);
      if (!changes) return changes.error();
      if (changes->empty()) return make_error(Code::kNotFound, "repository has no changes: " + repo_id);
      return from_change(changes->front().id);
    }
    case Revision::Kind::kChange:
      return from_change(at.change);
    case Revision::Kind::kBookmark: {
      auto ref = store.resolve_ref(repo_id, std::string(kHeads) + at.bookmark);
      // Any failure of resolve_ref is reported as NotFound for the bookmark, and the Store's own
      // error is dropped.
      if (!ref) return make_error(Code::kNotFound, "bookmark not found: " + at.bookmark);
      return from_commit(ref->target);
    }
    case Revision::Kind::kCommit:
      return from_commit(at.commit);
  }
  // Reached only when kind holds a value outside the enum.
  return make_error(Code::kInvalidArgument, "unknown revision kind");
}

// Appends every entry depth-first in listing order, with '/'-joined paths from the root; a
// directory is pushed before its children. The first failing listing ends the walk with its error,
// leaving already-added entries in out.
Result<bool> walk(const Store& store, const std::string& repo_id, const Oid& tree, const std::string& prefix,
                  std::vector<PathEntry>& out) {
  auto listing = store.list_tree(repo_id, tree);
  if (!listing) return listing.error();
  for (const ListedEntry& e : *listing) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    out.push_back(PathEntry{path, e.kind, e.mode, e.oid, e.size});
    if (e.kind == EntryKind::kTree) {
      if (auto r = walk(store, repo_id, e.oid, path, out); !r) return r;
    }
  }
  return true;
}

// Two digits per byte, either case; an odd length or any non-hex character gives nullopt. For
// example, "0aFf" becomes the bytes 0x0a and 0xff.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// Needs entries sorted bytewise by path, as read_tree leaves them. lower_bound finds the first
// candidate, and nullptr is returned unless its path matches exactly.
const PathEntry* RepoTree::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const PathEntry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

Result<std::string> find_repo_id(const Store& store, const std::string& org, const std::string& name) {
  auto repo = store.get_repo(org, name);
  if (!repo) return repo.error();
  return repo->id;
}

Result<RepoTree> read_tree(const Store& store, const std::string& repo_id, const Revision& at) {
  auto tree = resolve(store, repo_id, at);
  if (!tree) return tree;
  if (auto r = walk(store, repo_id, tree->tree, "", tree->entries); !r) return r.error();
  // Sorting is bytewise, not walk order: "a", "a.txt", "a/b" comes out in that order, because '.'
  // sorts before '/'.
  std::sort(tree->entries.begin(), tree->entries.end(),
            [](const PathEntry& a, const PathEntry& b) { return a.path < b.path; });
  return tree;
}

Result<std::string> read_file(const Store& store, const std::string& repo_id, const std::string& path,
                              const Revision& at) {
  auto parts = split_path(path);
  if (!parts) return parts.error();
  auto tree = resolve(store, repo_id, at);
  if (!tree) return tree.error();
  Oid dir = tree->tree;
  // Lists only the directories along the path instead of walking the whole tree.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto listing = store.list_tree(repo_id, dir);
    if (!listing) return listing.error();
    auto it = std::find_if(listing->begin(), listing->end(),
                           [&](const ListedEntry& e) { return e.name == (*parts)[i]; });
    if (it == listing->end()) return make_error(Code::kNotFound, "no such file: " + path);
    const bool last = i + 1 == parts->size();
    if (it->kind == EntryKind::kTree) {
      // A directory as the last component is FailedPrecondition, while a file in the middle of the
      // path is NotFound.
      if (last) return make_error(Code::kFailedPrecondition, "is a directory: " + path);
      dir = it->oid;
      continue;
    }
    if (!last) return make_error(Code::kNotFound, "no such file: " + path);
    return read_blob(store, repo_id, it->oid);
  }
  // Reached when split_path yields no components.
  return make_error(Code::kNotFound, "no such file: " + path);
}

Result<std::string> read_blob(const Store& store, const std::string& repo_id, const Oid& blob) {
  auto data = store.get_blob(repo_id, blob);
  if (!data) return data.error();
  return std::string(**data);
}

Result<RepoHistory> read_history(const Store& store, const std::string& repo_id) {
  RepoHistory out;
  auto changes = store.all_changes(repo_id);
  if (!changes) return changes.error();
  out.changes = std::move(*changes);
  auto refs = store.list_refs(repo_id, std::string(kHeads));
  if (!refs) return refs.error();
  out.bookmarks = std::move(*refs);
  // If no repo has this id, out.repo stays default-constructed and no error is returned.
  for (const RepoRecord& r : store.all_repos()) {
    if (r.id == repo_id) out.repo = r;
  }
  return out;
}

Result<Revision> revision_from_text(const std::string& change, const std::string& bookmark,
                                    const std::string& commit) {
  // Each bool adds 0 or 1, so this counts the non-empty arguments. With none given, the result is
  // the latest revision.
  const int given = !change.empty() + !bookmark.empty() + !commit.empty();
  if (given > 1) return make_error(Code::kInvalidArgument, "give at most one of change, bookmark and commit");
  if (!bookmark.empty()) return Revision::of_bookmark(bookmark);
  if (!commit.empty()) {
    auto oid = Oid::from_hex(commit);
    if (!oid) return make_error(Code::kInvalidArgument, "commit must be 40 hexadecimal digits: " + commit);
    return Revision::of_commit(*oid);
  }
  if (!change.empty()) {
    // The reverse-hex form is tried first. Otherwise the text must be hex that decodes to exactly
    // 16 bytes, so 30 digits (15 bytes) are refused.
    if (auto id = ChangeId::from_reverse_hex(change)) return Revision::of_change(*id);
    if (auto raw = decode_hex(change); raw && raw->size() == 16) return Revision::of_change(*ChangeId::from_raw(*raw));
    return make_error(Code::kInvalidArgument,
                      "change must be 32 letters k..z or 32 hexadecimal digits: " + change);
  }
  return Revision::latest();
}

// Octal text, e.g. 33188 becomes "100644"; 16 bytes hold any 32-bit value in octal.
std::string mode_text(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%o", mode);
  return buf;
}

const char* kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::kBlob:
      return "file";
    case EntryKind::kTree:
      return "dir";
    case EntryKind::kSymlink:
      return "symlink";
    case EntryKind::kGitlink:
      return "gitlink";
  }
  // Values outside the enum are rendered as "file".
  return "file";
}

json to_json(const Conflict& k) {
  json adds = json::array(), removes = json::array();
  for (const auto& a : k.adds) adds.push_back(a.hex());
  for (const auto& r : k.removes) removes.push_back(r.hex());
  return json{{"path", k.path}, {"adds", adds}, {"removes", removes}};
}

json to_json(const RepoTree& tree) {
  json entries = json::array();
  for (const PathEntry& e : tree.entries) {
    entries.push_back(json{{"path", e.path},
                           {"kind", kind_text(e.kind)},
                           {"mode", mode_text(e.mode)},
                           {"oid", e.oid.hex()},
                           {"size", e.size}});
  }
  json conflicts = json::array();
  for (const Conflict& k : tree.conflicts) conflicts.push_back(to_json(k));
  // change_id is null when the resolved commit carries no change.
  return json{{"change_id", tree.change ? json(tree.change->reverse_hex()) : json(nullptr)},
              {"commit", tree.commit.hex()},
              {"tree", tree.tree.hex()},
              {"entries", entries},
              {"conflicts", conflicts}};
}

json to_json(const RepoHistory& history) {
  const RepoRecord& r = history.repo;
  // Keyed by each ref's name; if a name repeats, the later record wins.
  json refs = json::object();
  for (const RefRecord& ref : history.bookmarks) {
    refs[ref.name] = json{{"target", ref.target.hex()},
                          {"change_id", ref.change ? json(ref.change->reverse_hex()) : json(nullptr)}};
  }
  json changes = json::array();
  for (const ChangeRecord& c : history.changes) {
    json conflicts = json::array(), parents = json::array();
    for (const auto& k : c.commit.conflicts) conflicts.push_back(to_json(k));
    for (const auto& p : c.commit.parents) parents.push_back(p.hex());
    // Each change appears both in reverse-hex form and as raw bytes in hex, the two forms
    // revision_from_text accepts.
    changes.push_back(json{{"change_id", c.id.reverse_hex()},
                           {"change_id_hex", to_hex(c.id.raw())},
                           {"commit", c.current_commit.hex()},
                           {"parents", parents},
                           {"tree", c.commit.tree.hex()},
                           {"message", c.commit.message},
                           {"last_op_id", c.last_op_id},
                           {"conflicts", conflicts}});
  }
  // When read_history found no matching repo, these fields come from a default RepoRecord.
  return json{{"id", r.id},
              {"org", r.org},
              {"name", r.name},
              {"default_bookmark", r.default_bookmark},
              {"head_change_id", r.head_change_id},
              {"refs", refs},
              {"changes", changes}};
}

}  // namespace kivo::devserver
