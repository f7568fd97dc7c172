// KeyIndex: the disk tier's in-memory index, a flat open-addressing table keyed by a 64-bit
// key hash.
//
// One probe touches one cache line in the common case (an unordered_map costs two misses:
// bucket and node), which matters because a disk-tier read of a small entry is otherwise one
// system call. Linear probing, at most half full, backward-shift deletion. Not thread-safe:
// the disk store guards it with its index lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::platform {

struct IndexEntry {
  std::uint64_t value_offset = 0;  // the key is stored right before it
  std::uint64_t value_sum = 0;
  std::uint32_t key_len = 0;
  std::uint32_t value_len = 0;
  std::uint32_t region = 0;  // the store's region slot
};

class KeyIndex {
 public:
  KeyIndex() { slots_.resize(16); }

  const IndexEntry* find(std::uint64_t hash) const {
    const std::uint64_t h = normalise(hash);
    for (std::size_t i = home(h);; i = next(i)) {
      const Slot& s = slots_[i];
      if (s.hash == h) return &s.entry;
      if (s.hash == 0) return nullptr;
    }
  }

  void insert_or_assign(std::uint64_t hash, const IndexEntry& entry) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = normalise(hash);
    for (std::size_t i = home(h);; i = next(i)) {
      Slot& s = slots_[i];
      if (s.hash == h) {
        s.entry = entry;
        return;
      }
      if (s.hash == 0) {
        s.hash = h;
        s.entry = entry;
        ++size_;
        return;
      }
    }
  }

  bool erase(std::uint64_t hash) {
    const std::uint64_t h = normalise(hash);
    std::size_t i = home(h);
    for (;; i = next(i)) {
      if (slots_[i].hash == h) break;
      if (slots_[i].hash == 0) return false;
    }
    erase_at(i);
    return true;
  }

  // Removes every entry whose region is `region`.
  void erase_region(std::uint32_t region) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size(), Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.hash != 0 && s.entry.region != region) place(s);
  }

  std::size_t size() const { return size_; }
  void clear() {
    slots_.assign(16, Slot{});
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    IndexEntry entry;
  };

  static std::uint64_t normalise(std::uint64_t h) { return h ? h : 1; }
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void place(const Slot& s) {
    for (std::size_t i = home(s.hash);; i = next(i)) {
      if (slots_[i].hash == 0) {
        slots_[i] = s;
        ++size_;
        return;
      }
    }
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.hash != 0) place(s);
  }

  // Backward-shift deletion: later entries of the probe run move up so no tombstones remain.
  void erase_at(std::size_t hole) {
    --size_;
    for (std::size_t j = next(hole);; j = next(j)) {
      Slot& s = slots_[j];
      if (s.hash == 0) break;
      const std::size_t want = home(s.hash);
      // Move s into the hole when its home is not in the cyclic range (hole, j].
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (!stays) {
        slots_[hole] = s;
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace kivo::platform
