// NamespaceState: the one owner of what the engine's namespace decisions rest on, for every
// repository of the engine: the numbers of names ((parent number, name) -> number), the
// modification times operations gave those numbers, the ids a repository's commits still owe
// the inode table (tables/owed_ids.hpp), and the stored paths hidden here (ignored entries
// removed or moved away locally), and the structure of the local-only tree (which node is at
// which name). It is the only code that changes them; every other
// file reads them through its const methods, which copy what they return.
//
// The rule it checks: a change happens in its repository's order. Every changing method takes a
// `RepoOrder`, the caller's proof that it holds that order: the repository's turn (`RepoTurn`,
// what every namespace mutation and a change switch hold), or the repository's write handle
// (what a flush of written content and the settling of owed ids hold: they take no turn, see
// docs/engine.md's lock order, and every turn holder takes the handle too before it changes
// anything here, so the handle orders them all). A proof that holds nothing, or that names another
// repository than the one the change is in, is refused with a Panic (a bug in the caller, never
// an answer to a user's call): owed ids are kept by the proof's repository, so they cannot be
// changed for another one; a name's repository is found by the parent walk the engine installs
// (`RepoOf`), and where the walk finds no repository (the parent left the table) the proof's
// hold alone is checked.
//
// Two things change without a proof, and neither changes a decision: giving a name its number on
// first sight (`number`, what lookups and listings do; a name's number never changes while it is
// mapped), and noting the time an operation gave a number (`note_modified`, what writes do).
// The local-only tree's structure is changed here too (the tree and its heap stay the engine's);
// its methods also accept one proof that is no repository's order: the lock of one file, with
// which the write side places the first local copy of an ignored stored file at the path the
// file already has (`RepoOrder::first_local_copy`). Every other changing method refuses it.
//
// One object for the whole engine, keyed by parent number and repository, not one per
// repository: the warm lookup reads a name's number with one probe of one map; an object per
// repository would first have to find the repository of the parent (a parent walk or a second
// map) on every lookup.
//
// Owned by KivoLL (one per engine, living as long as it). Thread-safe: each method takes one
// shard lock of one of its maps, or the hidden paths' mutex, for one step (level 7 of
// docs/engine.md, each alone), never across a wait;
// the repository check runs the installed walk (inode-table reads) with no lock of its own held.
// Calls: the installed number source and repository walk, the local-only tree (EphemeralHeap,
// EphemeralNode: their own locks, level 7, taken one at a time); nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_ll/heaps/ephemeral_heap.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "core/kivo_ll/tables/inode_table.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/seeded_hash.hpp"

namespace kivo::core {
class WriteHandle;
}  // namespace kivo::core

namespace kivo::core::ll {

class RepoTurn;
class LockGuard;

// Proof that the caller holds a repository's order. A view: it must not outlive the turn or
// handle it was made from (make it where the change is made).
//
// Two orders, each with its own part of the state: the repository's turn (`RepoTurn`, which only
// the engine's RepoTurns hands out) orders the names (numbers' removals and moves, the records'
// parent and name, hidden paths, the local-only tree's structure, what is left unsettled); the
// repository's write handle orders its commits, and with them the ids they owe (owed marks). A turn
// holder that changes owed ids holds the handle too, so the handle orders every change of them.
class RepoOrder {
 public:
  // The repository's turn, held (implicit: a held turn is passed where a proof is asked).
  RepoOrder(const RepoTurn& turn) noexcept;  // NOLINT(google-explicit-constructor)

  bool held() const noexcept;
  // Whether this is the repository's turn (else its write handle, or a file's lock).
  bool is_turn() const noexcept { return turn_ != nullptr; }
  std::string_view org() const noexcept { return org_; }
  std::string_view repo() const noexcept { return repo_; }

