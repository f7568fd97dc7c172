// ShardedMap: a concurrent hash map for synchronous callers, with per-entry atomic updates.
//
// Keys hash to one of N shards, each an unordered_map under its own std::mutex. Unlike
// ConcurrentMap (which never runs caller code under its lock and offers async per-key locks),
// this map runs short caller functions under the shard lock, so that read-modify-write steps on
// one entry are atomic: update in place (`with`), get-or-insert (`get_or_insert_with`),
// conditional removal (`remove_if`). Those functions must be quick, must not block, must not
// touch this map again, and must not destroy anything whose destructor could take another lock
// (shared references in the value, for example): values that leave the map are handed back to
// the caller, who destroys them after the lock is released.
//
// Header-only, no Asio. Thread-safe.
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

namespace kivo::platform {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
  struct Shard {
    mutable std::mutex m;
    std::unordered_map<K, V, Hash, Eq> values;
  };

 public:
  explicit ShardedMap(std::size_t shards = 64, Hash hash = Hash{}) : hash_(std::move(hash)), shards_(shards ? shards : 1) {
    for (auto& s : shards_) s = std::make_unique<Shard>();
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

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

  // Runs fn(value) under the shard lock when the key is present: its result (wrapped in an
  // optional), or true/false for a function returning void. The const form reads; the other
  // may change the value in place.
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
  // Inserts unless present, then runs fn(value now in the map) under the lock; returns
  // (fn's result, whether the offered value went in). A refused value is destroyed outside.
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
  // The value for the key, made by make() under the lock when the key is absent.
  template <class Make>
  V get_or_insert_with(const K& key, Make&& make) {
    auto& s = shard(key);
    std::lock_guard lk(s.m);
    auto it = s.values.find(key);
    if (it == s.values.end()) it = s.values.emplace(key, make()).first;
    return it->second;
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
  std::optional<V> remove(const K& key) {
    return remove_if(key, [](V&) { return true; });
  }
  // Runs pred(value) under the lock (it may change the value); removes the entry when it
  // returns true and hands the removed value back.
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

  // Calls fn(key, value) for every entry, shard by shard, under each shard's lock in turn (not
  // one atomic picture of the whole map). fn only reads.
  template <class F>
  void for_each(F&& fn) const {
    for (const auto& s : shards_) {
      std::lock_guard lk(s->m);
      for (const auto& [k, v] : s->values) fn(k, v);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lk(s->m);
      n += s->values.size();
    }
    return n;
  }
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

  Hash hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kivo::platform
