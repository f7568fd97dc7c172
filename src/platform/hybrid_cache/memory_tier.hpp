// MemoryTier: the sharded, weighted in-memory tier of the hybrid cache, evicting by S3-FIFO.
//
// Each shard holds a hash map and two FIFO queues: `small` (new entries, about a tenth of the
// shard's capacity) and `main`, plus a ghost set of the hashes of entries recently evicted
// from `small`. A hit only bumps a 2-bit frequency (no list splicing), so lookups take the
// shard's lock shared. Eviction: from `small`, an entry that was hit moves to `main`, one that
// was not leaves (its hash joins the ghost set); from `main`, an entry that was hit is
// reinserted with its frequency lowered, one that was not leaves. A new key whose hash is in
// the ghost set goes straight to `main`. This keeps one-hit wonders (scans, prefetch walks)
// from pushing out the working set, which suits immutable content-addressed data.
//
// Capacity is in weight units, split evenly over the shards (the remainder to the first
// ones); an entry heavier than its shard's capacity is not kept and is handed back as
// evicted. Evicted entries are returned to the caller (the hybrid cache writes them to disk).
// Thread-safe; one lock per shard, never held while calling out except into the weigher.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::platform {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class MemoryTier {
 public:
  using ValuePtr = std::shared_ptr<const V>;
  using Weigher = std::function<std::uint64_t(const K&, const V&)>;
  struct Evicted {
    K key;
    ValuePtr value;
  };
  // How an operation changed the tier's total weight and entry count.
  struct Change {
    std::int64_t weight = 0;
    std::int64_t entries = 0;
  };

  MemoryTier(std::uint64_t capacity, std::size_t shards, Weigher weigher)
      : shards_(shards ? shards : 1), weigher_(std::move(weigher)) {
    std::vector<Evicted> none;
    resize(capacity, none);
  }

  // The value of `key`, or null.
  ValuePtr get(const K& key) const {
    const Shard& s = shard_of(key);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    const Node& n = it->second;
    std::uint8_t f = n.freq.load(std::memory_order_relaxed);
    if (f < 3) n.freq.store(f + 1, std::memory_order_relaxed);
    return n.value;
  }

  // Whether the tier holds `key`; not a hit (the frequency is left alone).
  bool contains(const K& key) const {
    const Shard& s = shard_of(key);
    std::shared_lock lk(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // Inserts or replaces; entries pushed out (or `value` itself when it cannot be held) are
  // appended to `evicted`.
  Change insert(const K& key, ValuePtr value, std::vector<Evicted>& evicted) {
    const std::uint64_t w = weigher_(key, *value);
    Shard& s = shard_of(key);
    std::unique_lock lk(s.mu);
    return insert_locked(s, key, std::move(value), w, evicted);
  }

  // Inserts only when the tier lacks `key` and `still_wanted()`, asked under the shard's lock
  // (so a writer that changes its answer before taking that lock is seen). Nothing when not
  // inserted.
  template <class Pred>
  std::optional<Change> insert_if_absent(const K& key, ValuePtr value, std::vector<Evicted>& evicted,
                                         Pred&& still_wanted) {
    const std::uint64_t w = weigher_(key, *value);
    Shard& s = shard_of(key);
    std::unique_lock lk(s.mu);
    if (s.map.find(key) != s.map.end() || !still_wanted()) return std::nullopt;
    return insert_locked(s, key, std::move(value), w, evicted);
  }

  // Removes `key`; returns the weight released, or nothing when absent.
  std::optional<std::uint64_t> remove(const K& key) {
    Shard& s = shard_of(key);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    const std::uint64_t w = it->second.weight;
    unlink_erase(s, it);
    return w;
  }

  // Sets the total capacity and evicts down to it.
  Change resize(std::uint64_t capacity, std::vector<Evicted>& evicted) {
    std::lock_guard rl(resize_mu_);
    capacity_.store(capacity, std::memory_order_relaxed);
    Change delta;
    const std::uint64_t n = shards_.size();
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      Shard& s = shards_[i];
      std::unique_lock lk(s.mu);
      const std::uint64_t before = s.usage;
      const std::size_t count_before = s.map.size();
      s.capacity = capacity / n + (i < capacity % n ? 1 : 0);
      evict_to_fit(s, evicted);
      delta.weight += static_cast<std::int64_t>(s.usage) - static_cast<std::int64_t>(before);
      delta.entries += static_cast<std::int64_t>(s.map.size()) - static_cast<std::int64_t>(count_before);
    }
    return delta;
  }

  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::uint64_t usage() const {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      total += s.usage;
    }
    return total;
  }
  std::size_t entries() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      total += s.map.size();
    }
    return total;
  }
  std::size_t shard_count() const { return shards_.size(); }

  // Calls fn(key, value) for every entry, shard by shard, under each shard's shared lock.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& [k, n] : s.map) fn(k, n.value);
    }
  }

 private:
  struct Node {
    // What a hit touches comes first, next to the map's copy of the key.
    ValuePtr value;
    mutable std::atomic<std::uint8_t> freq{0};
    bool in_main = false;
    std::uint64_t weight = 0;
    Node* prev = nullptr;  // towards the head (newer)
    Node* next = nullptr;  // towards the tail (older)
    K key;
  };
  struct Queue {
    Node* head = nullptr;
    Node* tail = nullptr;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, Node, Hash, Eq> map;
    Queue small, main;
    std::uint64_t small_weight = 0, main_weight = 0, usage = 0, capacity = 0;
    std::unordered_set<std::size_t> ghost;
    std::deque<std::size_t> ghost_order;
  };

  Change insert_locked(Shard& s, const K& key, ValuePtr value, std::uint64_t w, std::vector<Evicted>& evicted) {
    const std::uint64_t before = s.usage;
    const std::size_t count_before = s.map.size();
    auto change = [&] {
      return Change{static_cast<std::int64_t>(s.usage) - static_cast<std::int64_t>(before),
                    static_cast<std::int64_t>(s.map.size()) - static_cast<std::int64_t>(count_before)};
    };
    auto it = s.map.find(key);
    if (w > s.capacity) {
      if (it != s.map.end()) unlink_erase(s, it);
      evicted.push_back({key, std::move(value)});
      return change();
    }
    if (it != s.map.end()) {
      Node& n = it->second;
      (n.in_main ? s.main_weight : s.small_weight) += w - n.weight;
      s.usage += w - n.weight;
      n.weight = w;
      n.value = std::move(value);
    } else {
      // Nodes live inside the map (its nodes never move), so hits follow one pointer less.
      Node* node = &s.map.try_emplace(key).first->second;
      node->key = key;
      node->value = std::move(value);
      node->weight = w;
      const std::size_t h = Hash{}(key);
      node->in_main = s.ghost.erase(h) != 0;
      push_head(node->in_main ? s.main : s.small, node);
      (node->in_main ? s.main_weight : s.small_weight) += w;
      s.usage += w;
    }
    evict_to_fit(s, evicted);
    return change();
  }

  Shard& shard_of(const K& key) { return shards_[mix(Hash{}(key)) % shards_.size()]; }
  const Shard& shard_of(const K& key) const { return shards_[mix(Hash{}(key)) % shards_.size()]; }
  static std::size_t mix(std::size_t h) {
    // Shard choice uses other bits than the hash map's buckets.
    std::uint64_t x = static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(x >> 32);
  }

  static void push_head(Queue& q, Node* n) {
    n->prev = nullptr;
    n->next = q.head;
    if (q.head) q.head->prev = n;
    q.head = n;
    if (!q.tail) q.tail = n;
  }
  static void unlink(Queue& q, Node* n) {
    if (n->prev) n->prev->next = n->next;
    else q.head = n->next;
    if (n->next) n->next->prev = n->prev;
    else q.tail = n->prev;
    n->prev = n->next = nullptr;
  }

  template <class It>
  void unlink_erase(Shard& s, It it) {
    Node* n = &it->second;
    unlink(n->in_main ? s.main : s.small, n);
    (n->in_main ? s.main_weight : s.small_weight) -= n->weight;
    s.usage -= n->weight;
    s.map.erase(it);
  }

  void evict_node(Shard& s, Node* n, std::vector<Evicted>& evicted) {
    (n->in_main ? s.main_weight : s.small_weight) -= n->weight;
    s.usage -= n->weight;
    auto it = s.map.find(n->key);
    evicted.push_back({std::move(it->second.key), std::move(it->second.value)});
    s.map.erase(it);
  }

  void remember_ghost(Shard& s, std::size_t h) {
    if (s.ghost.insert(h).second) s.ghost_order.push_back(h);
    const std::size_t limit = s.map.size() + 16;
    while (s.ghost_order.size() > limit) {
      s.ghost.erase(s.ghost_order.front());
      s.ghost_order.pop_front();
    }
  }

  void evict_to_fit(Shard& s, std::vector<Evicted>& evicted) {
    while (s.usage > s.capacity) {
      if (s.small.tail && (s.small_weight > s.capacity / 10 || !s.main.tail)) {
        Node* n = s.small.tail;
        unlink(s.small, n);
        if (n->freq.load(std::memory_order_relaxed) > 0) {
          n->freq.store(0, std::memory_order_relaxed);
          n->in_main = true;
          s.small_weight -= n->weight;
          s.main_weight += n->weight;
          push_head(s.main, n);
        } else {
          remember_ghost(s, Hash{}(n->key));
          n->in_main = false;
          evict_node(s, n, evicted);
        }
      } else if (s.main.tail) {
        Node* n = s.main.tail;
        unlink(s.main, n);
        std::uint8_t f = n->freq.load(std::memory_order_relaxed);
        if (f > 0) {
          n->freq.store(f - 1, std::memory_order_relaxed);
          push_head(s.main, n);
        } else {
          evict_node(s, n, evicted);
        }
      } else {
        break;  // cannot happen: usage is the weight of the two queues
      }
    }
  }

  std::vector<Shard> shards_;
  Weigher weigher_;
  std::mutex resize_mu_;
  std::atomic<std::uint64_t> capacity_{0};
};

}  // namespace kivo::platform
