// PinMap: the directories the path filesystem keeps in the engine's inode table.
//
// One counted InodeRef per inode number. An entry keeps the engine's count of its inode above
// zero, so the engine keeps the inode (attributes, times, place under its parent) instead of
// evicting it when the operation that looked it up ends. Walks pin every directory they look a
// name up in; recursive mkdir pins the directory it finished. Entries leave only when the engine
// invalidates their inode (`release_held_inodes`, after a change switch) or with the map.
//
// Owned by KivoFs through a shared pointer; the engine's invalidation callback holds a second
// share. Thread-safe: a sharded map; an absent number is inserted
// atomically, so concurrent pins of one directory keep one entry. Handles that leave the map
// (a refused duplicate, a removed entry) are released after the shard lock is let go, since a
// release may evict an inode. Calls the engine only through InodeRef releases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/inode_ref.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "platform/concurrent_map.hpp"

namespace kivo::core::fs {

class PinMap final : public ll::KeptInodes {
 public:
  PinMap() = default;
  PinMap(const PinMap&) = delete;
  PinMap& operator=(const PinMap&) = delete;

  // Keeps `ref` under its number unless that number is pinned already; then `ref` is released
  // and the existing entry stays. A handle that counts nothing is dropped.
  void pin(ll::InodeRef ref);
  // Removes and releases the entry of `addr`, if any.
  void unpin(ll::InodeNo addr);
  bool contains(ll::InodeNo addr) const { return entries_.contains(addr); }
  bool keeps(ll::InodeNo addr) const override { return contains(addr); }
  std::size_t size() const { return entries_.size(); }
  // Releases every entry.
  void clear() { entries_.clear(); }

 private:
  // Inode numbers are handed out by the engine in sequence, never chosen by a user: a cheap
  // mix spreads them over the shards and buckets.
  struct Hash {
    std::size_t operator()(ll::InodeNo addr) const noexcept {
      return static_cast<std::size_t>((addr ^ (addr >> 29)) * 0x9e3779b97f4a7c15ull) >> 7;
    }
  };
  platform::ConcurrentMap<ll::InodeNo, ll::InodeRef, Hash> entries_{16};
};

// The engine's invalidation callback: an inode notice unpins that inode; an entry notice is
// dropped. Runs on any engine thread with no engine lock held.
void release_held_inodes(PinMap& pins, ll::KernelInvalidation notice);

}  // namespace kivo::core::fs
