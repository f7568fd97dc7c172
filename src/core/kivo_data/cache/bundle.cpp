/*
 * Builds the trees, blobs and conflicts caches, and encodes tree listings for their disk tiers.
 * CacheBundle::build opens the disk root, registers with the CacheRegistry for a memory and disk
 * share, and gives trees a fifth of each share and blobs the rest. It then opens both caches on
 * the disk executor, hands them to a CacheBundle and installs a resize callback that holds both
 * caches. A RegistrationGuard undoes the registration on any early return until the bundle exists;
 * after that, the bundle's destructor unregisters. TreeListingCodec writes a listing as host-order
 * binary, and decoding refuses any short, out-of-range or trailing bytes.
 */
#include "core/kivo_data/cache/bundle.hpp"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstring>
#include <filesystem>

#include "platform/os/free_memory.hpp"

namespace kivo::core {
namespace {

using platform::Expected;
using platform::Unexpected;

constexpr std::size_t kShards = 8;
constexpr std::uint64_t kConflictsDefaultMemory = 16ull << 20;
// This is the cap of the Auto disk tier for conflicts; auto_disk_size may lower it.
constexpr std::uint64_t kConflictsAutoDisk = 128ull << 20;

// ---- listing encoding: version byte, entry count, then per entry its fields ----
constexpr std::uint8_t kListingFormat = 1;

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Integers are copied in host byte order, so the encoding is tied to the byte order of the machine
// that wrote it.
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
template <class Tag>
void put_id(std::string& out, const client::IdBytes<Tag, client::kObjectIdLen>& id) {
  // Ids are written as their fixed-length bytes with no length prefix.
  out.append(id.as_chars());
}

// `ok` is sticky: after the first short read, every later take fails and the typed readers return
// zero. Callers therefore check `ok` only at checkpoints.
struct Reader {
  std::string_view in;
  bool ok = true;
  bool take(void* dst, std::size_t n) {
    if (!ok || in.size() < n) return ok = false;
    std::memcpy(dst, in.data(), n);
    in.remove_prefix(n);
    return true;
  }
  std::uint8_t u8() {
    std::uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    take(&v, 8);
    return v;
  }
  template <class Id>
  Id id() {
    Id v;
    take(v.bytes.data(), v.bytes.size());
    return v;
  }
};

// A failed open turns the cache's error text into a System DataError. `start_empty` reaches only
// the disk tier's options.
template <class Cache, class Codec>
rt::Task<Expected<std::shared_ptr<Cache>, DataError>> open_on_disk_pool(std::string name,
                                                                           std::unique_ptr<platform::MetricsRegistry> metrics,
                                                                           std::optional<CacheDisk> disk,
                                                                           std::uint64_t memory,
                                                                           typename Cache::Weigher weigher,
                                                                           bool start_empty,
                                                                           platform::EventSink events) {
  platform::HybridCacheOptions options;
  options.name = std::move(name);
  options.memory_capacity = memory;
  options.shards = kShards;
  options.metrics = std::move(metrics);
  options.events = std::move(events);
  if (disk) {
    platform::DiskTierOptions d;
    d.dir = disk->dir;
    d.capacity = disk->capacity;
    d.start_empty = start_empty;
    d.parent = disk->parent;
    options.disk = std::move(d);
  }
  auto opened = Cache::open(std::move(options), std::move(weigher));
  if (!opened.cache) co_return Unexpected(DataError::system(std::move(opened.error)));
  co_return std::move(opened.cache);
}

// Opening scans the disk directory: run it on the disk pool.
template <class Cache, class Codec>
rt::Task<Expected<std::shared_ptr<Cache>, DataError>> build_cache(std::string name,
                                                                 std::unique_ptr<platform::MetricsRegistry> metrics,
                                                                 std::optional<CacheDisk> disk, std::uint64_t memory,
                                                                 typename Cache::Weigher weigher, bool start_empty,
                                                                 platform::EventSink events) {
  // Named first: GCC 12 destroys an initiation started inside a co_await expression twice.
  auto opening = asio::co_spawn(
      rt::Runtime::global().disk_executor(),
      open_on_disk_pool<Cache, Codec>(std::move(name), std::move(metrics), std::move(disk), memory,
                                          std::move(weigher), start_empty, std::move(events)),
      asio::use_awaitable);
  co_return co_await std::move(opening);
}

// Undoes a registration unless dismissed; also runs when the building task is abandoned.
struct RegistrationGuard {
  // The guard is armed from construction, so every co_return in build before the bundle exists
  // unregisters.
  CacheRegistry* registry;
  std::uint64_t id;
  bool armed = true;
  ~RegistrationGuard() {
    if (armed) registry->unregister(id);
  }
};

}  // namespace

// The layout is: format byte, u32 count, then per entry kind u8, mode u32, size u64, u32 name
// length, name bytes, and variant index u8. A tree or blob id follows the index; a conflict
// instead writes u32 adds and removes counts, then all add ids and then all remove ids. An entry
// named "a" holding a tree id takes 19 bytes plus one id. The returned view is valid only until
// `out` changes.
std::string_view TreeListingCodec::encode_value(const TreeListing& listing, std::string& out) {
  out.clear();
  put_u8(out, kListingFormat);
  put_u32(out, static_cast<std::uint32_t>(listing.size()));
  for (const auto& e : listing) {
    put_u8(out, static_cast<std::uint8_t>(e.kind));
    put_u32(out, e.mode);
    put_u64(out, e.size);
    put_u32(out, static_cast<std::uint32_t>(e.name.size()));
    out.append(e.name);
    // decode_value maps 0, 1 and 2 to Tree, Blob and Conflict, so the written index must follow
    // that order.
    put_u8(out, static_cast<std::uint8_t>(e.oid.value.index()));
    if (const auto* t = std::get_if<client::BackingOid::Tree>(&e.oid.value)) {
      put_id(out, t->id);
    } else if (const auto* b = std::get_if<client::BackingOid::Blob>(&e.oid.value)) {
      put_id(out, b->id);
    } else {
      const auto& c = std::get<client::BackingOid::Conflict>(e.oid.value);
      put_u32(out, static_cast<std::uint32_t>(c.adds.size()));
      put_u32(out, static_cast<std::uint32_t>(c.removes.size()));
      for (const auto& id : c.adds) put_id(out, id);
      for (const auto& id : c.removes) put_id(out, id);
    }
  }
  return out;
}

std::optional<TreeListing> TreeListingCodec::decode_value(platform::ByteBuffer&& bytes) {
  Reader r{bytes.view()};
  // An empty buffer reads 0 here and is refused like a wrong format byte.
  if (r.u8() != kListingFormat) return std::nullopt;
  const std::uint32_t count = r.u32();
  // Every entry needs at least 18 bytes, so a count larger than the remaining bytes is impossible.
  // Checking this before reserve keeps a corrupt count such as 0xFFFFFFFF with 100 bytes left from
  // reserving billions of entries.
  if (!r.ok || count > r.in.size()) return std::nullopt;  // each entry takes more than a byte
  TreeListing listing;
  listing.reserve(count);
  for (std::uint32_t i = 0; i < count && r.ok; ++i) {
    client::RepoTreeEntry e;
    const std::uint8_t kind = r.u8();
    if (kind > 2) return std::nullopt;
    e.kind = static_cast<client::TreeEntryKind>(kind);
    e.mode = r.u32();
    e.size = r.u64();
    const std::uint32_t name_len = r.u32();
    // The name length is checked before slicing, because remove_prefix past the end of the view is
    // undefined.
    if (!r.ok || name_len > r.in.size()) return std::nullopt;
    e.name.assign(r.in.substr(0, name_len));
    r.in.remove_prefix(name_len);
    switch (r.u8()) {
      case 0: e.oid.value = client::BackingOid::Tree{r.id<client::TreeId>()}; break;
      case 1: e.oid.value = client::BackingOid::Blob{r.id<client::BlobId>()}; break;
      case 2: {
        const std::uint32_t adds = r.u32(), removes = r.u32();
        // The two counts are summed in 64 bits so they cannot wrap. For example, 3 adds and 2
        // removes need room for 5 ids before any vector grows.
        if (!r.ok || std::uint64_t{adds} + removes > r.in.size() / client::kObjectIdLen) return std::nullopt;
        client::BackingOid::Conflict c;
        for (std::uint32_t k = 0; k < adds; ++k) c.adds.push_back(r.id<client::BlobId>());
        for (std::uint32_t k = 0; k < removes; ++k) c.removes.push_back(r.id<client::BlobId>());
        e.oid.value = std::move(c);
        break;
      }
      default: return std::nullopt;
    }
    listing.push_back(std::move(e));
  }
  // Trailing bytes after the last entry make the whole value invalid.
  if (!r.ok || !r.in.empty()) return std::nullopt;
  return listing;
}

// The key is the inode number's 8 bytes in host order.
void ConflictsCodec::encode_key(std::uint64_t ino, std::string& out) {
  out.append(reinterpret_cast<const char*>(&ino), sizeof ino);
}

// For example, a blob entry named "src" weighs 128+3+20 = 151, and a conflict named "x" with 2
// adds and 1 remove weighs 128+1+60 = 189.
std::uint64_t tree_listing_weight(const client::TreeId&, const TreeListing& listing) {
  std::uint64_t total = 0;
  for (const auto& e : listing) {
    std::uint64_t ids = 1;
    if (const auto* c = std::get_if<client::BackingOid::Conflict>(&e.oid.value)) ids = c->adds.size() + c->removes.size();
    total += 128 + e.name.size() + 20 * ids;
  }
  return total;
}

rt::Task<Expected<std::shared_ptr<TreesCache>, DataError>> build_trees_cache(
    std::unique_ptr<platform::MetricsRegistry> metrics, std::optional<CacheDisk> disk, std::uint64_t memory,
    platform::EventSink events) {
  // Trees and blobs keep what their disk tiers already hold, unlike conflicts.
  return build_cache<TreesCache, TreeListingCodec>("trees", std::move(metrics), std::move(disk), memory,
                                                   tree_listing_weight, false, std::move(events));
}

rt::Task<Expected<std::shared_ptr<BlobsCache>, DataError>> build_blobs_cache(
    std::unique_ptr<platform::MetricsRegistry> metrics, std::optional<CacheDisk> disk, std::uint64_t memory,
    platform::EventSink events) {
  return build_cache<BlobsCache, BlobCodec>("blobs", std::move(metrics), std::move(disk), memory,
                                            blob_weight<client::BlobId>, false, std::move(events));
}

rt::Task<Expected<std::shared_ptr<ConflictsCache>, DataError>> build_conflicts_cache(
    std::unique_ptr<platform::MetricsRegistry> metrics, std::optional<CacheDisk> disk, std::uint64_t memory,
    platform::EventSink events) {
  return build_cache<ConflictsCache, ConflictsCodec>("conflicts", std::move(metrics), std::move(disk), memory,
                                                     blob_weight<std::uint64_t>, true, std::move(events));
}

std::uint64_t auto_disk_size(std::uint64_t cap, std::optional<std::uint64_t> free_bytes) {
  // A 128 MiB cap with 100 MiB free gives 50 MiB; unknown free space gives 0.
  return std::min(cap, free_bytes.value_or(0) / 2);
}

ConflictsCacheSizes conflicts_cache_sizes(std::optional<std::uint64_t> explicit_memory, const DiskCacheConfig& disk,
                                          std::optional<std::uint64_t> free_bytes) {
  ConflictsCacheSizes sizes;
  // An explicit memory of 1000 MiB gives (1000 - 200) / 16 = 50 MiB.
  sizes.memory = explicit_memory ? (*explicit_memory - *explicit_memory / 5) / 16 : kConflictsDefaultMemory;
  const auto dir = (std::filesystem::path(disk.path) / "conflicts").string();
  switch (disk.kind) {
    case DiskCacheConfig::Kind::Disabled: break;
    case DiskCacheConfig::Kind::Auto: sizes.disk = CacheDisk{dir, auto_disk_size(kConflictsAutoDisk, free_bytes)}; break;
    case DiskCacheConfig::Kind::Enabled:
      // The Enabled case uses the same formula on the configured maximum. `parent` is left null,
      // so the directory's parent is opened by its path.
      sizes.disk = CacheDisk{dir, (disk.max_size_bytes - disk.max_size_bytes / 5) / 16};
      break;
  }
  return sizes;
}

CacheBundle::CacheBundle(std::shared_ptr<TreesCache> trees, std::shared_ptr<BlobsCache> blobs, std::uint64_t bundle_id,
                         CacheRegistry& registry)
    : trees_(std::move(trees)), blobs_(std::move(blobs)), bundle_id_(bundle_id), registry_(&registry) {}

CacheBundle::~CacheBundle() {
  // Unregistering comes first. The resize callback installed by build holds its own handles to
  // both caches, so the resets below free the caches only when no other handle remains.
  registry_->unregister(bundle_id_);
  trees_.reset();
  blobs_.reset();
  // What the caches held is free now (a disk tier's own close goes on in the background), most
  // of a dropped filesystem's memory with it: give it back to the system rather than leave it in
  // the allocator's arenas, off the thread that dropped the bundle.
  asio::post(rt::Runtime::global().blocking_executor(), [] { platform::release_free_memory(); });
}

void CacheBundle::resize_memory(TreesCache& trees, BlobsCache& blobs, std::uint64_t n) {
  trees.resize_memory(n / 5);
  // With n = 1000, trees get 200 and blobs 800; blobs take the remainder, so the two always sum to
  // n.
  blobs.resize_memory(n - n / 5);
}

rt::Task<Expected<CacheBundle::Built, DataError>> CacheBundle::build(CacheMemoryConfig memory, DiskCacheConfig disk,
                                                                    std::shared_ptr<CacheMetricsStore> store,
                                                                    CacheRegistry& registry,
                                                                    platform::EventSink events) {
  // The root is checked before anything is made in it: a directory another user owns or may
  // write to is refused (its subdirectories could be swapped under us at any time).
  std::shared_ptr<const platform::DirHandle> root;
  // The root is opened only when the disk cache is not disabled. It is returned in Built even if
  // the registry assigns no disk.
  if (disk.kind != DiskCacheConfig::Kind::Disabled) {
    auto opened = platform::open_checked_root(disk.path);
    if (!opened) co_return Unexpected(DataError::system("disk cache directory refused: " + opened.error().text));
    root = std::make_shared<const platform::DirHandle>(std::move(*opened));
  }
  // `disk` is moved into the registry here and must not be used afterwards. The guard is built on
  // the next line so that every later exit is covered.
  const BundleAssignment assigned = registry.register_bundle(memory, std::move(disk));
  RegistrationGuard guard{&registry, assigned.bundle_id};
  const std::uint64_t m = assigned.memory;

  std::optional<CacheDisk> trees_disk, blobs_disk;
  std::uint64_t d = 0;
  if (assigned.disk) {
    const std::filesystem::path dir(assigned.disk->first);
    d = assigned.disk->second;
    // With d = 1000, the trees tier gets 200 and the blobs tier 800, both in directories directly
    // under the checked root.
    trees_disk = CacheDisk{(dir / "trees").string(), d / 5, root};
    blobs_disk = CacheDisk{(dir / "blobs").string(), d - d / 5, root};
  }

  // The caches are built one after the other, and each awaits its disk scan on the disk pool.
  auto trees = co_await build_trees_cache(std::make_unique<InMemoryRegistry>(store), std::move(trees_disk), m / 5,
                                          events);
  if (!trees) co_return Unexpected(std::move(trees.error()));
  auto blobs = co_await build_blobs_cache(std::make_unique<InMemoryRegistry>(store), std::move(blobs_disk), m - m / 5,
                                          events);
  if (!blobs) co_return Unexpected(std::move(blobs.error()));  // the trees cache closes as it goes

  Built built;
  built.blobs_disk_capacity = assigned.disk ? d - d / 5 : 0;
  built.total_disk_capacity = assigned.disk ? d : 0;
  built.disk_root = std::move(root);
  // The bundle takes copies of both cache handles. The guard is disarmed only after this point, so
  // a failure here still unregisters.
  built.bundle = std::make_unique<CacheBundle>(*trees, *blobs, assigned.bundle_id, registry);
  guard.armed = false;  // the bundle unregisters from here on
  // The callback captures its own handles to both caches, so they stay open while the registry
  // holds it.
  registry.set_resize_callback(assigned.bundle_id, [t = *trees, b = *blobs](std::uint64_t n) {
    CacheBundle::resize_memory(*t, *b, n);
  });
  co_return built;
}

}  // namespace kivo::core
