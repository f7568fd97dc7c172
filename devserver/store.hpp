// The in-memory store of the local version-control service: organisations, repositories, git-style
// objects (blobs, trees, commits), changes with their working trees and operation ids, bookmarks as refs
// "refs/heads/<name>", and the API keys that may read each organisation.
//
// Trees are immutable and shared: an operation rewrites only the trees along its path, so a change's
// working tree costs nothing until it is edited. One mutex guards everything; every public method is
// thread-safe and returns copies (blob contents as shared immutable buffers).
//
// Semantics the client relies on (docs/devserver.md has the whole list):
// - ApplyOps applies all of its operations or none; each applied operation adds 1 to the change's
//   last_op_id; a request byte-for-byte equal to the last one applied to that change gets the same
//   reply again without being applied twice.
// - Deleting or moving away the last entry of a directory leaves the directory in place as an empty
//   tree, unless pruning is on: then every directory the operation leaves empty goes, upward to (never
//   including) the root, as in git. A non-recursive delete of a non-empty directory is refused with
//   FAILED_PRECONDITION.
// - Creating a file over an existing file replaces it; over a directory it is ALREADY_EXISTS.
// - A bookmark name that exists already is ALREADY_EXISTS.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "objects.hpp"

namespace kivo::devserver {

struct Person {
  std::string name = "Kivo Dev";
  std::string email = "dev@kivo.invalid";
};

struct Conflict {
  std::string path;
  std::vector<Oid> adds;
  std::vector<Oid> removes;
};

struct Commit {
  Oid oid;
  Oid tree;
  std::vector<Oid> parents;
  Person author;
  Person committer;
  std::int64_t author_time = 0;
  std::int64_t committer_time = 0;
  std::string message;
  std::vector<Conflict> conflicts;  // sorted by path
  ChangeId change;                  // the change this commit was made in
  std::uint64_t seq = 0;            // creation order in the repository
};

// A change as the service reports it.
struct ChangeRecord {
  ChangeId id;
  Oid current_commit;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t last_op_id = 0;
  bool is_conflicted = false;
  Commit commit;
};

struct ChangeDetails {
  ChangeRecord change;
  std::vector<std::string> files;  // paths that differ between the current commit and its first parent
  std::vector<Conflict> conflicts;
};

struct RefRecord {
  std::string name;  // "refs/heads/<bookmark>"
  Oid target;
  std::optional<ChangeId> change;
  std::uint64_t update_seq = 0;
  std::int64_t updated_at = 0;
};

// A change's working state: what ApplyOps edited and the next snapshot records.
struct WorkingState {
  Oid tree;
  std::vector<Conflict> conflicts;  // sorted by path
};

struct ListedEntry {
  std::string name;
  std::uint32_t mode = 0;
  EntryKind kind = EntryKind::kBlob;
  Oid oid;
  std::uint64_t size = 0;
  std::string symlink_target;
};

struct RepoRecord {
  std::string id;
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;  // reverse hex of the default bookmark's change, empty without one
  std::string created_at;
  std::map<std::string, std::string> tags;
};

struct ApplyOpsReply {
  ChangeId change;
  std::uint64_t previous_last_op_id = 0;
  std::uint64_t last_op_id = 0;
  std::uint32_t applied_ops_count = 0;
};

struct SnapshotReply {
  ChangeId change;
  Oid commit;
  std::uint64_t evolog_id = 0;
  std::uint64_t compacted_through_op_id = 0;
};

// One operation of ApplyOps.
struct Op {
  enum class Kind { kNone, kCreate, kModify, kDelete, kMove, kSetMode, kSetSymlink, kMakeDir };
  enum class Content { kNone, kInline, kBlob };
  Kind kind = Kind::kNone;
  std::string path;
  std::string to_path;  // kMove
  bool recursive = false;
  std::uint32_t mode = 0;
  Content content_kind = Content::kNone;
  std::string content;  // kInline content, or the kSetSymlink target
  Oid blob;             // kBlob content
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- seeding (the fixture loader) ----
  void set_clock(std::int64_t unix_seconds);
  void set_author(Person author);
  void add_api_key(std::string key, std::vector<std::string> orgs);  // "*" grants every organisation
  Result<bool> add_org(const std::string& name);
  Result<bool> add_repo(RepoRecord record);  // record.head_change_id is computed, not taken
  // Applies ops to `base` (empty tree when absent) and returns the new root tree.
  Result<Oid> build_tree(const std::string& repo_id, std::optional<Oid> base, const std::vector<Op>& ops);
  Result<Oid> put_blob(const std::string& repo_id, std::string data);
  // Records a commit made in `change` (created when new) and makes it that change's current commit.
  Result<Oid> seed_commit(const std::string& repo_id, const ChangeId& change, Oid tree, std::vector<Oid> parents,
                          std::string message, std::vector<Conflict> conflicts);
  Result<bool> set_bookmark(const std::string& repo_id, const std::string& name, const Oid& commit);
  // Moves everything of `other` into this store (used to reset to the fixture).
  void replace_with(Store& other);
  // Moves the repository `repo_id` of `from` (built there) into this store, making its organisation
  // when missing. ALREADY_EXISTS when the organisation has a repository of that name or the id is
  // taken; nothing moves then. The store clock continues from the later of the two.
  Result<RepoRecord> adopt_repo(Store& from, const std::string& repo_id);
  std::int64_t clock() const;
  Person author() const;

