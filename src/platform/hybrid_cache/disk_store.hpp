// DiskStore: the disk tier of the hybrid cache, a fixed-capacity store of byte keys and values.
//
// Layout of a cache directory (created 0700, files 0600; see platform/os/private_dir.hpp: the
// directory is opened relative to its parent without following links and must be this user's;
// every file inside is opened and removed relative to the directory's descriptor):
//   lock                     held with an exclusive flock for as long as the store is open;
//                            a second opener (this process or another) gets no store
//   region-<seq>.dat         append-only region files; their sizes add up to at most the capacity
// Every entry carries a checksum of its header and key and one of its value. At open the
// index (hash of key -> region, offset, lengths, checksum) is rebuilt by scanning the entry headers
// of every region in sequence order; a torn or corrupt tail ends a region's scan and is cut
// off. Values are verified when read: a corrupt or short entry is a miss, and is dropped
// (a tombstone is appended so it does not come back at the next open). A read fetches the
// stored key with the value and compares it, so two keys with one hash never mix up values.
// When the active region is full a new one is started, and the oldest regions are dropped
// whole until a full new region fits the capacity (FIFO over regions). Regions left by a run
// with another region size or a larger capacity are kept while they fit. A write that finds the
// disk full shrinks the store (to half of what it holds, dropping the oldest regions) so that
// others on the volume get room again; the entry is not stored.
//
// Thread-safe. Appends and removals are serialised by one writer lock; reads only take the
// index lock briefly and then read without any lock. All calls block on file I/O (callers
// that must not block run them on the disk pool) except `read_in_place`, which reads only
// what the page cache holds and otherwise says so without waiting for the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bytes/byte_buffer.hpp"
#include "platform/os/private_dir.hpp"
#include "platform/hybrid_cache/events.hpp"
#include "platform/hybrid_cache/key_index.hpp"

namespace kivo::platform {

// How the store writes to its files: pwrite's contract. Tests put a failing one here to play a
// full disk.
using PwriteFn = ssize_t (*)(int fd, const void* data, std::size_t len, off_t offset);

struct DiskStoreOptions {
  std::filesystem::path dir;
  std::uint64_t capacity = 0;     // bytes; below kMinCapacity the store stores nothing
  std::uint64_t region_size = 0;  // 0: derived from the capacity
  bool start_empty = false;       // drop whatever an earlier run left in the directory
  std::string name;               // for events
  EventSink events;
  // The open, checked directory `dir` is directly in (the cache's root, open_checked_root): `dir`
  // is opened relative to it. Null: the parent is made and opened by its path as it is. Either
  // way `dir` itself is opened without following links: a symbolic link there is removed (its
  // target untouched) and a directory made in its place, with a warning.
  std::shared_ptr<const DirHandle> parent;
  PwriteFn pwrite = nullptr;      // null: ::pwrite
};

class DiskStore {
 public:
  static constexpr std::uint64_t kMinCapacity = 4096;
  static constexpr std::uint32_t kEntryHeaderSize = 32;
  static constexpr std::uint32_t kRegionHeaderSize = 32;

  struct OpenResult {
    std::unique_ptr<DiskStore> store;  // null when locked or failed
    std::string error;                 // not empty: the directory or a file could not be opened
    bool locked = false;               // another store holds the directory (a warning was emitted)
  };
  static OpenResult open(const DiskStoreOptions& options);

  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  // Appends an entry, replacing any earlier value of the key. An entry larger than a region
  // gets a region of its own. False when not stored (larger than half the capacity, closed,
  // or an I/O error, which is reported as an event).
  bool append(std::string_view key, std::string_view value);
  // The value of `key`, verified; absent on a miss, or on a corrupt or short entry (dropped).
  std::optional<ByteBuffer> read(std::string_view key);

  // What `read_in_place` found.
  struct InPlaceRead {
    enum class Status {
      kHit,      // `value` holds the verified value
      kMiss,     // the store does not hold the key
      kNeedsIo,  // ask `read`: the value is not all in the page cache, is larger than asked,
                 // the file system cannot read without waiting, or a check failed
    };
    Status status = Status::kMiss;
    ByteBuffer value;
  };
  // Reads and verifies the value of `key` if it is at most `max_value` bytes and the page cache
  // holds all of it (preadv2 with RWF_NOWAIT), never waiting for the device. Changes nothing
  // on disk: an entry that fails its checks is left to `read`.
  InPlaceRead read_in_place(std::string_view key, std::size_t max_value);
  bool contains(std::string_view key) const;
  // Forgets `key`, durably (a tombstone is appended when the key was present).
  void remove(std::string_view key);

  // The capacity given at open, or less after the disk was found full.
  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::uint64_t region_size() const { return region_size_; }
  std::uint64_t usage() const;
  std::size_t entries() const;
  std::size_t live_regions() const;
  const std::filesystem::path& dir() const { return dir_; }

  // Closes every file and releases the directory lock. Idempotent; later calls miss.
  void close();

 private:
  struct Region;
  // A reader's copy of an index entry, holding its region open.
  struct Location {
    std::shared_ptr<Region> region;
    std::uint64_t value_offset;  // the key is stored right before it
    std::uint32_t key_len;
    std::uint32_t value_len;
    std::uint64_t value_sum;
  };

  DiskStore(const DiskStoreOptions& options, DirHandle dir, int lock_fd, std::uint64_t region_size);
  std::string load_existing();
  void add_region_locked(std::shared_ptr<Region> region);  // index_mu_ held exclusively
  void scan_region(const std::shared_ptr<Region>& region, std::uint64_t file_size);
  bool make_room(std::uint64_t size);  // writer lock held
  bool start_region();                 // writer lock held
  void drop_oldest_region();           // writer lock held
  bool write_entry(std::string_view key, std::string_view value, std::uint32_t flags);
  void shrink_after_full_disk(int err);  // writer lock held
  InPlaceRead read_entry(std::string_view key, bool nowait, std::size_t max_value);
  void drop_corrupt(std::string_view key, const Location& seen);

  const std::filesystem::path dir_;
  const std::string name_;
  const EventSink events_;
  const DirHandle dir_handle_;
  const PwriteFn pwrite_;
  std::atomic<std::uint64_t> capacity_;  // lowered only, under write_mu_
  const std::uint64_t region_size_;

  std::atomic<bool> nowait_reads_{true};  // false once the file system refused RWF_NOWAIT

  std::mutex write_mu_;  // appends, removals, region rotation; taken before index_mu_
  int lock_fd_ = -1;
  bool closed_ = false;
  std::uint64_t next_seq_ = 0;

  mutable std::shared_mutex index_mu_;  // index_ and regions_
  KeyIndex index_;                               // by hash of the key
  std::deque<std::shared_ptr<Region>> regions_;  // oldest first; the last one is active
  std::vector<std::shared_ptr<Region>> region_slots_;  // by slot; null when free
  std::vector<std::uint32_t> free_slots_;
};

}  // namespace kivo::platform
