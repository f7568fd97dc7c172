/*
 * Implements the inode table's record operations, a walk that gathers every inode below given
 * roots, and the organisation name/number map. Each table call is one primitive of the sharded map
 * (with, insert_or_read, insert_or_update, insert_if_absent, remove_if), so each read, update or
 * removal is one locked step, and removed records are returned rather than destroyed here. Both
 * collect_below methods build a parent-to-children index from one locked scan and hand it to one
 * shared breadth-first walk. OrgMap keeps two hash maps in step under one reader-writer lock, plus
 * an atomic highest number that lets look-ups of larger numbers skip the lock.
 */
#include "core/kivo_ll/tables/inode_table.hpp"

#include "platform/panic.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace kivo::core::ll {

// Only the two tree-backed kinds carry an object id; any other kind yields null, which
// stored_listing reads as a directory with no stored tree.
const BackingOid* InodeBacking::oid() const {
  if (const auto* t = std::get_if<Tracked>(&value)) return &t->oid;
  if (const auto* i = std::get_if<IgnoredTracked>(&value)) return &i->oid;
  return nullptr;
}

// An IgnoredTracked backing carries both an object id and a local node, so it answers both oid()
// and local_node(); other kinds answer one or neither.
const std::shared_ptr<EphemeralNode>* InodeBacking::local_node() const {
  if (const auto* l = std::get_if<LocalOnly>(&value)) return &l->node;
  if (const auto* i = std::get_if<IgnoredTracked>(&value)) return &i->local;
  return nullptr;
}

std::pair<InodeAttr, bool> InodeTable::insert_or_read(Inode record) {
  const InodeNo addr = record.attr.addr;
  return entries_.insert_or_read(addr, std::move(record), [](const Inode& now) { return now.attr; });
}

InodeAttr InodeTable::insert_or_read_counted(Inode record) {
  const InodeNo addr = record.attr.addr;
  // The update lambda bumps the count and copies the attributes in the same locked step; .first
  // drops the inserted flag, since callers need only the attributes.
  return entries_
      .insert_or_update(addr, std::move(record),
                        [](Inode& now) {
                          ++now.refcount;
                          return now.attr;
                        })
      .first;
}

bool InodeTable::insert_new(Inode record) {
  const InodeNo addr = record.attr.addr;
  return entries_.insert_if_absent(addr, std::move(record));
}

// Each accessor copies one field under the shard lock; the copy outlives the lock, so another
// thread may change the entry before the caller uses it.
std::optional<InodeAttr> InodeTable::attr(InodeNo addr) const {
  return entries_.with(addr, [](const Inode& i) { return i.attr; });
}

std::optional<InodeBacking> InodeTable::backing(InodeNo addr) const {
  return entries_.with(addr, [](const Inode& i) { return i.backing; });
}

std::optional<std::string> InodeTable::name(InodeNo addr) const {
  return entries_.with(addr, [](const Inode& i) { return i.name; });
}

std::optional<bool> InodeTable::detached(InodeNo addr) const {
  return entries_.with(addr, [](const Inode& i) { return i.detached; });
}

std::optional<std::uint64_t> InodeTable::refcount(InodeNo addr) const {
  return entries_.with(addr, [](const Inode& i) { return i.refcount; });
}

std::optional<InodeBacking> InodeTable::replace_backing(InodeNo addr, InodeBacking backing) {
  // std::exchange moves the new backing in and returns the old one, so the old backing is
  // destroyed by the caller after the shard lock is released.
  return entries_.with(addr, [&](Inode& i) { return std::exchange(i.backing, std::move(backing)); });
}

bool InodeTable::count(InodeNo addr) {
  // The result is only whether the number was present; nothing is counted on an absent number.
  return entries_.with(addr, [](Inode& i) { ++i.refcount; });
}

InodeTable::UncountResult InodeTable::uncount(InodeNo addr, bool evictable) {
  // outcome stays kAbsent when remove_if finds no entry and so never runs the predicate.
  Uncount outcome = Uncount::kAbsent;
  std::optional<Inode> evicted = entries_.remove_if(addr, [&](Inode& i) {
    // Example: a count of 1 becomes 0; with evictable true the predicate returns true, the entry
    // is removed and kEvicted is reported, and with evictable false it stays at 0 and reports
    // kDecremented.
    if (i.refcount == 0) {
      outcome = Uncount::kUnderflow;
      return false;
    }
    --i.refcount;
    outcome = Uncount::kDecremented;
    return i.refcount == 0 && evictable;
  });
  // kEvicted replaces the kDecremented set inside the predicate, because the removal is known only
  // once remove_if returns.
  if (evicted) outcome = Uncount::kEvicted;
  return {outcome, std::move(evicted)};
}

std::pair<InodeTable::StaleOutcome, std::optional<Inode>> InodeTable::evict_or_detach(InodeNo addr) {
  StaleOutcome outcome = StaleOutcome::kAbsent;
  // An unheld entry returns true without setting outcome; it becomes kEvicted below once the
  // record comes back.
  std::optional<Inode> evicted = entries_.remove_if(addr, [&](Inode& i) {
    if (i.refcount == 0) return true;
    // A held entry is only flagged: its count and backing stay as they are.
    i.detached = true;
    outcome = StaleOutcome::kDetached;
    return false;
  });
  if (evicted) outcome = StaleOutcome::kEvicted;
  return {outcome, std::move(evicted)};
}

