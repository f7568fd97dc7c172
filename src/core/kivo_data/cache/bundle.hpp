// CacheBundle: the trees and blobs caches of one data layer, and the engine's conflicts cache.
//
// The trees cache maps a tree id to its shared, immutable listing; the blobs cache maps a blob
// id to the whole blob's bytes; both are hybrid memory/disk caches sized by the process-wide
// CacheRegistry: a bundle registers, splits its memory (trees a fifth, blobs the rest) and its
// disk (same split, in "trees" and "blobs" under the assigned directory), builds both caches
// and installs a resize callback that moves both memory tiers with the registry's share. The
// conflicts cache (inode number -> conflict text) is sized from the engine configuration alone
// and starts empty on every build: inode numbers restart with every engine, so a text stored
// by an earlier engine must never be served.
//
// Ownership: the data layer owns the bundle; dropping it unregisters the bundle first, then
// releases its handles (a cache closes, writing its memory tier to disk in the background,
// when its last handle goes), then has the allocator give its free memory back to the system
// on the blocking pool. The caches are thread-safe. Building awaits the disk scans on the disk
// pool.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ids.hpp"
#include "client/types.hpp"
#include "core/kivo_data/cache/metrics.hpp"
#include "core/kivo_data/cache/registry.hpp"
#include "core/kivo_data/error.hpp"
#include "platform/expected.hpp"
#include "platform/bytes/byte_buffer.hpp"
#include "platform/hybrid_cache/hybrid_cache.hpp"

namespace kivo::core {

namespace rt = platform::rt;

using TreeListing = std::vector<client::RepoTreeEntry>;

struct ObjectIdHash {
  template <class Tag>
  std::size_t operator()(const client::IdBytes<Tag, client::kObjectIdLen>& id) const {
    std::uint64_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);  // object ids are uniform hashes already
    return static_cast<std::size_t>(h);
  }
};

// Disk encodings of the three caches' keys and values.
struct TreeListingCodec {
  static void encode_key(const client::TreeId& id, std::string& out) { out.append(id.as_chars()); }
  static std::string_view encode_value(const TreeListing& listing, std::string& scratch);
  static std::optional<TreeListing> decode_value(platform::ByteBuffer&& bytes);
};
struct BlobCodec {
  static void encode_key(const client::BlobId& id, std::string& out) { out.append(id.as_chars()); }
  static std::string_view encode_value(const platform::ByteBuffer& v, std::string&) { return v.view(); }
  static std::optional<platform::ByteBuffer> decode_value(platform::ByteBuffer&& bytes) { return std::move(bytes); }
};
struct ConflictsCodec {
  static void encode_key(std::uint64_t ino, std::string& out);
  static std::string_view encode_value(const platform::ByteBuffer& v, std::string&) { return v.view(); }
  static std::optional<platform::ByteBuffer> decode_value(platform::ByteBuffer&& bytes) { return std::move(bytes); }
};

using TreesCache = platform::HybridCache<client::TreeId, TreeListing, TreeListingCodec, ObjectIdHash>;
using BlobsCache = platform::HybridCache<client::BlobId, platform::ByteBuffer, BlobCodec, ObjectIdHash>;
// Keyed by inode number; the value is the conflict's text.
using ConflictsCache = platform::HybridCache<std::uint64_t, platform::ByteBuffer, ConflictsCodec>;

// 128 + name length + 20 per object id, summed over the entries.
std::uint64_t tree_listing_weight(const client::TreeId& key, const TreeListing& listing);
template <class K>
std::uint64_t blob_weight(const K&, const platform::ByteBuffer& value) {
  return value.size();
}

struct CacheDisk {
  std::string dir;
  std::uint64_t capacity = 0;
  // The disk cache's checked root, which `dir` is directly in; null: `dir`'s parent is opened by
  // its path (DiskStoreOptions::parent).
  std::shared_ptr<const platform::DirHandle> parent;
};