 private:
  friend class NamespaceState;  // makes the other proofs (commit_order, first_local_copy)
  RepoOrder(const WriteHandle& handle, std::string_view org, std::string_view repo) noexcept;
  RepoOrder() noexcept = default;
  const RepoTurn* turn_ = nullptr;
  const WriteHandle* handle_ = nullptr;
  const LockGuard* file_lock_ = nullptr;
  std::string_view org_;
  std::string_view repo_;
};

// A namespace operation the service holds, or may hold, without this connection's tables showing
// it: the call failed after the service applied its operation (the answer lost on every retry,
// the snapshot refused, the commit not read back). Settled in the repository's next turn
// (KivoLL::settle_unsettled): a snapshot of `change` records the working tree when
// `needs_snapshot`, and each touched name is brought in line with the tree of the commit.
struct UnsettledOps {
  struct Touched {
    InodeNo parent;
    std::string name;
    // The parent's path in the repository when the call failed ("" for the root): the parent's
    // record may have left the table by the settling (nothing held it), and then the nearest
    // directory above it that is still there takes the commit's ids.
    std::string parent_path{};
    friend bool operator==(const Touched&, const Touched&) = default;
  };
  // A move: where the moved entry was and where it goes. When the commit shows it moved, its
  // number and inode follow it, as the move's own bookkeeping would have done.
  struct Moved {
    Touched from;
    Touched to;
  };
  // A directory a settling of owed ids under the write handle alone found gone from its parent's
  // tree (the service pruned it): dropped in the turn, with what is below it, when its number
  // still names it and its parent's tree still lacks it.
  struct Vanished {
    InodeNo parent;
    std::string name;
    InodeNo addr;
  };
  client::ChangeId change;
  std::string message;
  bool needs_snapshot = false;  // a failed call's operation to record first
  bool has_operation = false;   // a failed call's operation: `change` and `message` are set
  std::uint64_t operations = 0;  // how many failed calls' operations were merged in
  std::vector<Touched> touched;
  std::vector<Moved> moves;
  std::vector<Vanished> vanished;
};

class NamespaceState {
 public:
  // A fresh inode number (the engine's counter).
  using TakeNumber = std::function<InodeNo()>;
  // The repository an inode lies in, or nothing when that cannot be told (the inode or an
  // ancestor left the table, or it is the root or an organisation).
  using RepoOf = std::function<std::optional<OrgRepo>(InodeNo)>;

  NamespaceState(TakeNumber take_number, RepoOf repo_of);
  NamespaceState(const NamespaceState&) = delete;
  NamespaceState& operator=(const NamespaceState&) = delete;

  // The proof of the repository's commit order for the holder of its write handle, taken for
  // (org, repo): what changes owed ids under the handle alone (a flush, the settling of owed ids)
  // and what hands work to the turn (leave_unsettled) accept it; every other change asks for the
  // turn.
  static RepoOrder commit_order(const WriteHandle& handle, std::string_view org, std::string_view repo) noexcept {
    return RepoOrder(handle, org, repo);
  }
  // Not the repository's order: the lock of one file (`file_lock`, its inode lock, held) of
  // (org, repo), for the one change of the local-only tree the write side makes outside the turn,
  // placing the first local copy of an ignored stored file at the path the file already has. It
  // only adds a file node where the file is (a turn holder that looks there, a move deciding
  // again after its waits, sees it); the local-only tree's placing methods accept it, every other
  // change refuses it.
  static RepoOrder first_local_copy(const LockGuard& file_lock, std::string_view org, std::string_view repo) noexcept;

  // ================================================================ numbers of names
  // The number of (parent, name), given now from the number source on first sight. Changes no
  // decision (the name keeps its number while it is mapped): no proof asked.
  InodeNo number(InodeNo parent, std::string_view name) {
    return names_.get_or_allocate(parent, name, take_number_);
  }
  // The number mapped to (parent, name), if any; nothing is given.
  std::optional<InodeNo> number_if_known(InodeNo parent, std::string_view name) const {
    return names_.get(parent, name);
  }
  // Every pair below any of `tops` (their own pairs excluded), breadth first through the numbers
  // the pairs map to (see ChildAddrMap::collect_below).
  std::vector<CollectedInode> names_below(std::span<const InodeNo> tops) const { return names_.collect_below(tops); }
  std::size_t names_size() const { return names_.size(); }

