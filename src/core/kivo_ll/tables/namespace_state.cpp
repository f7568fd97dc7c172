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

RepoOrder::RepoOrder(const RepoTurn& turn) noexcept : turn_(&turn), org_(turn.org()), repo_(turn.repo()) {}

RepoOrder::RepoOrder(const WriteHandle& handle, std::string_view org, std::string_view repo) noexcept
    : handle_(&handle), org_(org), repo_(repo) {}

RepoOrder RepoOrder::first_local_copy(const LockGuard& file_lock, std::string_view org,
                                     std::string_view repo) noexcept {
  RepoOrder order;
  order.file_lock_ = &file_lock;
  order.org_ = org;
  order.repo_ = repo;
  return order;
}

bool RepoOrder::held() const noexcept {
  if (turn_ != nullptr) return static_cast<bool>(*turn_);
  if (file_lock_ != nullptr) return static_cast<bool>(*file_lock_);
  return handle_ != nullptr && handle_->held();
}

NamespaceState::NamespaceState(TakeNumber take_number, RepoOf repo_of)
    : take_number_(std::move(take_number)), repo_of_(std::move(repo_of)) {}

void NamespaceState::require_held(const RepoOrder& order) {
  if (!order.held() || !order.orders_repository())
    throw platform::Panic("namespace state changed outside its repository's order");
}

void NamespaceState::require_local(const RepoOrder& order) {
  if (!order.held()) throw platform::Panic("local-only tree changed outside its repository's order");
}

void NamespaceState::require_order(const RepoOrder& order, InodeNo parent) const {
  require_held(order);
  if (!repo_of_) return;
  const std::optional<OrgRepo> where = repo_of_(parent);
  if (where && (where->org != order.org() || where->repo != order.repo())) {
    throw platform::Panic("namespace state of " + where->org + "/" + where->repo + " changed in the order of " +
                          std::string(order.org()) + "/" + std::string(order.repo()));
  }
}

std::optional<InodeNo> NamespaceState::forget(const RepoOrder& order, InodeNo parent, std::string_view name) {
  require_order(order, parent);
  std::optional<InodeNo> gone = names_.remove(parent, name);
  if (gone) (void)modified_.remove(*gone);
  return gone;
}

void NamespaceState::move(const RepoOrder& order, InodeNo old_parent, std::string_view old_name, InodeNo new_parent,
                          std::string_view new_name) {
  require_order(order, old_parent);
  if (new_parent != old_parent) require_order(order, new_parent);
  names_.move(old_parent, old_name, new_parent, new_name);
}

void NamespaceState::owe(const RepoOrder& order, const PendingRewrite& changed) {
  require_held(order);
  const std::string key = repo_key(order.org(), order.repo());
  for (;;) {
    const bool merged = owed_.with(key, [&](PendingRewrite& p) {
      for (const auto& [dir, names] : changed.changed) p.changed[dir].insert(names.begin(), names.end());
    });
    if (merged || owed_.insert_if_absent(key, changed)) return;
  }
}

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
  if (root) return true;
  if (!key.starts_with(prefix)) return false;
  return key.size() == prefix.size() || key[prefix.size()] == '/';
}

}  // namespace

bool NamespaceState::hide(const RepoOrder& order, std::string_view path) {
  require_held(order);
  std::lock_guard lk(hidden_lock_);
  if (!hidden_.insert(hidden_key(order.org(), order.repo(), path)).second) return false;
  hidden_count_.fetch_add(1, std::memory_order_release);
  return true;
}

bool NamespaceState::hidden(std::string_view org, std::string_view repo, std::string_view path) const {
  if (hidden_count_.load(std::memory_order_acquire) == 0) return false;
  const std::string key = hidden_key(org, repo, path);
  std::lock_guard lk(hidden_lock_);
  return hidden_.contains(key);
}

void NamespaceState::unhide(const RepoOrder& order, std::string_view path) {
  require_held(order);
  if (hidden_count_.load(std::memory_order_acquire) == 0) return;
  unhide_below(order.org(), order.repo(), path);
}

void NamespaceState::show_above(const RepoOrder& order, std::string_view path) {
  require_held(order);
  if (hidden_count_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(hidden_lock_);
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (hidden_.erase(hidden_key(order.org(), order.repo(), path.substr(0, slash))) != 0)
      hidden_count_.fetch_sub(1, std::memory_order_release);
  }
}

void NamespaceState::move_hidden(const RepoOrder& order, std::string_view from, std::string_view to) {
  require_held(order);
  if (hidden_count_.load(std::memory_order_acquire) == 0) return;
  unhide_below(order.org(), order.repo(), to);
  for (const std::string& path : unhide_below(order.org(), order.repo(), from)) {
    (void)hide(order, std::string(to) + path.substr(from.size()));
  }
}

