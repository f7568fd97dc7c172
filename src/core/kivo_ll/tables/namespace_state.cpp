/*
 * Implements the checked mutators and copying readers of NamespaceState. Each changing method
 * first checks its RepoOrder proof with one of the require_* helpers, which throw platform::Panic,
 * and then changes one store: the name numbers, the modification times, the owed marks and
 * unsettled work keyed by repo_key, the ordered hidden-path set under its mutex, or the attached
 * local-only tree. The atomic counts beside the hidden set and the unsettled map let readers skip
 * a lock or a probe when nothing is stored. Adding to owed marks or unsettled work loops between
 * merging into an existing entry and inserting a new one, so two adders racing on one repository
 * end in a single merged entry.
 */
#include "core/kivo_ll/tables/namespace_state.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/kivo_data/write_handle.hpp"
#include "core/kivo_ll/mutations/locks.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "platform/panic.hpp"

namespace kivo::core::ll {

// Takes org and repo as views from the turn, so the turn must outlive this proof; held() later
// asks the turn itself.
RepoOrder::RepoOrder(const RepoTurn& turn) noexcept : turn_(&turn), org_(turn.org()), repo_(turn.repo()) {}

RepoOrder::RepoOrder(const WriteHandle& handle, std::string_view org, std::string_view repo) noexcept
    : handle_(&handle), org_(org), repo_(repo) {}

// Each constructor sets exactly one of the three pointers; a default-made proof with none of them
// set reports false.
bool RepoOrder::held() const noexcept {
  if (turn_ != nullptr) return static_cast<bool>(*turn_);
  if (file_lock_ != nullptr) return static_cast<bool>(*file_lock_);
  return handle_ != nullptr && handle_->held();
}

// The only way a file-lock proof is made: just file_lock_ is set, so is_turn() is false and
// require_held refuses it.
RepoOrder NamespaceState::first_local_copy(const LockGuard& file_lock, std::string_view org,
                                           std::string_view repo) noexcept {
  RepoOrder order;
  order.file_lock_ = &file_lock;
  order.org_ = org;
  order.repo_ = repo;
  return order;
}

NamespaceState::NamespaceState(TakeNumber take_number, RepoOf repo_of)
    : take_number_(std::move(take_number)), repo_of_(std::move(repo_of)) {}

// A held write handle or a held turn passes, so handle-only work such as owe and leave_unsettled
// can use this check.
void NamespaceState::require_held(const RepoOrder& order) {
  // A file's lock is no repository's order: it places a first local copy, nothing else.
  if (!order.held() || order.file_lock_ != nullptr)
    throw platform::Panic("namespace state changed outside its repository's order");
}

void NamespaceState::require_turn(const RepoOrder& order) {
  require_held(order);
  if (!order.is_turn()) throw platform::Panic("names changed outside their repository's turn");
}

// A held write handle fails here, because it is neither a turn nor a file lock.
void NamespaceState::require_placing(const RepoOrder& order) {
  if (!order.held() || (!order.is_turn() && order.file_lock_ == nullptr))
    throw platform::Panic("local-only tree changed outside its repository's turn");
}

// When repo_of_ finds no repository for `parent` (nullopt), only the turn check above applies.
void NamespaceState::require_order(const RepoOrder& order, InodeNo parent) const {
  require_turn(order);
  if (!repo_of_) return;
  const std::optional<OrgRepo> where = repo_of_(parent);
  if (where && (where->org != order.org() || where->repo != order.repo())) {
    throw platform::Panic("namespace state of " + where->org + "/" + where->repo + " changed in the order of " +
                          std::string(order.org()) + "/" + std::string(order.repo()));
  }
}

// The number's kept time goes with the mapping, so shown_mtime falls back to the repository stamp
// for it.
std::optional<InodeNo> NamespaceState::forget(const RepoOrder& order, InodeNo parent, std::string_view name) {
  require_order(order, parent);
  std::optional<InodeNo> gone = names_.remove(parent, name);
  if (gone) (void)modified_.remove(*gone);
  return gone;
}

void NamespaceState::move(const RepoOrder& order, InodeNo old_parent, std::string_view old_name, InodeNo new_parent,
                          std::string_view new_name) {
  require_order(order, old_parent);
  // A move within one directory skips the second check, which would repeat the same parent walk.
  if (new_parent != old_parent) require_order(order, new_parent);
  // Read before the move, because the old pair is unmapped once names_.move runs.
  const std::optional<InodeNo> moved = names_.get(old_parent, old_name);
  names_.move(old_parent, old_name, new_parent, new_name);
  // The moved number's record says where it is now (when the new pair took the number).
  if (moved && records_ != nullptr && names_.get(new_parent, new_name) == moved)
    records_->place(InodeTable::PlaceKey{}, *moved, new_parent, std::string(new_name));
}

void NamespaceState::owe(const RepoOrder& order, const PendingRewrite& changed) {
  require_held(order);
  const std::string key = repo_key(order.org(), order.repo());
  // If no entry exists, `with` returns false and insert_if_absent is tried; if another thread
  // inserted first, the next pass merges into its entry.
  for (;;) {
    const bool merged = owed_.with(key, [&](PendingRewrite& p) {
      for (const auto& [dir, names] : changed.changed) p.changed[dir].insert(names.begin(), names.end());
    });
    if (merged || owed_.insert_if_absent(key, changed)) return;
  }
}

// Returns false when the repository owes nothing or the name is unmarked; the directory's entry
// stays even when its last name is taken, so owes_dir still reports it.
bool NamespaceState::take_owed_name(const RepoOrder& order, InodeNo dir, std::string_view name) {
  require_held(order);
  return owed_
      .with(repo_key(order.org(), order.repo()),
            [&](PendingRewrite& p) {
              auto marked = p.changed.find(dir);
              if (marked == p.changed.end()) return false;
              auto found = marked->second.find(name);
              if (found == marked->second.end()) return false;
              marked->second.erase(found);
              return true;
            })
      .value_or(false);
}

void NamespaceState::forget_owed(const RepoOrder& order) {
  require_held(order);
  (void)owed_.remove(repo_key(order.org(), order.repo()));
}

std::optional<PendingRewrite> NamespaceState::owed(std::string_view org, std::string_view repo) const {
  return owed_.get(repo_key(org, repo));
}

bool NamespaceState::owes_any(std::string_view org, std::string_view repo) const {
  return owed_.contains(repo_key(org, repo));
}

bool NamespaceState::owes_name(std::string_view org, std::string_view repo, InodeNo dir,
                               std::string_view name) const {
  return owed_
      .with(repo_key(org, repo),
            [&](const PendingRewrite& p) {
              auto marked = p.changed.find(dir);
              return marked != p.changed.end() && marked->second.contains(name);
            })
      .value_or(false);
}

bool NamespaceState::owes_dir(std::string_view org, std::string_view repo, InodeNo dir) const {
  return owed_.with(repo_key(org, repo), [&](const PendingRewrite& p) { return p.changed.contains(dir); })
      .value_or(false);
}

namespace {

// NUL separators keep the org, repo and path parts apart, and the ordered set then keeps one
// repository's keys, "o\0r\0...", in one range.
std::string hidden_key(std::string_view org, std::string_view repo, std::string_view path) {
  std::string key;
  key.reserve(org.size() + repo.size() + path.size() + 2);
  key.append(org).push_back('\0');
  key.append(repo).push_back('\0');
  key.append(path);
  return key;
}

// Whether `key` is `prefix` itself or a path below it ("" stands for the repository root).
bool at_or_below(std::string_view key, std::string_view prefix, bool root) {
  // For the root the prefix ends at the NUL after the repo, so every key of that repository
  // qualifies.
  if (root) return true;
  if (!key.starts_with(prefix)) return false;
  // Prefix "o\0r\0a" accepts "o\0r\0a" and "o\0r\0a/c" but rejects "o\0r\0ab", whose next byte is
  // 'b'.
  return key.size() == prefix.size() || key[prefix.size()] == '/';
}

}  // namespace

bool NamespaceState::hide(const RepoOrder& order, std::string_view path) {
  require_turn(order);
  std::lock_guard lk(hidden_lock_);
  if (!hidden_.insert(hidden_key(order.org(), order.repo(), path)).second) return false;
  // The count grows only on a real insert, so it always equals the set's size.
  hidden_count_.fetch_add(1, std::memory_order_release);
  return true;
}

bool NamespaceState::hidden(std::string_view org, std::string_view repo, std::string_view path) const {
  // Lock-free fast path: with nothing hidden, no key is built and no mutex is taken.
  if (hidden_count_.load(std::memory_order_acquire) == 0) return false;
  const std::string key = hidden_key(org, repo, path);
  std::lock_guard lk(hidden_lock_);
  return hidden_.contains(key);
}

void NamespaceState::unhide(const RepoOrder& order, std::string_view path) {
  require_turn(order);
  if (hidden_count_.load(std::memory_order_acquire) == 0) return;
  unhide_below(order.org(), order.repo(), path);
}

void NamespaceState::show_above(const RepoOrder& order, std::string_view path) {
  require_turn(order);
  if (hidden_count_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(hidden_lock_);
  // For "a/b/c" this erases "a" and "a/b" only; the path itself and anything below it stay hidden.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (hidden_.erase(hidden_key(order.org(), order.repo(), path.substr(0, slash))) != 0)
      hidden_count_.fetch_sub(1, std::memory_order_release);
  }
}

void NamespaceState::move_hidden(const RepoOrder& order, std::string_view from, std::string_view to) {
  require_turn(order);
  if (hidden_count_.load(std::memory_order_acquire) == 0) return;
  // The destination range is cleared first, so hidden paths under a replaced `to` do not survive
  // the move.
  unhide_below(order.org(), order.repo(), to);
  // Each returned path keeps its `from` prefix: from "a", the hidden "a/x" becomes "b" + "/x" =
  // "b/x" for to "b"; hide runs after unhide_below has released the mutex.
  for (const std::string& path : unhide_below(order.org(), order.repo(), from)) {
    (void)hide(order, std::string(to) + path.substr(from.size()));
  }
}

void NamespaceState::forget_hidden(const RepoOrder& order) {
  require_turn(order);
  unhide_below(order.org(), order.repo(), "");
}

std::vector<std::string> NamespaceState::unhide_below(std::string_view org, std::string_view repo,
                                                      std::string_view path) {
  // Below the key of `path`: every key that starts with it (a later check drops "ab" for "a").
  const std::string prefix = hidden_key(org, repo, path);
  const bool root = path.empty();
  std::vector<std::string> removed;
  std::lock_guard lk(hidden_lock_);
  // Starts at the first key not below the prefix and stops at the first that does not start with
  // it, since the ordered set keeps matches together.
  for (auto it = hidden_.lower_bound(prefix); it != hidden_.end() && it->starts_with(prefix);) {
    if (!at_or_below(*it, prefix, root)) {
      ++it;
      continue;
    }
    // Removes the org\0repo\0 header, whose length is prefix.size() - path.size(), leaving the
    // repository-relative path.
    removed.push_back(it->substr(prefix.size() - path.size()));
    it = hidden_.erase(it);
    hidden_count_.fetch_sub(1, std::memory_order_release);
  }
  return removed;
}

NodeRef NamespaceState::local_dirs(const RepoOrder& order, std::optional<std::string_view> path) {
  require_placing(order);
  // With no tree attached, nothing is made and the caller gets null.
  if (local_ == nullptr) return nullptr;
  return local_->ensure_dirs(LocalTreeKey{}, order.org(), order.repo(), path);
}

EphemeralResult<void> NamespaceState::put_local(const RepoOrder& order, EphemeralNode& dir, std::string name,
                                                NodeRef node) {
  require_placing(order);
  return dir.insert_child(LocalTreeKey{}, std::move(name), std::move(node));
}

EphemeralResult<std::pair<NodeRef, bool>> NamespaceState::put_local_if_absent(const RepoOrder& order,
                                                                              EphemeralNode& dir,
                                                                              std::string_view name, NodeRef node) {
  require_placing(order);
  return dir.child_or_insert(LocalTreeKey{}, name, std::move(node));
}

NodeRef NamespaceState::take_local(const RepoOrder& order, EphemeralNode& dir, std::string_view name) {
  require_placing(order);
  return dir.remove_child(LocalTreeKey{}, name);
}

NodeRef NamespaceState::drop_local_stand_in(const RepoOrder& order, std::string_view path) {
  require_turn(order);
  if (local_ == nullptr || path.empty()) return nullptr;
  // "a/b" splits into parent "a" and name "b"; "b" alone has the root (nullopt) as its parent.
  const std::size_t slash = path.rfind('/');
  const std::optional<std::string_view> parent_path =
      slash == std::string_view::npos ? std::nullopt : std::optional(path.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  NodeRef parent = local_->resolve_path(order.org(), order.repo(), parent_path);
  std::optional<EphemeralEntry> entry = parent ? parent->lookup_child(name) : std::nullopt;
  if (!entry) return nullptr;
  // Depth first without recursion: any file, link or directory made here keeps the whole of it.
  std::vector<NodeRef> todo{entry->node};
  while (!todo.empty()) {
    NodeRef dir = std::move(todo.back());
    todo.pop_back();
    // Any file, link or made-here directory anywhere below keeps the whole subtree, so nothing is
    // removed.
    if (!dir->is_dir() || dir->made_here()) return nullptr;
    for (EphemeralEntry& child : dir->list_children()) todo.push_back(std::move(child.node));
  }
  return parent->remove_child(LocalTreeKey{}, name);
}

void NamespaceState::forget_local(const RepoOrder& order) {
  require_turn(order);
  if (local_ != nullptr) local_->remove_repo(LocalTreeKey{}, order.org(), order.repo());
}

namespace {

// `left` merged into `into` (a snapshot owed by either is owed; the newest operation's change and
// message are the ones a snapshot records with).
void merge_unsettled(UnsettledOps& into, const UnsettledOps& left) {
  // The newest operation overwrites change and message, and `operations` counts the merges that
  // settled() compares against.
  if (left.has_operation) {
    into.change = left.change;
    into.message = left.message;
    into.has_operation = true;
    ++into.operations;
  }
  into.needs_snapshot = into.needs_snapshot || left.needs_snapshot;
  // Touched names stay a set; moves and vanished keep their order, appended at the end.
  for (const UnsettledOps::Touched& t : left.touched) {
    if (std::find(into.touched.begin(), into.touched.end(), t) == into.touched.end()) into.touched.push_back(t);
  }
  into.moves.insert(into.moves.end(), left.moves.begin(), left.moves.end());
  into.vanished.insert(into.vanished.end(), left.vanished.begin(), left.vanished.end());
}

bool nothing_unsettled(const UnsettledOps& ops) {
  return !ops.has_operation && ops.touched.empty() && ops.moves.empty() && ops.vanished.empty();
}

}  // namespace

void NamespaceState::leave_unsettled(const RepoOrder& order, UnsettledOps left) {
  require_held(order);
  const std::string key = repo_key(order.org(), order.repo());
  // Two that add at once: the one that did not insert merges into what the other inserted.
  for (;;) {
    if (unsettled_.with(key, [&](UnsettledOps& ops) { merge_unsettled(ops, left); })) return;
    UnsettledOps fresh;
    merge_unsettled(fresh, left);
    // Only the thread whose insert succeeded increments the count, so it matches the map's entry
    // count.
    if (unsettled_.insert_if_absent(key, std::move(fresh))) {
      unsettled_count_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  }
}

void NamespaceState::settled(const RepoOrder& order, const UnsettledOps& done) {
  require_turn(order);
  const std::string key = repo_key(order.org(), order.repo());
  // Operations merge into one (the newest is recorded, the names are a set): settled only when
  // none came since. Vanished directories are a list: the first ones are those settled.
  const std::optional<bool> empty = unsettled_.with(key, [&](UnsettledOps& ops) {
    // Equal counts mean no failed call merged in after `done` was copied; otherwise everything is
    // kept for the next turn.
    if (ops.operations == done.operations) {
      ops.has_operation = false;
      ops.needs_snapshot = false;
      ops.touched.clear();
      ops.moves.clear();
    }
    // New vanished entries are appended at the end, so erasing done's count from the front drops
    // only the settled ones. For example, 2 settled out of 3 leaves 1.
    ops.vanished.erase(ops.vanished.begin(),
                       ops.vanished.begin() + static_cast<std::ptrdiff_t>(std::min(done.vanished.size(), ops.vanished.size())));
    return nothing_unsettled(ops);
  });
  // remove_if checks emptiness again under the map's lock, because a leave_unsettled between the
  // two steps may have added work; the count drops only when an entry is actually removed.
  if (empty && *empty && unsettled_.remove_if(key, [](const UnsettledOps& ops) { return nothing_unsettled(ops); }))
    unsettled_count_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<UnsettledOps> NamespaceState::unsettled(std::string_view org, std::string_view repo) const {
  if (!any_unsettled()) return std::nullopt;
  return unsettled_.get(repo_key(org, repo));
}

std::vector<OrgRepo> NamespaceState::unsettled_repos() const {
  std::vector<OrgRepo> out;
  if (!any_unsettled()) return out;
  unsettled_.for_each([&](const std::string& key, const UnsettledOps&) {
    // The org is taken as everything before the first '/' of the repo_key.
    const std::size_t slash = key.find('/');
    out.push_back(OrgRepo{key.substr(0, slash), key.substr(slash + 1)});
  });
  return out;
}

void NamespaceState::forget_unsettled(const RepoOrder& order) {
  require_turn(order);
  if (!any_unsettled()) return;
  if (unsettled_.remove(repo_key(order.org(), order.repo()))) unsettled_count_.fetch_sub(1, std::memory_order_acq_rel);
}

void NamespaceState::clear() {
  {
    std::lock_guard lk(hidden_lock_);
    hidden_.clear();
    // The count is zeroed together with the set, under the lock, so later hides count from zero.
    hidden_count_.store(0, std::memory_order_release);
  }
  owed_.clear();
  modified_.clear();
  names_.clear();
}

}  // namespace kivo::core::ll
