// KvCache: a small concurrent key/value cache whose entries expire a fixed time after they
// were inserted.
//
// The data layer keeps each organisation's repository list in one for 300 seconds. Values are
// held in shared ownership: a hit hands out a new reference and copies nothing. An entry is
// never refreshed in the background; the first `get` at or after its expiry removes it, and
// an expired entry nobody asks for stays until the next insert of its key replaces it.
// Ages are measured on the steady side of a platform::Clock (by default the system's, which
// does not advance while the machine sleeps); tests pass a ManualClock.
//
// Thread-safe. The map is split into shards, each behind its own read-write lock held only for
// one look-up, insert or removal; readers of different keys never wait for each other and no
// lock is held while a producer runs. Two tasks missing the same key both run the producer;
// the later insert wins. Owned by its data layer; calls only the producer it is given.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/clock.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core {

template <class K, class V, class Hash = std::hash<K>, class KeyEq = std::equal_to<>>
class KvCache {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using ValuePtr = std::shared_ptr<const V>;

  explicit KvCache(std::chrono::nanoseconds time_to_live,
                   std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared())
      : ttl_(time_to_live), clock_(std::move(clock)) {}

  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;

  // The value while its age is below the time to live; an expired entry is removed and missed.
  template <class Q>
  ValuePtr get(const Q& key) {
    Shard& shard = shard_for(key);
    {
      std::shared_lock lock(shard.mu);
      auto it = shard.entries.find(key);
      if (it == shard.entries.end()) return nullptr;
      if (fresh(it->second.inserted)) return it->second.value;
    }
    // Expired: remove whatever the key holds now, without looking at its age again.
    ValuePtr released;
    {
      std::unique_lock lock(shard.mu);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end()) {
        released = std::move(it->second.value);
        shard.entries.erase(it);
      }
    }
    return nullptr;  // `released` goes outside the lock
  }

  // Stores the value under the key with the current instant; an existing entry keeps its key
  // and gets the new value and instant.
  void insert(K key, ValuePtr value) {
    Instant at = clock_->now_steady();  // taken before waiting for the shard
    Shard& shard = shard_for(key);
    ValuePtr previous;
    {
      std::unique_lock lock(shard.mu);
      auto [it, added] = shard.entries.try_emplace(std::move(key), Entry{value, at});
      if (!added) {
        previous = std::exchange(it->second.value, std::move(value));
        it->second.inserted = at;
      }
    }
  }

  // The cached value, or the producer's: `producer()` is awaited on a miss and must return
  // rt::Task<R> where R is expected-like over ValuePtr (has_value(), operator*). A success is
  // inserted under a copy of the key; a failure is returned as it is and nothing is cached.
  template <class Producer>
  auto get_or_fetch(K key, Producer producer) -> decltype(producer()) {
    using Result = typename decltype(producer())::value_type;
    if (ValuePtr hit = get(key)) co_return Result(std::move(hit));
    Result fetched = co_await producer();
    if (fetched.has_value()) insert(std::move(key), *fetched);
    co_return fetched;
  }

  // Entries stored, fresh or expired.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      n += shard.entries.size();
    }
    return n;
  }

 private:
  struct Entry {
    ValuePtr value;
    Instant inserted;
  };
  struct TransparentHash {
    using is_transparent = void;
    template <class Q>
    std::size_t operator()(const Q& key) const {
      if constexpr (std::is_invocable_v<Hash, const Q&>) {
        return Hash{}(key);
      } else {
        return Hash{}(K(key));
      }
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, Entry, TransparentHash, KeyEq> entries;
  };
  static constexpr std::size_t kShards = 16;

  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[TransparentHash{}(key) % kShards];
  }

  // Age below the time to live; an insertion instant later than now counts as age 0.
  bool fresh(Instant inserted) const {
    Instant now = clock_->now_steady();
    auto age = now > inserted ? now - inserted : Instant::duration::zero();
    return age < ttl_;
  }

  const std::chrono::nanoseconds ttl_;
  const std::shared_ptr<platform::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace kivo::core