// Each builds one cache: memory capacity in weight units, 8 shards, optional disk tier.
// A directory that cannot be created or a store that cannot be opened is a Fault (System).
rt::Task<platform::Expected<std::shared_ptr<TreesCache>, DataError>> build_trees_cache(
    std::unique_ptr<platform::MetricsRegistry> metrics, std::optional<CacheDisk> disk, std::uint64_t memory,
    platform::EventSink events = {});
rt::Task<platform::Expected<std::shared_ptr<BlobsCache>, DataError>> build_blobs_cache(
    std::unique_ptr<platform::MetricsRegistry> metrics, std::optional<CacheDisk> disk, std::uint64_t memory,
    platform::EventSink events = {});
// Always starts empty, whatever the directory holds.
rt::Task<platform::Expected<std::shared_ptr<ConflictsCache>, DataError>> build_conflicts_cache(
    std::unique_ptr<platform::MetricsRegistry> metrics, std::optional<CacheDisk> disk, std::uint64_t memory,
    platform::EventSink events = {});

// An automatically sized disk tier: its cap, but never more than half the free space of its
// volume at start (`free_bytes`; unknown counts as none), so that the write buffer and others on
// the volume keep room.
std::uint64_t auto_disk_size(std::uint64_t cap, std::optional<std::uint64_t> free_bytes);

// The conflicts cache's sizes from the engine configuration: memory (m - m/5)/16 for an
// explicit byte count m, else 16 MiB; disk none, path/"conflicts" with
// auto_disk_size(128 MiB, free_bytes) (Auto), or path/"conflicts" with (S - S/5)/16 (Enabled
// with S bytes).
struct ConflictsCacheSizes {
  std::uint64_t memory = 0;
  std::optional<CacheDisk> disk;
};
ConflictsCacheSizes conflicts_cache_sizes(std::optional<std::uint64_t> explicit_memory, const DiskCacheConfig& disk,
                                          std::optional<std::uint64_t> free_bytes);

class CacheBundle {
 public:
  struct Built;

  // Registers with `registry`, builds both caches and installs the resize callback. On any
  // failure (or if the task is abandoned) the registration is undone.
  static rt::Task<platform::Expected<Built, DataError>> build(CacheMemoryConfig memory, DiskCacheConfig disk,
                                                              std::shared_ptr<CacheMetricsStore> store,
                                                              CacheRegistry& registry = CacheRegistry::global(),
                                                              platform::EventSink events = {});

  CacheBundle(std::shared_ptr<TreesCache> trees, std::shared_ptr<BlobsCache> blobs, std::uint64_t bundle_id,
              CacheRegistry& registry);
  // Unregisters, releases the caches, then has the allocator give the free memory back to the
  // system (on the runtime's blocking pool: platform/os/free_memory.hpp).
  ~CacheBundle();
  CacheBundle(const CacheBundle&) = delete;
  CacheBundle& operator=(const CacheBundle&) = delete;

  const std::shared_ptr<TreesCache>& trees() const { return trees_; }
  const std::shared_ptr<BlobsCache>& blobs() const { return blobs_; }
  std::uint64_t bundle_id() const { return bundle_id_; }

  // Trees get n / 5, blobs n - n / 5. Disk capacities never change.
  static void resize_memory(TreesCache& trees, BlobsCache& blobs, std::uint64_t n);

 private:
  std::shared_ptr<TreesCache> trees_;
  std::shared_ptr<BlobsCache> blobs_;
  std::uint64_t bundle_id_;
  CacheRegistry* registry_;
};

struct CacheBundle::Built {
  std::unique_ptr<CacheBundle> bundle;
  std::uint64_t blobs_disk_capacity = 0;  // D - D / 5, or 0 without a disk tier
  std::uint64_t total_disk_capacity = 0;  // D, or 0
  // The disk cache directory, checked and held open, whenever the setting names one (also when
  // the registry gave the bundle no disk); null when disabled.
  std::shared_ptr<const platform::DirHandle> disk_root;
};

}  // namespace kivo::core
