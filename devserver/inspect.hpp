// Reading a repository's state the way tests check it, without a client of the service: the whole tree
// of a revision as a flat list of paths (kind, git mode, object id, size), a file's bytes, and the
// repository's changes and bookmarks. Controller offers these in-process and the control port as JSON
// (to_json below), so that a test can compare the service's tree after each mutation with what it
// expects, whatever our own client believes.
//
// Pure functions over a Store (which locks itself); every tree is read from one root id, and trees are
// immutable, so a listing is consistent even while calls change the repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "objects.hpp"
#include "store.hpp"

namespace kivo::devserver {

// Which state of a repository to read.
struct Revision {
  enum class Kind {
    kLatest,    // the working tree of the change whose current commit is the newest: the change a
                // client created or snapshotted last
    kChange,    // the working tree of this change (what its next snapshot records)
    kBookmark,  // the tree of the bookmark's commit
    kCommit,    // the tree of this commit
  };
  Kind kind = Kind::kLatest;
  ChangeId change;
  std::string bookmark;
  Oid commit;

  static Revision latest() { return {}; }
  static Revision of_change(const ChangeId& id) { return {Kind::kChange, id, {}, {}}; }
  static Revision of_bookmark(std::string name) { return {Kind::kBookmark, {}, std::move(name), {}}; }
  static Revision of_commit(const Oid& oid) { return {Kind::kCommit, {}, {}, oid}; }
};

// One path of a tree; directories are listed too (an empty one shows as a path with no entries below).
struct PathEntry {
  std::string path;
  EntryKind kind = EntryKind::kBlob;
  std::uint32_t mode = 0;
  Oid oid;                 // the blob id (SHA-1 of git's blob) or, for a directory, the tree id
  std::uint64_t size = 0;  // bytes of a blob or a link's target; 0 for a directory
};

struct RepoTree {
  std::optional<ChangeId> change;  // the change read, or the one owning the commit
  Oid commit;                      // the commit read, or the change's current commit
  Oid tree;                        // the root tree the entries come from
  std::vector<PathEntry> entries;  // sorted by path, bytewise
  std::vector<Conflict> conflicts; // of the working state (change) or of the commit, sorted by path

  const PathEntry* find(std::string_view path) const;
};

struct RepoHistory {
  RepoRecord repo;
  std::vector<ChangeRecord> changes;  // newest current commit first
  std::vector<RefRecord> bookmarks;   // by name
};

// The repository `name` of `org`, or NOT_FOUND.
Result<std::string> find_repo_id(const Store& store, const std::string& org, const std::string& name);

Result<RepoTree> read_tree(const Store& store, const std::string& repo_id, const Revision& at);
// The bytes of the file or link (its target) at `path`: NOT_FOUND when absent, FAILED_PRECONDITION
// for a directory.
Result<std::string> read_file(const Store& store, const std::string& repo_id, const std::string& path,
                              const Revision& at);
Result<std::string> read_blob(const Store& store, const std::string& repo_id, const Oid& blob);
Result<RepoHistory> read_history(const Store& store, const std::string& repo_id);

// A revision from the control port's query: at most one of `change` (32 letters k..z as the service
// writes change ids, or 32 hexadecimal digits), `bookmark` (a name without "refs/heads/") and `commit`
// (40 hexadecimal digits); none means the latest. INVALID_ARGUMENT for a malformed or doubled selector.
Result<Revision> revision_from_text(const std::string& change, const std::string& bookmark,
                                    const std::string& commit);

// Git's octal text of a mode: "100644", "40000".
std::string mode_text(std::uint32_t mode);
const char* kind_text(EntryKind kind);  // "file", "dir", "symlink", "gitlink"

nlohmann::json to_json(const RepoTree& tree);
nlohmann::json to_json(const RepoHistory& history);
nlohmann::json to_json(const Conflict& conflict);

}  // namespace kivo::devserver
