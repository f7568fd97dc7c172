// Cache registry arithmetic: memory budget, automatic shares, disk pools per volume, warnings.
#include "core/kivo_data/cache/registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "cache/temp_dir.hpp"

namespace kivo::core {
namespace {

using cache_test::GiB;
using cache_test::MiB;
using cache_test::TempDir;


// One captured event: its message text and its fields keyed by field name.
struct Event {
  std::string message;
  std::map<std::string, std::string> fields;
};

// A registry over injected machine figures, recording its events.
struct Rig {
  std::vector<Event> events;
  std::uint64_t free = 100 * GiB;
  std::vector<std::string> free_asked;
  bool devices_known = true;
  std::unique_ptr<CacheRegistry> registry;

  // Leaving physical at 0 hands the registry an unknown memory size. device_of wraps the real
  // system lookup so a test can make it fail later by clearing devices_known. free_bytes records
  // every path it is asked about and answers with the rig's current free figure.
  explicit Rig(std::uint64_t physical = 0) {
    RegistryPlatform p = RegistryPlatform::system();
    p.physical_memory = [physical] { return physical; };
    auto system_device = p.device_of;
    p.device_of = [this, system_device](const std::string& path) -> std::optional<std::uint64_t> {
      if (!devices_known) return std::nullopt;
      return system_device(path);
    };
    p.free_bytes = [this](const std::string& path) -> std::optional<std::uint64_t> {
      free_asked.push_back(path);
      return free;
    };
    // Fields are flattened into a map, so a field name that repeats keeps only its last value.
    p.events = [this](platform::EventLevel, std::string_view msg, const std::vector<platform::EventField>& f) {
      Event e{std::string(msg), {}};
      for (auto& kv : f) e.fields[kv.name] = kv.value;
      events.push_back(std::move(e));
    };
    registry = std::make_unique<CacheRegistry>(std::move(p));
  }
  CacheRegistry& r() { return *registry; }
  // Counts the events whose message contains needle, adding at most one for each event.
  int count(std::string_view needle) const {
    int n = 0;
    for (auto& e : events) n += e.message.find(needle) != std::string::npos;
    return n;
  }
  // Searches from the newest event backwards, so a repeated warning yields its latest fields.
  const Event* last(std::string_view needle) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->message.find(needle) != std::string::npos) return &*it;
    return nullptr;
  }
};

// The expected budgets fit a 320 MiB floor with 1/32 of physical memory above it. So 8 GiB and 1
// GiB both give 320 MiB, 16 GiB gives 512 MiB and 64 GiB gives 2 GiB.
TEST(CacheRegistryBudget, FollowsPhysicalMemory) {
  const struct {
    std::uint64_t physical, budget;
  } cases[] = {
      {0, 320 * MiB},  // unknown: 8 GiB assumed
      {GiB, 320 * MiB},
      {8 * GiB, 320 * MiB},
      {16 * GiB, 512 * MiB},
      {64 * GiB, 2 * GiB},
  };
  for (const auto& c : cases) {
    Rig rig(c.physical);
    EXPECT_EQ(rig.r().memory_budget(), c.budget) << c.physical;
    const Event* e = rig.last("cache registry initialized");
    ASSERT_NE(e, nullptr);
    // When physical memory is unknown, the initialization event reports the 8 GiB it assumed
    // instead of 0.
    EXPECT_EQ(e->fields.at("total_ram"), std::to_string(c.physical ? c.physical : 8 * GiB));
  }
}

TEST(CacheRegistryMemory, AutomaticBundlesShareWhatExplicitOnesLeave) {
  Rig rig;  // budget 320 MiB
  std::vector<std::uint64_t> first_sizes;
  auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
  EXPECT_EQ(a.memory, 320 * MiB);
  // Setting the callback calls it at once with the bundle's current share, 320 MiB here.
  rig.r().set_resize_callback(a.bundle_id, [&](std::uint64_t n) { first_sizes.push_back(n); });
  EXPECT_EQ(first_sizes, (std::vector<std::uint64_t>{320 * MiB}));

  auto b = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
  EXPECT_EQ(b.memory, 160 * MiB);
  // Registering a second automatic bundle halves the share, and the first bundle's callback fires
  // during that same register_bundle call.
  EXPECT_EQ(first_sizes.back(), 160 * MiB);  // within the same registration

  auto x = rig.r().register_bundle(CacheMemoryConfig::explicit_bytes(100 * MiB), DiskCacheConfig::disabled());
  EXPECT_EQ(x.memory, 100 * MiB);
  // The explicit 100 MiB comes off the budget before the split: (320 − 100) / 2 = 110 MiB each.
  EXPECT_EQ(first_sizes.back(), 110 * MiB);  // (320 - 100) / 2
  // Unregistering gives the memory back one step at a time, to 160 MiB and then 320 MiB.
  rig.r().unregister(x.bundle_id);
  EXPECT_EQ(first_sizes.back(), 160 * MiB);
  rig.r().unregister(b.bundle_id);
  EXPECT_EQ(first_sizes.back(), 320 * MiB);
  EXPECT_EQ(rig.count("budget exhausted"), 0);
}