  // The name's number goes (a later sight gives a fresh one), and the time kept for it; returns
  // the number that was mapped.
  std::optional<InodeNo> forget(const RepoOrder& order, InodeNo parent, std::string_view name);
  // The old pair's number goes to the new pair, unless the new pair has a number already (it
  // keeps it, and the moved number is dropped), and the moved number's record takes the new
  // parent and name (the only change of where a record is, InodeTable::place). Nothing when the
  // old pair is not mapped.
  void move(const RepoOrder& order, InodeNo old_parent, std::string_view old_name, InodeNo new_parent,
            std::string_view new_name);

  // ================================================================ modification times
  // The time an operation gave `addr` (a create, a write, a truncation, a change of a
  // directory's entries); the last one holds. Kept by number, so a record made again after an
  // eviction shows it; goes with the name.
  void note_modified(InodeNo addr, WallTime when) { (void)modified_.insert(addr, when); }
  // The time an operation gave `addr`, else `stamp` (its repository's time).
  WallTime shown_mtime(InodeNo addr, WallTime stamp) const { return modified_.get(addr).value_or(stamp); }

  // ================================================================ owed ids
  // Marks `changed` as owed for the proof's repository, merged into what it owes already.
  void owe(const RepoOrder& order, const PendingRewrite& changed);
  // Takes `name`'s mark in `dir` out of the proof's repository; whether there was one.
  bool take_owed_name(const RepoOrder& order, InodeNo dir, std::string_view name);
  // Everything the proof's repository owes goes (settled, given up, or reset).
  void forget_owed(const RepoOrder& order);
  // A copy of what the repository owes, if anything.
  std::optional<PendingRewrite> owed(std::string_view org, std::string_view repo) const;
  bool owes_any(std::string_view org, std::string_view repo) const;
  // Whether `name` in `dir` is marked, and whether `dir` has any mark.
  bool owes_name(std::string_view org, std::string_view repo, InodeNo dir, std::string_view name) const;
  bool owes_dir(std::string_view org, std::string_view repo, InodeNo dir) const;

  // ================================================================ hidden stored paths
  // A stored entry the ignore rules keep local is removed or moved here only (the service keeps
  // it): its repository-relative path is hidden, and the engine's readers of stored trees skip
  // it. Paths are kept by the proof's repository.
  // Hides `path`; true when it was not hidden before (the caller's hide is the one that took
  // effect).
  bool hide(const RepoOrder& order, std::string_view path);
  // A stored entry now at `path`: it and every path below it are shown again.
  void unhide(const RepoOrder& order, std::string_view path);
  // A stored entry now at `path`: the directories above it, hidden ones among them, are there
  // again (what else they hold stays hidden).
  void show_above(const RepoOrder& order, std::string_view path);
  // A stored directory moved from `from` to `to`: the hidden paths below it go along, and those
  // at or below `to` (replaced) are shown again.
  void move_hidden(const RepoOrder& order, std::string_view from, std::string_view to);
  // Every hidden path of the proof's repository is shown again (a switch).
  void forget_hidden(const RepoOrder& order);
  // Whether `path` of the repository is hidden.
  bool hidden(std::string_view org, std::string_view repo, std::string_view path) const;
  // Whether any path is hidden now (readers skip forming paths when none is).
  bool hides_any() const noexcept { return hidden_count_.load(std::memory_order_acquire) != 0; }