  // ---- options ----
  // Pruning: ApplyOps removes the directories an operation leaves empty (git keeps no empty trees).
  // Off by default; a store reset takes the value the new store was seeded with.
  void set_prune_empty_dirs(bool on);
  bool prune_empty_dirs() const;

  // ---- access ----
  bool key_known(std::string_view key) const;
  bool key_allows(std::string_view key, const std::string& org) const;
  bool has_any_key() const;
  // The repository's organisation, or NOT_FOUND.
  Result<std::string> org_of_repo(const std::string& repo_id) const;

  // ---- the eleven calls ----
  Result<ChangeDetails> get_change(const std::string& repo_id, const ChangeId& id) const;
  Result<Commit> get_commit(const std::string& repo_id, const Oid& oid) const;
  Result<RefRecord> resolve_ref(const std::string& repo_id, const std::string& name) const;
  Result<std::vector<ChangeRecord>> list_changes(const std::string& repo_id, const Oid& from) const;
  Result<ChangeRecord> create_change(const std::string& repo_id, const std::vector<Oid>& parents);
  Result<RefRecord> create_bookmark(const std::string& repo_id, const std::string& name, const Oid& commit);
  Result<SnapshotReply> snapshot(const std::string& repo_id, const ChangeId& id, const std::string& message,
                                 const std::string& request_key);
  Result<std::shared_ptr<const std::string>> get_blob(const std::string& repo_id, const Oid& oid) const;
  Result<ApplyOpsReply> apply_ops(const std::string& repo_id, const ChangeId& id, const std::vector<Op>& ops,
                                  const std::string& request_key);
  Result<std::vector<RefRecord>> list_refs(const std::string& repo_id, const std::string& prefix) const;
  Result<std::vector<ListedEntry>> list_tree(const std::string& repo_id, const Oid& tree) const;
  // Entries [offset, offset + limit) of a tree, and the tree's entry count in `total`.
  Result<std::vector<ListedEntry>> list_tree_slice(const std::string& repo_id, const Oid& tree, std::size_t offset,
                                                   std::size_t limit, std::size_t& total) const;

  // ---- REST ----
  bool org_exists(const std::string& org) const;
  std::vector<RepoRecord> list_repos(const std::string& org) const;
  Result<RepoRecord> get_repo(const std::string& org, const std::string& name) const;

  // ---- inspection for tests and the control interface ----
  std::vector<RepoRecord> all_repos() const;
  // A change's working tree (what the next snapshot would record).
  Result<Oid> working_tree(const std::string& repo_id, const ChangeId& id) const;
  Result<WorkingState> working_state(const std::string& repo_id, const ChangeId& id) const;
  Result<std::vector<ChangeRecord>> all_changes(const std::string& repo_id) const;

  struct State;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;
};

}  // namespace kivo::devserver