// Twenty automatic bundles get 320 MiB / 20 = 16 MiB each. A 21st would get 335544320 / 21 =
// 15978300 bytes, which is under the floor. So every automatic bundle drops to 0, and the warning
// reports that rounded-down share.
TEST(CacheRegistryMemory, ShareBelowTheFloorBecomesZeroWithAWarning) {
  Rig rig;
  // One slot more than the callbacks set, each filled with 999, so a callback that never ran stays
  // visible.
  std::vector<std::uint64_t> last(21, 999);
  for (int i = 0; i < 20; ++i) {
    auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
    rig.r().set_resize_callback(a.bundle_id, [&, i](std::uint64_t n) { last[i] = n; });
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(last[i], 16 * MiB);
  EXPECT_EQ(rig.count("budget exhausted"), 0);
  auto extra = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
  EXPECT_EQ(extra.memory, 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(last[i], 0u);
  const Event* w = rig.last("cache memory budget exhausted — auto-sized caches get 0 bytes of memory");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->fields.at("auto_count"), "21");
  EXPECT_EQ(w->fields.at("per_auto"), "15978300");
  EXPECT_EQ(w->fields.at("explicit_claimed"), "0");
  EXPECT_EQ(w->fields.at("memory_budget"), std::to_string(320 * MiB));
}

// Explicit requests that add up to more than the budget must leave automatic bundles exactly 0. In
// 64 bits, 2^63 + 2^63 wraps to 0, and ~0 + 100 MiB wraps to 100 MiB − 1, below the budget. So the
// sum must not be taken with plain wrapping addition.
TEST(CacheRegistryMemory, ExplicitRequestsBeyondTheBudgetLeaveZeroNotAWrappedValue) {
  const std::vector<std::vector<std::uint64_t>> cases = {
      {400 * MiB},
      {1ull << 63, 1ull << 63},             // their sum would wrap to 0
      {~0ull, 100 * MiB},                   // and here to less than the budget
  };
  for (const auto& explicit_requests : cases) {
    SCOPED_TRACE(explicit_requests.size());
    Rig rig;
    for (std::uint64_t n : explicit_requests) {
      rig.r().register_bundle(CacheMemoryConfig::explicit_bytes(n), DiskCacheConfig::disabled());
    }
    auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
    EXPECT_EQ(a.memory, 0u);
    const Event* w = rig.last("budget exhausted");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->fields.at("per_auto"), "0");
  }
}

// With free space at 0 every automatic disk is refused, yet each bundle still gets an id. Ids
// climb from 0, and the freed id 1 is not handed out again.
TEST(CacheRegistryIds, StartAtZeroAndNeverRepeat) {
  Rig rig;
  rig.free = 0;  // every automatic disk is refused
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic("/tmp")).bundle_id);
  rig.r().unregister(ids[1]);
  ids.push_back(rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::disabled()).bundle_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// The first automatic disk on a volume gets a tenth of the free space, 50 GiB / 10 = 5 GiB. A
// second one on the same volume is refused with a warning naming its path, and the volume is open
// again once the first bundle is unregistered.
TEST(CacheRegistryDisk, FirstAutomaticBundleOnAVolumeWins) {
  TempDir tmp;
  Rig rig;
  rig.free = 50 * GiB;
  auto first = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic(tmp.sub("one")));
  ASSERT_TRUE(first.disk);
  EXPECT_EQ(first.disk->first, tmp.sub("one"));
  EXPECT_EQ(first.disk->second, 5 * GiB);

  auto second = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic(tmp.sub("two")));
  EXPECT_FALSE(second.disk);
  const Event* w = rig.last("disk cache pool already claimed by another KivoFileSystem on this mount");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->fields.at("path"), tmp.sub("two"));

  rig.r().unregister(first.bundle_id);
  auto third = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic(tmp.sub("three")));
  EXPECT_TRUE(third.disk);
}

