// The engine's inode tables: the inode table itself, the stable numbers of (parent, name)
// pairs, and the two-way map of organisation names and inode numbers.
//
// InodeTable (`itable`): inode number -> Inode, a sharded map with one mutex per shard. Every
// access locks only the shard of that number, for one read, one update or one removal; no lock
// is held across a wait or while caller code beyond a short read or update runs. Counts change
// only under the entry's shard lock, so counting a handle and evicting an entry cannot race: a
// count taken after the removal finds no entry. Records that leave the table (eviction,
// removal, a refused insertion, a replaced backing) are handed back and destroyed by the caller
// after the lock is released, because destroying a backing may free heap memory.
//
// ChildAddrMap: (parent number, child name) -> number, so that a name keeps its number across
// evictions; get-or-allocate is one step under the shard lock, so concurrent callers with one
// pair get one number. Keys are hashed with a per-map random key. Owned by the namespace state
// (namespace_state.hpp), the only code that changes it.
//
// OrgMap (`org_map`): organisation name <-> organisation inode number, behind a reader-writer
// lock; written only while the engine is built, read for single look-ups afterwards.
//
// InodeTable and OrgMap are owned by KivoLL. Thread-safe. Calls nothing else (no logging: callers record events).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kivo_ll/inode.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kivo::core::ll {

// One inode found below a set of inodes: its name, number and parent's number.
struct CollectedInode {
  std::string name;
  InodeNo addr;
  InodeNo parent;
  friend bool operator==(const CollectedInode&, const CollectedInode&) = default;
};

class NamespaceState;

class InodeTable {
 public:
  // What lets its holder say where a record is (its parent and name): only the namespace state,
  // which moves names in their repository's turn, makes one.
  class PlaceKey {
    friend class NamespaceState;
    PlaceKey() = default;
  };

  // Vacant: inserts `record`. Occupied: keeps the existing record unchanged (the offered one is
  // discarded). Returns the attributes of the record now in the table and whether `record` went
  // in; two racing insertions of one number both see the first one's attributes.
  std::pair<InodeAttr, bool> insert_or_read(Inode record);
  // The same, and one count taken on the entry now in the table, in the same step under its
  // lock (so it cannot be evicted between the two).
  InodeAttr insert_or_read_counted(Inode record);
  // Inserts only into a vacant number; false when the number is taken.
  bool insert_new(Inode record);

  // Copies of one entry's parts, or nothing when the number is absent.
  std::optional<InodeAttr> attr(InodeNo addr) const;
  std::optional<InodeBacking> backing(InodeNo addr) const;
  std::optional<std::string> name(InodeNo addr) const;
  std::optional<bool> detached(InodeNo addr) const;
  std::optional<std::uint64_t> refcount(InodeNo addr) const;
  bool contains(InodeNo addr) const { return entries_.contains(addr); }
  // Runs fn(const Inode&) under the entry's lock and returns its result, or nothing. fn copies
  // what it needs and returns at once.
  template <class F>
  auto read(InodeNo addr, F&& fn) const {
    return entries_.with(addr, std::forward<F>(fn));
  }
  // Changes the entry in place (size, mtime, the detached flag, ...) under its lock; false when
  // it is absent. fn must not drop a backing: use replace_backing for that. Where the record is
  // (its parent and name) is not fn's to change: that is `place`, the namespace state's (a
  // change of them here is a Panic).
  template <class F>
  bool update(InodeNo addr, F&& fn) {
    return entries_.with(addr, [&](Inode& inode) {
      const std::optional<InodeNo> parent = inode.attr.parent;
      const std::string name = inode.name;
      fn(inode);
      if (inode.attr.parent != parent || inode.name != name) moved_outside_place();
    });
  }
  // The record's new parent and name (a move of its name); false when it is absent.
  bool place(PlaceKey, InodeNo addr, InodeNo parent, std::string name);
  // Swaps in a new backing; returns the old one (for the caller to drop), or nothing when the
  // entry is absent (then `backing` is dropped by the caller's copy).
  std::optional<InodeBacking> replace_backing(InodeNo addr, InodeBacking backing);

  // Adds one to the entry's count; false (counting nothing) when it is absent.
  bool count(InodeNo addr);

