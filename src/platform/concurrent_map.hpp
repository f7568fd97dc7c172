// ConcurrentMap: a sharded concurrent hash map, with per-entry exclusive access for coroutines.
//
// Keys hash to one of N shards, each an unordered_map under its own std::mutex. Plain calls
// (get, insert, insert_if_absent, remove, contains, size, snapshot, for_each) take the shard
// lock for the map operation only. The lock is never held while user code runs: values are
// copied out and for_each calls its function on a snapshot; removed values are destroyed
// after the lock is released. (K and V's own copy, move, hash and equality still run under
// it; keep them plain.)
//
// lock_entry(key) gives exclusive access to one key across co_await: holders of the same key
// are served one after another (FIFO) by an AsyncMutex made for that key while anyone holds
// or awaits it, so unrelated keys never wait for each other. The guard reads and writes the
// entry's value. Plain calls do not wait for entry locks: code that must be exclusive on a
// key goes through lock_entry. Thread-safe.
//
// ConcurrentSet<K> is the same for keys alone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/rt/mutex.hpp"

namespace kivo::platform {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ConcurrentMap {
  struct KeyLock {
    rt::AsyncMutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the shard's lock
  };
  struct Shard {
    mutable std::mutex m;
    std::unordered_map<K, V, Hash, Eq> values;
    std::unordered_map<K, std::shared_ptr<KeyLock>, Hash, Eq> locks;
  };

 public:
  explicit ConcurrentMap(std::size_t shards = 32) : shards_(shards ? shards : 1) {
    for (auto& s : shards_) s = std::make_unique<Shard>();
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::optional<V> get(const K& key) const {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    return s.values.count(key) != 0;
  }
  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(const K& key, V value) {
    std::optional<V> previous;
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto [it, inserted] = s.values.try_emplace(key, std::move(value));
    if (!inserted) {
      previous.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    return previous;  // destroyed by the caller, outside the lock
  }
  // Inserts unless present; returns the value now in the map.
  V insert_if_absent(const K& key, V value) {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    return s.values.try_emplace(key, std::move(value)).first->second;
  }
  std::optional<V> remove(const K& key) {
    std::optional<V> removed;
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    if (it == s.values.end()) return removed;
    removed.emplace(std::move(it->second));
    s.values.erase(it);
    return removed;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s->m);
      n += s->values.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }
  void clear() {
    for (auto& s : shards_) {
      std::unordered_map<K, V, Hash, Eq> dropped;
      {
        std::lock_guard lk(s->m);
        dropped.swap(s->values);
      }
    }
  }
  // A copy of every entry, shard by shard (not one atomic picture of the whole map).
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (auto& s : shards_) {
      std::lock_guard lk(s->m);
      out.insert(out.end(), s->values.begin(), s->values.end());
    }
    return out;
  }
  // Calls fn(key, value) for each entry of a snapshot, with no lock held.
  template <class F>
  void for_each(F&& fn) const {
    for (auto& s : shards_) {
      std::vector<std::pair<K, V>> part;
      {
        std::lock_guard lk(s->m);
        part.assign(s->values.begin(), s->values.end());
      }
      for (auto& [k, v] : part) fn(k, v);
    }
  }
  // Removes the entries for which pred(key, value) holds, judged on a snapshot: an entry
  // replaced meanwhile is left alone (compared with ==, so V must be equality-comparable).
  template <class F>
  std::size_t remove_if(F&& pred) {
    std::size_t removed = 0;
    for (auto& s : shards_) {
      std::vector<std::pair<K, V>> part;
      {
        std::lock_guard lk(s->m);
        part.assign(s->values.begin(), s->values.end());
      }
      std::vector<V> dropped;
      for (auto& [k, v] : part) {
        if (!pred(k, v)) continue;
        std::lock_guard lk(s->m);
        auto it = s->values.find(k);
        if (it != s->values.end() && it->second == v) {
          dropped.push_back(std::move(it->second));
          s->values.erase(it);
          ++removed;
        }
      }
    }
    return removed;
  }