  // ================================================================ local-only nodes
  // Which local-only node is at which name (the structure of the local-only tree, one tree per
  // repository) changes only here; the tree and its heap stay the engine's (their lifetime is
  // the engine's teardown order), and a node's content and mode are its writers' (under the
  // file's inode lock). Set once by the engine before it is shared; null: no local-only tree,
  // and the methods below change nothing (null results).
  void attach_local_tree(EphemeralHeap* tree) noexcept { local_ = tree; }
  // The inode table whose records' parent and name follow the names' moves. Set once by the
  // engine before it is shared.
  void attach_records(InodeTable* records) noexcept { records_ = records; }
  // The directory at the repository-relative `path` of the proof's repository, made with every
  // missing directory on the way (see EphemeralHeap::ensure_dirs).
  NodeRef local_dirs(const RepoOrder& order, std::optional<std::string_view> path);
  // `node` under `name` in `dir` (a directory of the proof's repository), replacing an entry of
  // that name.
  EphemeralResult<void> put_local(const RepoOrder& order, EphemeralNode& dir, std::string name, NodeRef node);
  // `node` under `name` in `dir` unless an entry is there: the entry there now and whether `node`
  // went in (see EphemeralNode::child_or_insert).
  EphemeralResult<std::pair<NodeRef, bool>> put_local_if_absent(const RepoOrder& order, EphemeralNode& dir,
                                                                std::string_view name, NodeRef node);
  // The node under `name` in `dir`, taken out; null when there is none.
  NodeRef take_local(const RepoOrder& order, EphemeralNode& dir, std::string_view name);
  // The proof's repository's local-only tree goes (a switch); its nodes live on in their holders.
  void forget_local(const RepoOrder& order);
  // The local-only directory at the repository-relative `path`, taken out when it stood in for a
  // stored directory only: it and every directory below it were made on the way to something
  // placed there (none made here, see EphemeralNode::made_here), and no file or link is left
  // below it. For a stored directory the service pruned: nothing here is left to show it.
  // The node taken out, or null (kept, or none there).
  NodeRef drop_local_stand_in(const RepoOrder& order, std::string_view path);

  // ================================================================ unsettled operations
  // What a failed operation may have left at the service for the proof's repository, merged into
  // what is left already (a snapshot owed by either is owed).
  void leave_unsettled(const RepoOrder& order, UnsettledOps left);
  // Whether any repository has something unsettled (one atomic load: callers ask it on every
  // path call).
  bool any_unsettled() const noexcept { return unsettled_count_.load(std::memory_order_acquire) != 0; }
  // A copy of what the repository has unsettled, if anything.
  std::optional<UnsettledOps> unsettled(std::string_view org, std::string_view repo) const;
  // The repositories with something unsettled.
  std::vector<OrgRepo> unsettled_repos() const;
  // What `done` (a copy of the repository's unsettled work) held is settled: it goes, and what was
  // added since stays for the next turn.
  void settled(const RepoOrder& order, const UnsettledOps& done);
  // Everything the repository has unsettled goes (a switch leaves nothing of the old revision).
  void forget_unsettled(const RepoOrder& order);

  // Drops everything (the engine's teardown).
  void clear();

 private:
  // Refuses (Panic) a proof that holds nothing, or that is a file's lock (no repository's order).
  static void require_held(const RepoOrder& order);
  // Refuses (Panic) a proof that is not the repository's turn, held.
  static void require_turn(const RepoOrder& order);
  // Refuses (Panic) a proof that is neither the turn nor a file's lock (first_local_copy), held.
  static void require_placing(const RepoOrder& order);
  // Refuses (Panic) what require_turn refuses, and a turn of another repository than `parent`'s.
  void require_order(const RepoOrder& order, InodeNo parent) const;

  TakeNumber take_number_;
  EphemeralHeap* local_ = nullptr;
  InodeTable* records_ = nullptr;
  RepoOf repo_of_;
  ChildAddrMap names_;
  platform::ConcurrentMap<InodeNo, WallTime> modified_{16};
  // Repository key (org "/" repo) -> what its commits still owe.
  platform::ConcurrentMap<std::string, PendingRewrite, platform::SeededHash> owed_{16};
  // Hidden paths. Keys: organisation, NUL, repository, NUL, path. Ordered, so a repository's or
  // a directory's paths are one range. The count lets the common case (nothing hidden) skip the
  // lock. The mutex is taken alone, for one step.
  mutable std::mutex hidden_lock_;
  std::set<std::string, std::less<>> hidden_;
  std::atomic<std::size_t> hidden_count_{0};
  // Repository key -> what the service holds that the tables do not show; the count lets path
  // calls skip the map.
  platform::ConcurrentMap<std::string, UnsettledOps, platform::SeededHash> unsettled_{16};
  std::atomic<std::size_t> unsettled_count_{0};
  // Shows again the hidden paths at or below `path` ("": the whole repository); returns them.
  std::vector<std::string> unhide_below(std::string_view org, std::string_view repo, std::string_view path);
};

}  // namespace kivo::core::ll