  enum class Uncount { kAbsent, kUnderflow, kDecremented, kEvicted };
  struct UncountResult {
    Uncount outcome;
    std::optional<Inode> evicted;  // with kEvicted: the record removed, to drop outside the lock
  };
  // Takes one from the entry's count. A count already at 0 is left alone (kUnderflow). When the
  // count reaches 0 and the entry is `evictable`, it is removed in the same step.
  UncountResult uncount(InodeNo addr, bool evictable);

  enum class StaleOutcome { kAbsent, kDetached, kEvicted };
  // For a revision switch: an unheld entry (count 0) is removed and handed back, a held one is
  // marked detached.
  std::pair<StaleOutcome, std::optional<Inode>> evict_or_detach(InodeNo addr);

  // Every inode below any of `roots` (roots excluded), breadth first, from one scan of the
  // table. An entry whose parent is no longer in the table is not reached: the walk stops at
  // the gap. Entries changing during the scan may or may not be seen.
  std::vector<CollectedInode> collect_below(std::span<const InodeNo> roots) const;

  // Calls fn(number, const Inode&) for every entry, shard by shard under each shard's lock.
  template <class F>
  void for_each(F&& fn) const {
    entries_.for_each_locked(std::forward<F>(fn));
  }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  // Numbers are handed out in sequence: they spread over the shards as they are.
  struct AddrHash {
    std::size_t operator()(InodeNo n) const noexcept { return static_cast<std::size_t>(n); }
  };
  platform::ConcurrentMap<InodeNo, Inode, AddrHash> entries_;
  [[noreturn]] static void moved_outside_place();
};

class ChildAddrMap {
 public:
  // The number mapped to (parent, name), or `take_number()`'s result mapped to it now.
  template <class TakeNumber>
  InodeNo get_or_allocate(InodeNo parent, std::string_view name, TakeNumber&& take_number) {
    return map_.get_or_insert_with(key(parent, name), take_number);
  }
  std::optional<InodeNo> get(InodeNo parent, std::string_view name) const { return map_.get(key(parent, name)); }
  // The number that was mapped, if any.
  std::optional<InodeNo> remove(InodeNo parent, std::string_view name) { return map_.remove(key(parent, name)); }
  // Moves the old pair's number to the new pair, unless the new pair has a number already (it
  // keeps it, and the moved number is dropped). Nothing when the old pair is not mapped.
  void move(InodeNo old_parent, std::string_view old_name, InodeNo new_parent, std::string_view new_name);
  // Every pair below any of `roots` (the roots' own pairs excluded), breadth first through the
  // numbers the pairs map to, whether or not those inodes are in the inode table: one scan of
  // the map, so pairs changing meanwhile may or may not be seen.
  std::vector<CollectedInode> collect_below(std::span<const InodeNo> roots) const;
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }

 private:
  // A key carries its hash, computed once when it is made: the map picks a shard and then a
  // bucket by it, and a keyed hash of a name is not cheap.
  struct Key {
    InodeNo parent;
    std::string name;
    std::size_t hash;
    friend bool operator==(const Key& a, const Key& b) {
      return a.hash == b.hash && a.parent == b.parent && a.name == b.name;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  Key key(InodeNo parent, std::string_view name) const {
    return Key{parent, std::string(name), static_cast<std::size_t>(names_hash_.hash_with(name, parent))};
  }
  platform::SeededHash names_hash_;
  platform::ConcurrentMap<Key, InodeNo, KeyHash> map_;
};

class OrgMap {
 public:
  // Maps the pair, replacing an earlier pair with the same name or the same number.
  void insert(std::string name, InodeNo addr);
  std::optional<InodeNo> addr_of(std::string_view name) const;
  std::optional<std::string> name_of(InodeNo addr) const;
  bool contains_addr(InodeNo addr) const;
  // Every (name, number), by ascending number (configuration order).
  std::vector<std::pair<std::string, InodeNo>> entries() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, InodeNo, platform::SeededHash, std::equal_to<>> by_name_;
  std::unordered_map<InodeNo, std::string> by_addr_;
  // The highest number ever mapped: organisations take theirs before any other inode but the
  // root, so a higher number (every inode inside a repository) is answered without the lock.
  std::atomic<InodeNo> highest_{0};
};

}  // namespace kivo::core::ll