// Explicit disks take their configured size, even 0, and free space is never asked for. They still
// hold their volume, so a later automatic disk in the same temp directory is refused.
TEST(CacheRegistryDisk, ExplicitDisksAreNeverCheckedButBlockAutomaticOnes) {
  TempDir tmp;
  Rig rig;
  rig.free = 0;
  auto e1 = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::enabled(tmp.sub("e1"), 1000));
  auto e2 = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::enabled(tmp.sub("e2"), 0));
  ASSERT_TRUE(e1.disk && e2.disk);
  EXPECT_EQ(e1.disk->second, 1000u);
  EXPECT_EQ(e2.disk->second, 0u);
  EXPECT_TRUE(rig.free_asked.empty());
  rig.free = 50 * GiB;
  auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic(tmp.sub("a")));
  EXPECT_FALSE(a.disk);
  EXPECT_EQ(rig.count("already claimed"), 1);
}

// The pool is free / 10 with a 100 MiB minimum. 1,048,576,000 / 10 is exactly 104,857,600 and
// passes, while one byte less gives 104,857,599 and is refused. For 64 GiB, 68719476736 / 10
// truncates to 6871947673.
TEST(CacheRegistryDisk, PoolNeedsAMinimumOfFreeSpace) {
  const struct {
    std::uint64_t free;
    std::optional<std::uint64_t> pool;
  } cases[] = {
      {1'048'576'000, 104'857'600},
      {1'048'575'999, std::nullopt},
      {0, std::nullopt},
      {64 * GiB, 6871947673},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // A fresh rig for each case, so no volume claim carries over from the case before.
    Rig rig;
    rig.free = c.free;
    auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic(tmp.sub("d")));
    if (c.pool) {
      ASSERT_TRUE(a.disk) << c.free;
      EXPECT_EQ(a.disk->second, *c.pool);
    } else {
      EXPECT_FALSE(a.disk) << c.free;
      const Event* w = rig.last("disk cache pool below minimum bundle size — disk disabled");
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->fields.at("disk_free"), std::to_string(c.free));
      EXPECT_EQ(w->fields.at("pool"), std::to_string(c.free / 10));
    }
  }
}

// For a path that does not exist, free space is asked of its nearest existing ancestor, here the
// temp root, and only once. A path containing a NUL byte has no such ancestor.
TEST(CacheRegistryDisk, MissingPathIsJudgedByItsNearestExistingAncestor) {
  TempDir tmp;
  Rig rig;
  auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(),
                                   DiskCacheConfig::automatic(tmp.sub("not/yet/there")));
  EXPECT_TRUE(a.disk);
  ASSERT_EQ(rig.free_asked.size(), 1u);
  EXPECT_EQ(rig.free_asked[0], tmp.root());
  EXPECT_EQ(nearest_existing(tmp.sub("x/y")), tmp.root());
  EXPECT_EQ(nearest_existing(std::string("a\0b", 3)), std::nullopt);
}

// When the device lookup fails, the bundle runs on memory only. Because that refused claim does
// not hold the volume, the next registration on the same path gets a disk.
TEST(CacheRegistryDisk, UnknownVolumeRunsMemoryOnly) {
  Rig rig;
  rig.devices_known = false;
  auto a = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic("/tmp/x"));
  EXPECT_FALSE(a.disk);
  EXPECT_EQ(rig.count("could not determine mount id for disk cache path — disk disabled"), 1);
  // A refused claim does not hold the volume.
  rig.devices_known = true;
  auto b = rig.r().register_bundle(CacheMemoryConfig::automatic(), DiskCacheConfig::automatic("/tmp/x"));
  EXPECT_TRUE(b.disk);
}

// An unknown id never invokes the callback and does not create a bundle.
TEST(CacheRegistryCallbacks, UnknownIdDestroysTheCallbackUncalled) {
  Rig rig;
  int calls = 0;
  rig.r().set_resize_callback(42, [&](std::uint64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(rig.r().bundle_count(), 0u);
}

}  // namespace
}  // namespace kivo::core
