/*
 * Sizes the memory and disk tiers of every registered cache bundle. The budget is fixed once in
 * the constructor. register_bundle, set_resize_callback and unregister each take mu_, change
 * records_, then call resize_auto_bundles, which gets one equal share from rebalance_memory and
 * passes it to each automatic bundle's callback. Automatic disk requests go through
 * claim_auto_disk, which maps the path to the device of its nearest existing ancestor and grants a
 * tenth of free space only when no record already holds that device.
 */
#include "core/kivo_data/cache/registry.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace kivo::core {
namespace {

using platform::EventLevel;

std::uint64_t system_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> system_device_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

std::optional<std::uint64_t> system_free_bytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail);
}

}  // namespace

RegistryPlatform RegistryPlatform::system() {
  return RegistryPlatform{system_physical_memory, system_device_of, system_free_bytes,
                          platform::tracing_events("kivo_core::kivo_data::cache::registry")};
}

std::optional<std::string> nearest_existing(const std::string& text) {
  // c_str() would stop at an embedded NUL and stat a shorter path, so such text is refused. For
  // /data/cache/new where only /data exists, the loop walks upward and returns /data.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path p(text);
  for (;;) {
    struct stat st {};
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) return p.string();
    if (p.empty() || p == p.root_path()) return std::nullopt;
    // A trailing separator leaves no filename, so /a/b/ goes up twice to /a. A relative path with
    // no existing parent ends empty and returns nothing.
    std::filesystem::path parent = p.has_filename() ? p.parent_path() : p.parent_path().parent_path();
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::optional<std::uint64_t> volume_free_bytes(const std::string& path) {
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  return system_free_bytes(*existing);
}

std::optional<std::uint64_t> mount_id_of(const std::string& path) {
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  return system_device_of(*existing);
}

CacheRegistry& CacheRegistry::global() {
  // Heap-allocated and leaked so it stays usable during static destruction; the function-local
  // static is initialised once even under concurrent first calls.
  static CacheRegistry* registry = new CacheRegistry(RegistryPlatform::system());  // never destroyed
  return *registry;
}

CacheRegistry::CacheRegistry(RegistryPlatform platform) : platform_(std::move(platform)) {
  std::uint64_t total = platform_.physical_memory ? platform_.physical_memory() : 0;
  if (total == 0) total = kFallbackPhysicalMemory;
  // 16 GiB gives 512 MiB; 4 GiB gives 128 MiB, raised to 320 MiB; unknown memory uses 8 GiB, so
  // 256 MiB, raised to 320 MiB.
  memory_budget_ = std::max(total / kBudgetDivisor, kMinimumBudget);
  platform::emit(platform_.events, EventLevel::Info, "cache registry initialized",
                 {{"total_ram", std::to_string(total)}, {"memory_budget", std::to_string(memory_budget_)}});
}

std::size_t CacheRegistry::bundle_count() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

std::optional<std::uint64_t> CacheRegistry::mount_id(const std::string& path) const {
  auto existing = nearest_existing(path);
  if (!existing || !platform_.device_of) return std::nullopt;
  return platform_.device_of(*existing);
}

CacheRegistry::DiskClaim CacheRegistry::claim_auto_disk(std::string path) {
  DiskClaim claim;
  // The claim is Auto even when disk is refused; a pool of 0 is what marks it as holding no
  // volume.
  claim.kind = DiskClaim::Kind::Auto;
  const auto m = mount_id(path);
  if (!m) {
    platform::emit(platform_.events, EventLevel::Warn,
                   "could not determine mount id for disk cache path — disk disabled", {{"path", path}});
    claim.path = std::move(path);
    return claim;
  }
  claim.mount_id = *m;
  const bool taken = std::any_of(records_.begin(), records_.end(), [&](const BundleRecord& r) {
    // Auto records hold their volume only when they got a pool; explicit paths are re-resolved on
    // every check, against the filesystem as it is now.
    if (r.disk.kind == DiskClaim::Kind::Auto) return r.disk.mount_id == *m && r.disk.pool != 0;
    if (r.disk.kind == DiskClaim::Kind::Explicit) return mount_id(r.disk.path) == m;
    return false;
  });
  if (taken) {
    platform::emit(platform_.events, EventLevel::Warn,
                   "disk cache pool already claimed by another KivoFileSystem on this mount — new bundle will "
                   "run memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the "
                   "first-wins rule.",
                   {{"path", path}, {"mount_id", std::to_string(*m)}});
    claim.path = std::move(path);
    return claim;
  }
  std::uint64_t free = 0;
  if (auto existing = nearest_existing(path); existing && platform_.free_bytes) {
    free = platform_.free_bytes(*existing).value_or(0);
  }
  const std::uint64_t pool = free / kPoolDivisor;
  // The minimum applies to free space, not the pool: 2,000,000,000 free gives a 200,000,000 pool;
  // 1,000,000,000 free disables disk. A failing free_bytes counts as 0.
  if (free < kMinimumFreeSpace) {
    platform::emit(platform_.events, EventLevel::Warn, "disk cache pool below minimum bundle size — disk disabled",
                   {{"disk_free", std::to_string(free)}, {"pool", std::to_string(pool)}, {"path", path}});
    claim.path = std::move(path);
    return claim;
  }
  claim.pool = pool;
  claim.path = std::move(path);
  return claim;
}

BundleAssignment CacheRegistry::register_bundle(CacheMemoryConfig memory, DiskCacheConfig disk) {
  std::lock_guard lk(mu_);
  BundleAssignment assignment;
  assignment.bundle_id = next_bundle_id_++;

  DiskClaim claim;
  switch (disk.kind) {
    case DiskCacheConfig::Kind::Disabled:
      break;
    case DiskCacheConfig::Kind::Enabled:
      claim.kind = DiskClaim::Kind::Explicit;
      claim.size = disk.max_size_bytes;
      // Explicit disk is granted as asked, with no space or first-wins check.
      assignment.disk.emplace(disk.path, disk.max_size_bytes);
      claim.path = std::move(disk.path);
      break;
    case DiskCacheConfig::Kind::Auto:
      claim = claim_auto_disk(std::move(disk.path));
      if (claim.pool != 0) assignment.disk.emplace(claim.path, claim.pool);
      break;
  }

  // The 1 counts this bundle before its record exists, so this share matches what
  // resize_auto_bundles computes after the push_back; the new record has no callback yet and
  // learns its size only from here.
  assignment.memory = memory.is_auto() ? rebalance_memory(1) : memory.bytes;
  records_.push_back(BundleRecord{memory, std::move(claim), assignment.bundle_id, nullptr});
  resize_auto_bundles();
  return assignment;
}

void CacheRegistry::set_resize_callback(std::uint64_t bundle_id, ResizeCallback callback) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const BundleRecord& r) { return r.bundle_id == bundle_id; });
  if (it != records_.end()) it->resize_callback = std::move(callback);
  else callback = nullptr;  // destroyed uncalled
  resize_auto_bundles();
}

