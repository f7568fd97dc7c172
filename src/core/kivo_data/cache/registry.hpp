// CacheRegistry: the process-wide authority that sizes the trees and blobs caches of every
// filesystem in the process.
//
// Each data layer registers its pair of caches (a "bundle") once and gets a bundle id, a memory
// size and, optionally, a disk directory with a size. The memory budget is physical memory / 32
// (at least 320 MiB); bundles with an explicit request get what they ask, automatic ones share
// what is left equally (a share under 16 MiB becomes 0). Whenever the set of bundles changes,
// every automatic bundle's resize callback is called with the new share. An automatically sized
// disk tier takes a tenth of its volume's free space, and only the first bundle per volume gets
// one ("first wins"); explicit disk requests are granted unchecked. The registry never fails:
// problems are warnings and smaller or memory-only assignments.
//
// Thread-safe: one mutex serialises every operation, and resize callbacks run under it, on the
// calling thread, in registration order; a callback must not call back into the registry.
// Physical memory, volume identity and free space come from a `RegistryPlatform`, so tests can
// inject them; `CacheRegistry::global()` uses the operating system's.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hybrid_cache/events.hpp"

namespace kivo::core {

// A bundle's memory request.
struct CacheMemoryConfig {
  enum class Kind { Auto, Explicit };
  Kind kind = Kind::Auto;
  std::uint64_t bytes = 0;  // Explicit only

  static CacheMemoryConfig automatic() { return {}; }
  static CacheMemoryConfig explicit_bytes(std::uint64_t n) { return {Kind::Explicit, n}; }
  bool is_auto() const { return kind == Kind::Auto; }
};

// The engine's disk cache setting.
struct DiskCacheConfig {
  enum class Kind { Disabled, Auto, Enabled };
  Kind kind = Kind::Disabled;
  std::string path;                // Auto and Enabled
  std::uint64_t max_size_bytes = 0;  // Enabled only

  static DiskCacheConfig disabled() { return {}; }
  static DiskCacheConfig automatic(std::string path) { return {Kind::Auto, std::move(path), 0}; }
  static DiskCacheConfig enabled(std::string path, std::uint64_t max_size_bytes) {
    return {Kind::Enabled, std::move(path), max_size_bytes};
  }
};

struct BundleAssignment {
  std::optional<std::pair<std::string, std::uint64_t>> disk;  // directory and size in bytes
  std::uint64_t bundle_id = 0;
  std::uint64_t memory = 0;  // bytes for the bundle's two memory tiers together
};

// What the registry asks of the machine. Each hook may be replaced (tests inject figures).
struct RegistryPlatform {
  // Total physical memory in bytes; 0 when unknown.
  std::function<std::uint64_t()> physical_memory;
  // The device number of an existing path; nothing when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::string& existing_path)> device_of;
  // Bytes available to unprivileged users on the volume of an existing path; nothing on failure.
  std::function<std::optional<std::uint64_t>(const std::string& existing_path)> free_bytes;
  platform::EventSink events;

  // sysconf, stat and statvfs; events go to the tracing facade.
  static RegistryPlatform system();
};

// The nearest existing ancestor of `path` (the path itself when it exists); nothing when no
// ancestor exists or the text holds a NUL byte.
std::optional<std::string> nearest_existing(const std::string& path);

// The volume identity used by the first-wins rule: the device of the nearest existing ancestor.
std::optional<std::uint64_t> mount_id_of(const std::string& path);

// The free space (f_frsize x f_bavail) of the volume of the nearest existing ancestor; absent
// when it cannot be read.
std::optional<std::uint64_t> volume_free_bytes(const std::string& path);

class CacheRegistry {
 public:
  static constexpr std::uint64_t kFallbackPhysicalMemory = 8ull << 30;
  static constexpr std::uint64_t kBudgetDivisor = 32;
  static constexpr std::uint64_t kMinimumBudget = 320ull << 20;
  static constexpr std::uint64_t kPerAutoFloor = 16ull << 20;
  static constexpr std::uint64_t kPoolDivisor = 10;
  static constexpr std::uint64_t kMinimumFreeSpace = 1'048'576'000ull;

  using ResizeCallback = std::function<void(std::uint64_t)>;

  // The process-wide registry, created on first use with the system's platform.
  static CacheRegistry& global();

  explicit CacheRegistry(RegistryPlatform platform);
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  BundleAssignment register_bundle(CacheMemoryConfig memory, DiskCacheConfig disk);
  // Installs (or replaces) the bundle's callback, then resizes every automatic bundle. For an
  // unknown id the callback is destroyed uncalled, and the rebalance still runs.
  void set_resize_callback(std::uint64_t bundle_id, ResizeCallback callback);
  // Removes the bundle's record (and its callback), then resizes the remaining automatic bundles.
  void unregister(std::uint64_t bundle_id);

  std::uint64_t memory_budget() const { return memory_budget_; }
  std::size_t bundle_count() const;

 private:
  struct DiskClaim {
    enum class Kind { None, Explicit, Auto };
    Kind kind = Kind::None;
    std::string path;
    std::uint64_t size = 0;      // Explicit
    std::uint64_t mount_id = 0;  // Auto
    std::uint64_t pool = 0;      // Auto
  };
  struct BundleRecord {
    CacheMemoryConfig memory;
    DiskClaim disk;
    std::uint64_t bundle_id;
    ResizeCallback resize_callback;
  };

  std::optional<std::uint64_t> mount_id(const std::string& path) const;
  DiskClaim claim_auto_disk(std::string path);  // lock held
  std::uint64_t rebalance_memory(std::uint64_t extra_auto);  // lock held
  void resize_auto_bundles();  // lock held

  RegistryPlatform platform_;
  mutable std::mutex mu_;
  std::vector<BundleRecord> records_;
  std::uint64_t next_bundle_id_ = 0;
  std::uint64_t memory_budget_ = 0;
};

}  // namespace kivo::core