  // Exclusive access to one key, held across co_await. Dropping it lets the next holder in.
  class EntryGuard {
   public:
    EntryGuard() = default;
    EntryGuard(EntryGuard&& o) noexcept
        : map_(std::exchange(o.map_, nullptr)),
          key_(std::move(o.key_)),
          lock_(std::move(o.lock_)),
          guard_(std::move(o.guard_)) {}
    EntryGuard& operator=(EntryGuard&& o) noexcept {
      if (this != &o) {
        release();
        map_ = std::exchange(o.map_, nullptr);
        key_ = std::move(o.key_);
        lock_ = std::move(o.lock_);
        guard_ = std::move(o.guard_);
      }
      return *this;
    }
    ~EntryGuard() { release(); }

    const K& key() const { return *key_; }
    std::optional<V> get() const { return map_->get(*key_); }
    std::optional<V> set(V value) { return map_->insert(*key_, std::move(value)); }
    std::optional<V> remove() { return map_->remove(*key_); }
    explicit operator bool() const noexcept { return map_ != nullptr; }

   private:
    friend class ConcurrentMap;
    EntryGuard(ConcurrentMap* map, K key, std::shared_ptr<KeyLock> lock, rt::MutexGuard guard)
        : map_(map), key_(std::move(key)), lock_(std::move(lock)), guard_(std::move(guard)) {}
    void release() noexcept {
      if (!map_) return;
      guard_.unlock();
      std::exchange(map_, nullptr)->drop_key_lock(*key_, std::move(lock_));
    }
    ConcurrentMap* map_ = nullptr;
    std::optional<K> key_;
    std::shared_ptr<KeyLock> lock_;
    rt::MutexGuard guard_;
  };

  // Waits for exclusive access to `key` (present or not). Cancellable: throws
  // asio::system_error(operation_aborted) and takes nothing.
  rt::Task<EntryGuard> lock_entry(K key) {
    std::shared_ptr<KeyLock> lock = use_key_lock(key);
    struct Unuse {  // gives the key lock back if the wait ends without a guard
      ConcurrentMap* map;
      const K* key;
      std::shared_ptr<KeyLock>* lock;
      ~Unuse() {
        if (*lock) map->drop_key_lock(*key, std::move(*lock));
      }
    } unuse{this, &key, &lock};
    rt::MutexGuard g = co_await lock->mutex.lock();
    co_return EntryGuard(this, key, std::move(lock), std::move(g));
  }
  // Exclusive access if nobody holds or awaits `key`; never suspends.
  std::optional<EntryGuard> try_lock_entry(const K& key) {
    std::shared_ptr<KeyLock> lock = use_key_lock(key);
    if (auto g = lock->mutex.try_lock()) return EntryGuard(this, key, std::move(lock), std::move(*g));
    drop_key_lock(key, std::move(lock));
    return std::nullopt;
  }

 private:
  Shard& shard(const K& key) const { return *shards_[Hash{}(key) % shards_.size()]; }

  std::shared_ptr<KeyLock> use_key_lock(const K& key) {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto& slot = s.locks[key];
    if (!slot) slot = std::make_shared<KeyLock>();
    ++slot->users;
    return slot;
  }
  void drop_key_lock(const K& key, std::shared_ptr<KeyLock> lock) noexcept {
    auto& s = shard(key);
    std::shared_ptr<KeyLock> erased;  // released after the shard lock
    std::lock_guard lk(s.m);
    if (--lock->users == 0) {
      auto it = s.locks.find(key);
      erased = std::move(it->second);
      s.locks.erase(it);
    }
  }

  std::vector<std::unique_ptr<Shard>> shards_;
};

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ConcurrentSet {
 public:
  explicit ConcurrentSet(std::size_t shards = 32) : map_(shards) {}
  // True if the key was not there before.
  bool insert(const K& key) { return !map_.insert(key, Unit{}).has_value(); }
  bool remove(const K& key) { return map_.remove(key).has_value(); }
  bool contains(const K& key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }
  std::vector<K> snapshot() const {
    std::vector<K> out;
    map_.for_each([&](const K& k, const Unit&) { out.push_back(k); });
    return out;
  }

 private:
  struct Unit {
    bool operator==(const Unit&) const = default;
  };
  ConcurrentMap<K, Unit, Hash, Eq> map_;
};

}  // namespace kivo::platform
