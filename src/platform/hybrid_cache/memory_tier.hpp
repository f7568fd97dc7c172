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
// Capacity is in weight units. Entries heavier than a shard's share (capacity / shards) but at
// most a quarter of the capacity live in one more segment, the large segment, with queues of
// its own; together they hold at most half the capacity, and the shards share what they leave
// (capacity − large usage, split evenly, the remainder to the first shards). The same
// probation applies there, weighed against the shards' working set: a large entry seen for the
// first time takes only room the shards leave free and room of earlier large entries that were
// never hit; when there is none it is refused (handed back as evicted) and remembered, and a
// large entry seen again (its hash is a ghost) goes to the large `main` queue and may push out
// shard entries, by S3-FIFO within each shard. When a shard has to evict while large entries on
// probation were never hit, those go first, by the weight the shard evicted. So one pass over
// large files never flushes the working set of small ones, and a large file read again stays.
// Entries heavier than a quarter of the capacity are never kept.
//
// Evicted entries are returned to the caller (the hybrid cache writes them to disk).
// Thread-safe. One lock per shard and one for the large segment, never held while calling out
// except into the weigher; changes of the large segment and of the shards' capacities are
// serialised by `resize_mu_`. Order: resize_mu_, then the large segment's lock, then a shard's.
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
    Change& operator+=(const Change& o) {
      weight += o.weight;
      entries += o.entries;
      return *this;
    }
  };

  // An entry may weigh up to capacity / kLargeEntryDivisor; large entries together hold at
  // most capacity / kLargeShareDivisor.
  static constexpr std::uint64_t kLargeEntryDivisor = 4;
  static constexpr std::uint64_t kLargeShareDivisor = 2;

  MemoryTier(std::uint64_t capacity, std::size_t shards, Weigher weigher)
      : shards_(shards ? shards : 1), weigher_(std::move(weigher)) {
    std::vector<Evicted> none;
    resize(capacity, none);
  }

  // The value of `key`, or null.
  ValuePtr get(const K& key) const {
    if (ValuePtr v = hit(shard_of(key), key)) return v;
    if (large_entries_.load(std::memory_order_acquire) == 0) return nullptr;
    return hit(large_, key);
  }

  // Whether the tier holds `key`; not a hit (the frequency is left alone).
  bool contains(const K& key) const {
    return holds(shard_of(key), key) || (large_entries_.load(std::memory_order_acquire) != 0 && holds(large_, key));
  }

  // Inserts or replaces; entries pushed out (or `value` itself when it cannot be held) are
  // appended to `evicted`.
  Change insert(const K& key, ValuePtr value, std::vector<Evicted>& evicted) {
    const std::uint64_t w = weigher_(key, *value);
    if (w > shard_limit()) return *insert_large(key, std::move(value), w, evicted, false, [] { return true; });
    Shard& s = shard_of(key);
    const std::size_t first = evicted.size();
    Change change;
    {
      std::unique_lock lk(s.mu);
      change = insert_locked(s, key, std::move(value), w, evicted);
    }
    if (large_entries_.load(std::memory_order_acquire) != 0) change += forget_large(key);
    change += relieve(evicted, first);
    return change;
  }

  // Inserts only when the tier lacks `key` and `still_wanted()`, asked under the lock of the
  // place the entry goes to (so a writer that changes its answer before taking that lock is
  // seen). Nothing when not inserted, also when the value is too heavy to be kept at all.
  template <class Pred>
  std::optional<Change> insert_if_absent(const K& key, ValuePtr value, std::vector<Evicted>& evicted,
                                         Pred&& still_wanted) {
    const std::uint64_t w = weigher_(key, *value);
    if (w > large_limit() && w > shard_limit()) return std::nullopt;  // could never be kept
    if (w > shard_limit()) return insert_large(key, std::move(value), w, evicted, true, still_wanted);
    if (large_entries_.load(std::memory_order_acquire) != 0 && holds(large_, key)) return std::nullopt;
    Shard& s = shard_of(key);
    const std::size_t first = evicted.size();
    Change change;
    {
      std::unique_lock lk(s.mu);
      if (s.map.find(key) != s.map.end() || !still_wanted()) return std::nullopt;
      change = insert_locked(s, key, std::move(value), w, evicted);
    }
    change += relieve(evicted, first);
    return change;
  }

  // Removes `key`; returns the weight released, or nothing when absent.
  std::optional<std::uint64_t> remove(const K& key) {
    {
      Shard& s = shard_of(key);
      std::unique_lock lk(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) {
        const std::uint64_t w = it->second.weight;
        unlink_erase(s, it);
        return w;
      }
    }
    if (large_entries_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard rl(resize_mu_);
    std::uint64_t w = 0;
    {
      std::unique_lock ll(large_.mu);
      auto it = large_.map.find(key);
      if (it == large_.map.end()) return std::nullopt;
      w = it->second.weight;
      unlink_erase(large_, it);
      publish_large_locked();
    }
    std::vector<Evicted> none;  // the shards only grow here: nothing is evicted
    fit_shards(none);
    return w;
  }

  // Sets the total capacity and evicts down to it.
  Change resize(std::uint64_t capacity, std::vector<Evicted>& evicted) {
    std::lock_guard rl(resize_mu_);
    capacity_.store(capacity, std::memory_order_relaxed);
    Change delta;
    {
      std::unique_lock ll(large_.mu);
      const Snapshot before = snapshot(large_);
      // What no longer counts as an entry the tier may keep leaves first.
      for (Node* n : nodes_of(large_)) {
        if (n->weight > large_limit()) {
          unlink(n->in_main ? large_.main : large_.small, n);
          evict_node(large_, n, evicted);
        }
      }
      while (large_.usage > large_share()) evict_one(large_, evicted, large_.small.tail != nullptr, kLargeGhosts);
      delta += since(large_, before);
      publish_large_locked();
    }
    delta += fit_shards(evicted);
    return delta;
  }

  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::uint64_t usage() const {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      total += s.usage;
    }
    return total + large_usage();
  }
  std::size_t entries() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      total += s.map.size();
    }
    return total + large_entries_.load(std::memory_order_acquire);
  }
  // The weight of the entries heavier than a shard's share.
  std::uint64_t large_usage() const {
    std::shared_lock lk(large_.mu);
    return large_.usage;
  }

  // Calls fn(key, value) for every entry, shard by shard and then the large segment, under
  // each one's shared lock.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.mu);
      for (const auto& [k, n] : s.map) fn(k, n.value);
    }
    std::shared_lock lk(large_.mu);
    for (const auto& [k, n] : large_.map) fn(k, n.value);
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
  struct Snapshot {
    std::uint64_t usage;
    std::size_t count;
  };

  // Ghosts kept beyond the entries held: a shard's, and the large segment's (whose refused
  // entries are remembered too, while it holds few).
  static constexpr std::size_t kShardGhosts = 16;
  static constexpr std::size_t kLargeGhosts = 64;

  static Snapshot snapshot(const Shard& s) { return {s.usage, s.map.size()}; }
  static Change since(const Shard& s, const Snapshot& before) {
    return Change{static_cast<std::int64_t>(s.usage) - static_cast<std::int64_t>(before.usage),
                  static_cast<std::int64_t>(s.map.size()) - static_cast<std::int64_t>(before.count)};
  }

  std::uint64_t shard_limit() const { return capacity() / shards_.size(); }
  std::uint64_t large_limit() const { return capacity() / kLargeEntryDivisor; }
  std::uint64_t large_share() const { return capacity() / kLargeShareDivisor; }
  // Shard i's share of `total`.
  std::uint64_t share_of(std::size_t i, std::uint64_t total) const {
    const std::uint64_t n = shards_.size();
    return total / n + (i < total % n ? 1 : 0);
  }

  static ValuePtr hit(const Shard& s, const K& key) {
    std::shared_lock lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    const Node& n = it->second;
    std::uint8_t f = n.freq.load(std::memory_order_relaxed);
    if (f < 3) n.freq.store(f + 1, std::memory_order_relaxed);
    return n.value;
  }
  static bool holds(const Shard& s, const K& key) {
    std::shared_lock lk(s.mu);
    return s.map.find(key) != s.map.end();
  }

  Change insert_locked(Shard& s, const K& key, ValuePtr value, std::uint64_t w, std::vector<Evicted>& evicted) {
    const Snapshot before = snapshot(s);
    auto it = s.map.find(key);
    if (w > s.capacity) {
      if (it != s.map.end()) unlink_erase(s, it);
      evicted.push_back({key, std::move(value)});
      return since(s, before);
    }
    if (it != s.map.end()) {
      Node& n = it->second;
      (n.in_main ? s.main_weight : s.small_weight) += w - n.weight;
      s.usage += w - n.weight;
      n.weight = w;
      n.value = std::move(value);
    } else {
      push_new(s, key, std::move(value), w, s.ghost.erase(Hash{}(key)) != 0);
    }
    evict_to_fit(s, evicted);
    return since(s, before);
  }

  // Nodes live inside the map (its nodes never move), so hits follow one pointer less.
  static void push_new(Shard& s, const K& key, ValuePtr value, std::uint64_t w, bool to_main) {
    Node* node = &s.map.try_emplace(key).first->second;
    node->key = key;
    node->value = std::move(value);
    node->weight = w;
    node->in_main = to_main;
    push_head(to_main ? s.main : s.small, node);
    (to_main ? s.main_weight : s.small_weight) += w;
    s.usage += w;
  }

  // ---- the large segment ----

  // Puts an entry heavier than a shard's share into the large segment (see the header). With
  // `only_if_absent`, nothing happens when either place holds the key or `still_wanted()` says
  // no under the segment's lock.
  template <class Pred>
  std::optional<Change> insert_large(const K& key, ValuePtr value, std::uint64_t w, std::vector<Evicted>& evicted,
                                     bool only_if_absent, Pred&& still_wanted) {
    std::lock_guard rl(resize_mu_);
    Change change;
    Shard& home = shard_of(key);
    if (only_if_absent) {
      if (holds(home, key)) return std::nullopt;
    } else {
      std::unique_lock lk(home.mu);
      const Snapshot before = snapshot(home);
      if (auto it = home.map.find(key); it != home.map.end()) unlink_erase(home, it);
      change += since(home, before);
    }
    {
      std::unique_lock ll(large_.mu);
      auto it = large_.map.find(key);
      if (only_if_absent && (it != large_.map.end() || !still_wanted())) return std::nullopt;
      const Snapshot before = snapshot(large_);
      bool seen_before = large_.ghost.erase(Hash{}(key)) != 0;
      if (it != large_.map.end()) {
        seen_before = seen_before || it->second.in_main || it->second.freq.load(std::memory_order_relaxed) != 0;
        unlink_erase(large_, it);
      }
      if (w > large_limit()) evicted.push_back({key, std::move(value)});
      else if (seen_before) admit_proven_locked(key, std::move(value), w, evicted);
      else admit_on_probation_locked(key, std::move(value), w, evicted);
      const Change large_change = since(large_, before);
      change += large_change;
      publish_large_locked();
      if (large_change.weight == 0 && large_change.entries == 0) return change;  // the shards keep their share
    }
    change += fit_shards(evicted);
    return change;
  }

  // A large entry seen before goes to `main`, making room among the large entries by S3-FIFO;
  // the shards then give way (fit_shards).
  void admit_proven_locked(const K& key, ValuePtr value, std::uint64_t w, std::vector<Evicted>& evicted) {
    while (large_.usage > 0 && large_.usage + w > large_share()) {
      evict_one(large_, evicted, large_.small.tail != nullptr, kLargeGhosts);
    }
    push_new(large_, key, std::move(value), w, true);
  }

  // A large entry seen for the first time takes only room that costs no entry that was hit:
  // what the shards leave free, and what earlier large entries on probation that were never
  // hit leave (those that were hit move on to `main`). Without such room it is refused and
  // remembered, so that its next insert gets in.
  void admit_on_probation_locked(const K& key, ValuePtr value, std::uint64_t w, std::vector<Evicted>& evicted) {
    for (;;) {
      if (large_.usage + w <= large_share() && shards_fit(capacity() - large_.usage - w)) {
        push_new(large_, key, std::move(value), w, false);
        return;
      }
      if (!large_.small.tail) break;
      evict_one(large_, evicted, true, kLargeGhosts);
    }
    remember_ghost(large_, Hash{}(key), kLargeGhosts);
    evicted.push_back({key, std::move(value)});
  }

  // Whether every shard's entries fit its share of `total`. Under resize_mu_.
  bool shards_fit(std::uint64_t total) const {
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      std::shared_lock lk(shards_[i].mu);
      if (shards_[i].usage > share_of(i, total)) return false;
    }
    return true;
  }

  // Gives each shard its share of what the large segment leaves, evicting what no longer
  // fits. Under resize_mu_ (the only place the large segment's usage changes).
  Change fit_shards(std::vector<Evicted>& evicted) {
    const std::uint64_t cap = capacity();
    const std::uint64_t large = large_usage();
    const std::uint64_t total = cap > large ? cap - large : 0;
    Change delta;
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      Shard& s = shards_[i];
      std::unique_lock lk(s.mu);
      const Snapshot before = snapshot(s);
      s.capacity = share_of(i, total);
      evict_to_fit(s, evicted);
      delta += since(s, before);
    }
    return delta;
  }

  // A large copy of a key just stored in its shard is dropped.
  Change forget_large(const K& key) {
    std::lock_guard rl(resize_mu_);
    Change delta;
    {
      std::unique_lock ll(large_.mu);
      auto it = large_.map.find(key);
      if (it == large_.map.end()) return delta;
      const Snapshot before = snapshot(large_);
      unlink_erase(large_, it);
      delta += since(large_, before);
      publish_large_locked();
    }
    std::vector<Evicted> none;  // the shards only grow here: nothing is evicted
    delta += fit_shards(none);
    return delta;
  }

  // A shard evicted evicted[first..]: large entries on probation that were never hit give up
  // as much weight (they would have gone first in one queue of everything).
  Change relieve(std::vector<Evicted>& evicted, std::size_t first) {
    if (evicted.size() == first || !large_on_probation_.load(std::memory_order_acquire)) return {};
    std::uint64_t pressure = 0;
    for (std::size_t i = first; i < evicted.size(); ++i) pressure += weigher_(evicted[i].key, *evicted[i].value);
    std::lock_guard rl(resize_mu_);
    Change delta;
    {
      std::unique_lock ll(large_.mu);
      const Snapshot before = snapshot(large_);
      while (before.usage - large_.usage < pressure && large_.small.tail) evict_one(large_, evicted, true, kLargeGhosts);
      delta += since(large_, before);
      publish_large_locked();
    }
    delta += fit_shards(evicted);
    return delta;
  }

  void publish_large_locked() {
    large_entries_.store(large_.map.size(), std::memory_order_release);
    large_on_probation_.store(large_.small.tail != nullptr, std::memory_order_release);
  }

  static std::vector<Node*> nodes_of(Shard& s) {
    std::vector<Node*> out;
    for (auto& [k, n] : s.map) out.push_back(&n);
    return out;
  }

  // ---- queues ----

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
  static void unlink_erase(Shard& s, It it) {
    Node* n = &it->second;
    unlink(n->in_main ? s.main : s.small, n);
    (n->in_main ? s.main_weight : s.small_weight) -= n->weight;
    s.usage -= n->weight;
    s.map.erase(it);
  }

  // Removes an unlinked node from its shard and hands its entry to the caller.
  static void evict_node(Shard& s, Node* n, std::vector<Evicted>& evicted) {
    (n->in_main ? s.main_weight : s.small_weight) -= n->weight;
    s.usage -= n->weight;
    auto it = s.map.find(n->key);
    evicted.push_back({std::move(it->second.key), std::move(it->second.value)});
    s.map.erase(it);
  }

  static void remember_ghost(Shard& s, std::size_t h, std::size_t spare) {
    if (s.ghost.insert(h).second) s.ghost_order.push_back(h);
    const std::size_t limit = s.map.size() + spare;
    while (s.ghost_order.size() > limit) {
      s.ghost.erase(s.ghost_order.front());
      s.ghost_order.pop_front();
    }
  }

  // One step of S3-FIFO from `small` (an entry that was hit moves to `main`, one that was not
  // leaves and becomes a ghost) or from `main` (one that was hit goes around again with its
  // frequency lowered, one that was not leaves).
  static void evict_one(Shard& s, std::vector<Evicted>& evicted, bool from_small, std::size_t ghosts) {
    if (from_small && s.small.tail) {
      Node* n = s.small.tail;
      unlink(s.small, n);
      if (n->freq.load(std::memory_order_relaxed) > 0) {
        n->freq.store(0, std::memory_order_relaxed);
        n->in_main = true;
        s.small_weight -= n->weight;
        s.main_weight += n->weight;
        push_head(s.main, n);
      } else {
        remember_ghost(s, Hash{}(n->key), ghosts);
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
    }
  }

  static void evict_to_fit(Shard& s, std::vector<Evicted>& evicted) {
    while (s.usage > s.capacity && (s.small.tail || s.main.tail)) {
      evict_one(s, evicted, s.small.tail && (s.small_weight > s.capacity / 10 || !s.main.tail), kShardGhosts);
    }
  }

  std::vector<Shard> shards_;
  Shard large_;
  Weigher weigher_;
  std::mutex resize_mu_;  // the large segment's contents and the shards' capacities
  std::atomic<std::uint64_t> capacity_{0};
  std::atomic<std::size_t> large_entries_{0};   // lets lookups of small keys skip the segment
  std::atomic<bool> large_on_probation_{false};  // whether the segment's `small` queue is not empty
};

}  // namespace kivo::platform
