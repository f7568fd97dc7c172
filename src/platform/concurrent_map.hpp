// ConcurrentMap: a sharded concurrent hash map, with atomic steps on one entry and per-entry
// exclusive access for coroutines.
//
// Keys hash to one of N shards, each an unordered_map under its own std::mutex.
// - Plain calls (get, contains, insert, insert_if_absent, get_or_insert, remove, size, clear,
//   snapshot, for_each) hold the shard lock for the map operation only. for_each calls its
//   function on a copy of each shard with no lock held, so the function may use the map.
// - Entry steps run a short caller function under the shard lock, so that a read-modify-write of
//   one entry is atomic: update in place (`with`), get-or-make (`get_or_insert_with`),
//   insert-then-read or -update (`insert_or_read`, `insert_or_update`), conditional removal
//   (`remove_if`), and `for_each_locked` for a quick read of every entry without copying them.
//   Those functions must be quick, must not block and must not touch this map again.
// - Values that leave the map (replaced, refused, removed, cleared) are destroyed after the lock
//   is released, so a value's destructor may take other locks. (K and V's own copy, move, hash
//   and equality still run under it; keep them plain.)
// - lock_entry(key) gives exclusive access to one key across co_await: holders of the same key
//   are served one after another (FIFO) by an AsyncMutex made for that key while anyone holds or
//   awaits it, so unrelated keys never wait for each other. The guard reads and writes the
//   entry's value. Other calls do not wait for entry locks: code that must be exclusive on a key
//   goes through lock_entry.
// Thread-safe.
//
// ConcurrentSet<K> is the same for keys alone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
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
  explicit ConcurrentMap(std::size_t shards = 64, Hash hash = Hash{})
      : hash_(std::move(hash)), shards_(shards ? shards : 1) {
    for (auto& s : shards_) s = std::make_unique<Shard>();
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // ---- plain calls ----

  // A copy of the value, or nothing.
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
    return s.values.find(key) != s.values.end();
  }
  // Inserts or replaces; returns the previous value for the caller to destroy.
  std::optional<V> insert(K key, V value) {
    std::optional<V> previous;
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto [it, inserted] = s.values.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      previous.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    return previous;
  }
  // Inserts unless the key is present. Returns whether it went in; a refused value is destroyed
  // after the lock is released.
  bool insert_if_absent(K key, V value) {
    std::optional<V> refused;
    auto& s = shard(key);
    std::unique_lock lk(s.m);
    auto [it, inserted] = s.values.try_emplace(std::move(key), std::move(value));
    if (!inserted) refused.emplace(std::move(value));
    lk.unlock();
    return inserted;
  }
  // Inserts unless the key is present; returns (a copy of) the value now in the map, the offered
  // one or the one that was there. A refused value is destroyed after the lock is released.
  V get_or_insert(K key, V value) {
    std::optional<V> refused;
    auto& s = shard(key);
    std::unique_lock lk(s.m);
    auto [it, inserted] = s.values.try_emplace(std::move(key), std::move(value));
    if (!inserted) refused.emplace(std::move(value));
    V now = it->second;
    lk.unlock();
    return now;
  }
  std::optional<V> remove(const K& key) {
    return remove_if(key, [](V&) { return true; });
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lk(s->m);
      n += s->values.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }
  // Empties the map; the values are destroyed outside the locks.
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
    for (const auto& s : shards_) {
      std::lock_guard lk(s->m);
      out.insert(out.end(), s->values.begin(), s->values.end());
    }
    return out;
  }
  // Calls fn(key, value) for each entry of a copy of each shard in turn, with no lock held.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& s : shards_) {
      std::vector<std::pair<K, V>> part;
      {
        std::lock_guard lk(s->m);
        part.assign(s->values.begin(), s->values.end());
      }
      for (auto& [k, v] : part) fn(k, v);
    }
  }

  // ---- entry steps: fn runs under the shard lock ----

  // Runs fn(value) when the key is present: its result (wrapped in an optional), or true/false
  // for a function returning void. The const form reads; the other may change the value in place.
  template <class F>
  auto with(const K& key, F&& fn) const {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    return call(it == s.values.end() ? nullptr : &std::as_const(it->second), fn);
  }
  template <class F>
  auto with(const K& key, F&& fn) {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    return call(it == s.values.end() ? nullptr : &it->second, fn);
  }
  // The value for the key, made by make() when the key is absent.
  template <class Make>
  V get_or_insert_with(const K& key, Make&& make) {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    if (it == s.values.end()) it = s.values.emplace(key, make()).first;
    return it->second;
  }
  // Inserts unless present, then runs fn(value now in the map); returns (fn's result, whether the
  // offered value went in). A refused value is destroyed outside.
  template <class F>
  auto insert_or_read(K key, V value, F&& fn) {
    std::optional<V> refused;
    auto& s = shard(key);
    std::unique_lock lk(s.m);
    auto [it, inserted] = s.values.try_emplace(std::move(key), std::move(value));
    if (!inserted) refused.emplace(std::move(value));
    auto result = fn(std::as_const(it->second));
    lk.unlock();
    return std::pair{std::move(result), inserted};
  }
  // The same, with fn given the value in the map to change in place.
  template <class F>
  auto insert_or_update(K key, V value, F&& fn) {
    std::optional<V> refused;
    auto& s = shard(key);
    std::unique_lock lk(s.m);
    auto [it, inserted] = s.values.try_emplace(std::move(key), std::move(value));
    if (!inserted) refused.emplace(std::move(value));
    auto result = fn(it->second);
    lk.unlock();
    return std::pair{std::move(result), inserted};
  }
  // Runs pred(value) (it may change the value); removes the entry when it returns true and hands
  // the removed value back.
  template <class Pred>
  std::optional<V> remove_if(const K& key, Pred&& pred) {
    std::optional<V> removed;
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    if (it == s.values.end() || !pred(it->second)) return removed;
    removed.emplace(std::move(it->second));
    s.values.erase(it);
    return removed;
  }
  // Calls fn(key, value) for every entry, shard by shard, under each shard's lock in turn (not one
  // atomic picture of the whole map). fn only reads.
  template <class F>
  void for_each_locked(F&& fn) const {
    for (const auto& s : shards_) {
      std::lock_guard lk(s->m);
      for (const auto& [k, v] : s->values) fn(k, v);
    }
  }

  // ---- exclusive access to one key, held across co_await ----

  // Dropping the guard lets the next holder in.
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
  template <class P, class F>
  static auto call(P* value, F& fn) {
    using R = std::invoke_result_t<F&, P&>;
    if constexpr (std::is_void_v<R>) {
      if (value) fn(*value);
      return value != nullptr;
    } else {
      return value ? std::optional<R>(fn(*value)) : std::optional<R>();
    }
  }
  Shard& shard(const K& key) const { return *shards_[hash_(key) % shards_.size()]; }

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

  Hash hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ConcurrentSet {
 public:
  explicit ConcurrentSet(std::size_t shards = 64, Hash hash = Hash{}) : map_(shards, std::move(hash)) {}
  // True if the key was not there before.
  bool insert(const K& key) { return map_.insert_if_absent(key, Unit{}); }
  bool remove(const K& key) { return map_.remove(key).has_value(); }
  bool contains(const K& key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }
  std::vector<K> snapshot() const {
    std::vector<K> out;
    map_.for_each_locked([&](const K& k, const Unit&) { out.push_back(k); });
    return out;
  }

 private:
  struct Unit {};
  ConcurrentMap<K, Unit, Hash, Eq> map_;
};

}  // namespace kivo::platform