namespace {

// Everything below `roots` in a parent -> children index, breadth first. Each parent's children are
// taken once, so a number reached twice is walked once.
std::vector<CollectedInode> collect_breadth_first(std::unordered_map<InodeNo, std::vector<CollectedInode>> children,
                                                  std::span<const InodeNo> roots) {
  std::vector<CollectedInode> out;
  std::deque<InodeNo> queue(roots.begin(), roots.end());
  // Example: roots {1} with index {1: [2, 3], 2: [4]} yields 2, 3, 4; a root with no children adds
  // nothing.
  while (!queue.empty()) {
    const InodeNo next = queue.front();
    queue.pop_front();
    auto it = children.find(next);
    if (it == children.end()) continue;
    // Erasing the list after moving it out means a number queued twice (a repeated root or a
    // cycle) finds nothing the second time, so the walk always ends.
    std::vector<CollectedInode> found = std::move(it->second);
    children.erase(it);
    for (auto& c : found) {
      queue.push_back(c.addr);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

std::vector<CollectedInode> InodeTable::collect_below(std::span<const InodeNo> roots) const {
  std::unordered_map<InodeNo, std::vector<CollectedInode>> children;
  // An entry with no parent (the root) is never indexed as a child, so it can start the walk but
  // never appears in its output.
  entries_.for_each_locked([&](InodeNo addr, const Inode& i) {
    if (i.attr.parent) children[*i.attr.parent].push_back(CollectedInode{i.name, addr, *i.attr.parent});
  });
  return collect_breadth_first(std::move(children), roots);
}

void ChildAddrMap::move(InodeNo old_parent, std::string_view old_name, InodeNo new_parent, std::string_view new_name) {
  // The removal and the insertion are two separate map steps, not one locked step.
  const std::optional<InodeNo> moved = remove(old_parent, old_name);
  if (!moved) return;
  map_.insert_if_absent(key(new_parent, new_name), *moved);
}

std::vector<CollectedInode> ChildAddrMap::collect_below(std::span<const InodeNo> roots) const {
  std::unordered_map<InodeNo, std::vector<CollectedInode>> children;
  // Every pair is indexed, whether or not its number still has a record in the inode table.
  map_.for_each_locked([&](const Key& key, InodeNo addr) { children[key.parent].push_back(CollectedInode{key.name, addr, key.parent}); });
  return collect_breadth_first(std::move(children), roots);
}

void OrgMap::insert(std::string name, InodeNo addr) {
  std::unique_lock lk(lock_);
  // Example: inserting ("a", 5) while ("a", 3) and ("b", 5) exist erases ("a", 3) from both maps,
  // then ("b", 5), so each name and each number is mapped at most once.
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    by_addr_.erase(it->second);
    by_name_.erase(it);
  }
  if (auto it = by_addr_.find(addr); it != by_addr_.end()) {
    by_name_.erase(it->second);
    by_addr_.erase(it);
  }
  by_addr_.emplace(addr, name);
  // highest_ only grows, even when a replaced pair held the higher number, so the lock-free bound
  // in name_of and contains_addr never falls below a mapped number.
  if (addr > highest_.load(std::memory_order_relaxed)) highest_.store(addr, std::memory_order_release);
  by_name_.emplace(std::move(name), addr);
}

std::optional<InodeNo> OrgMap::addr_of(std::string_view name) const {
  std::shared_lock lk(lock_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> OrgMap::name_of(InodeNo addr) const {
  // A number above highest_ cannot be mapped, so this returns without taking the shared lock.
  if (addr > highest_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lk(lock_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) return std::nullopt;
  return it->second;
}

bool OrgMap::contains_addr(InodeNo addr) const {
  if (addr > highest_.load(std::memory_order_acquire)) return false;
  std::shared_lock lk(lock_);
  return by_addr_.count(addr) != 0;
}

std::vector<std::pair<std::string, InodeNo>> OrgMap::entries() const {
  std::vector<std::pair<std::string, InodeNo>> out;
  {
    std::shared_lock lk(lock_);
    // by_addr_ is unordered, so the pairs are sorted by number afterwards, outside the lock.
    for (const auto& [addr, name] : by_addr_) out.emplace_back(name, addr);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

std::size_t OrgMap::size() const {
  std::shared_lock lk(lock_);
  return by_addr_.size();
}

bool InodeTable::place(PlaceKey, InodeNo addr, InodeNo parent, std::string name) {
  // Only this path changes parent and name without update()'s check; requiring a PlaceKey limits
  // its callers to NamespaceState.
  return entries_.with(addr, [&](Inode& inode) {
    inode.attr.parent = parent;
    inode.name = std::move(name);
  });
}

void InodeTable::moved_outside_place() {
  // Called from update() when fn changed the record's parent or name; the Panic leaves update()
  // without returning.
  throw platform::Panic("a record's parent or name changed outside a move of its name");
}

}  // namespace kivo::core::ll