void CacheRegistry::unregister(std::uint64_t bundle_id) {
  std::lock_guard lk(mu_);
  // stable_partition keeps the remaining records in registration order, the order callbacks run
  // in; an unknown id removes nothing but still rebalances.
  auto it = std::stable_partition(records_.begin(), records_.end(),
                                  [&](const BundleRecord& r) { return r.bundle_id != bundle_id; });
  records_.erase(it, records_.end());
  resize_auto_bundles();
}

std::uint64_t CacheRegistry::rebalance_memory(std::uint64_t extra_auto) {
  std::uint64_t explicit_claimed = 0, count = extra_auto;
  for (const auto& r : records_) {
    if (r.memory.is_auto()) {
      ++count;
    } else {
      // Saturates: requests that add up past 2^64 claim everything, they do not wrap to little.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - explicit_claimed;
      explicit_claimed += std::min(r.memory.bytes, room);
    }
  }
  if (count == 0) return 0;
  // Budget 512 MiB, one explicit 100 MiB, two autos plus one extra: 412 MiB over three is about
  // 137 MiB each.
  const std::uint64_t left = memory_budget_ > explicit_claimed ? memory_budget_ - explicit_claimed : 0;
  const std::uint64_t per_auto = left / count;
  // Budget 320 MiB, explicit 300 MiB, two autos: 10 MiB each is under 16 MiB, so each gets 0
  // rather than a tiny cache.
  if (per_auto < kPerAutoFloor) {
    platform::emit(platform_.events, EventLevel::Warn,
                   "cache memory budget exhausted — auto-sized caches get 0 bytes of memory",
                   {{"memory_budget", std::to_string(memory_budget_)},
                    {"explicit_claimed", std::to_string(explicit_claimed)},
                    {"auto_count", std::to_string(count)},
                    {"per_auto", std::to_string(per_auto)}});
    return 0;
  }
  return per_auto;
}

void CacheRegistry::resize_auto_bundles() {
  const std::uint64_t share = rebalance_memory(0);
  for (auto& r : records_) {
    if (r.memory.is_auto() && r.resize_callback) r.resize_callback(share);
  }
}

}  // namespace kivo::core