void NamespaceState::forget_hidden(const RepoOrder& order) {
  require_held(order);
  unhide_below(order.org(), order.repo(), "");
}

std::vector<std::string> NamespaceState::unhide_below(std::string_view org, std::string_view repo,
                                                      std::string_view path) {
  // Below the key of `path`: every key that starts with it (a later check drops "ab" for "a").
  const std::string prefix = hidden_key(org, repo, path);
  const bool root = path.empty();
  std::vector<std::string> removed;
  std::lock_guard lk(hidden_lock_);
  for (auto it = hidden_.lower_bound(prefix); it != hidden_.end() && it->starts_with(prefix);) {
    if (!at_or_below(*it, prefix, root)) {
      ++it;
      continue;
    }
    removed.push_back(it->substr(prefix.size() - path.size()));
    it = hidden_.erase(it);
    hidden_count_.fetch_sub(1, std::memory_order_release);
  }
  return removed;
}

NodeRef NamespaceState::local_dirs(const RepoOrder& order, std::optional<std::string_view> path) {
  require_local(order);
  if (local_ == nullptr) return nullptr;
  return local_->ensure_dirs(order.org(), order.repo(), path);
}

EphemeralResult<void> NamespaceState::put_local(const RepoOrder& order, EphemeralNode& dir, std::string name,
                                                NodeRef node) {
  require_local(order);
  return dir.insert_child(std::move(name), std::move(node));
}

EphemeralResult<std::pair<NodeRef, bool>> NamespaceState::put_local_if_absent(const RepoOrder& order,
                                                                              EphemeralNode& dir,
                                                                              std::string_view name, NodeRef node) {
  require_local(order);
  return dir.child_or_insert(name, std::move(node));
}

NodeRef NamespaceState::take_local(const RepoOrder& order, EphemeralNode& dir, std::string_view name) {
  require_local(order);
  return dir.remove_child(name);
}

NodeRef NamespaceState::drop_local_stand_in(const RepoOrder& order, std::string_view path) {
  require_held(order);
  if (local_ == nullptr || path.empty()) return nullptr;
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
    if (!dir->is_dir() || dir->made_here()) return nullptr;
    for (EphemeralEntry& child : dir->list_children()) todo.push_back(std::move(child.node));
  }
  return parent->remove_child(name);
}

void NamespaceState::forget_local(const RepoOrder& order) {
  require_held(order);
  if (local_ != nullptr) local_->remove_repo(order.org(), order.repo());
}

void NamespaceState::leave_unsettled(const RepoOrder& order, UnsettledOps left) {
  require_held(order);
  const std::string key = repo_key(order.org(), order.repo());
  const bool merged = unsettled_.with(key, [&](UnsettledOps& ops) {
    ops.change = left.change;
    ops.message = left.message;
    ops.needs_snapshot = ops.needs_snapshot || left.needs_snapshot;
    for (UnsettledOps::Touched& t : left.touched) {
      if (std::find(ops.touched.begin(), ops.touched.end(), t) == ops.touched.end()) ops.touched.push_back(std::move(t));
    }
    for (UnsettledOps::Moved& m : left.moves) ops.moves.push_back(std::move(m));
  });
  if (merged) return;
  // Only the turn's holder adds or takes the repository's entry: no one raced the insertion.
  if (unsettled_.insert_if_absent(key, std::move(left))) unsettled_count_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<UnsettledOps> NamespaceState::unsettled(std::string_view org, std::string_view repo) const {
  if (!any_unsettled()) return std::nullopt;
  return unsettled_.get(repo_key(org, repo));
}

std::vector<OrgRepo> NamespaceState::unsettled_repos() const {
  std::vector<OrgRepo> out;
  if (!any_unsettled()) return out;
  unsettled_.for_each([&](const std::string& key, const UnsettledOps&) {
    const std::size_t slash = key.find('/');
    out.push_back(OrgRepo{key.substr(0, slash), key.substr(slash + 1)});
  });
  return out;
}

void NamespaceState::forget_unsettled(const RepoOrder& order) {
  require_held(order);
  if (!any_unsettled()) return;
  if (unsettled_.remove(repo_key(order.org(), order.repo()))) unsettled_count_.fetch_sub(1, std::memory_order_acq_rel);
}

void NamespaceState::clear() {
  {
    std::lock_guard lk(hidden_lock_);
    hidden_.clear();
    hidden_count_.store(0, std::memory_order_release);
  }
  owed_.clear();
  modified_.clear();
  names_.clear();
}

}  // namespace kivo::core::ll
