// Cache bundle: memory and disk splits, resize through the registry, failures, conflicts cache.
#include "core/kivo_data/cache/bundle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cache/temp_dir.hpp"

namespace kivo::core {
namespace {

using cache_test::GiB;
using cache_test::MiB;
using cache_test::TempDir;

namespace fs = std::filesystem;

// A registry with a 320 MiB budget and plenty of free disk.
std::unique_ptr<CacheRegistry> test_registry() {
  // Both probes are fixed so that the results do not depend on the machine: physical memory reads
  // as zero and every volume as 100 GiB free.
  RegistryPlatform p = RegistryPlatform::system();
  p.physical_memory = [] { return std::uint64_t{0}; };
  p.free_bytes = [](const std::string&) { return std::optional<std::uint64_t>(100 * GiB); };
  return std::make_unique<CacheRegistry>(std::move(p));
}

// Tests that expect a build to fail call CacheBundle::build directly instead of using this helper.
CacheBundle::Built build(CacheRegistry& registry, CacheMemoryConfig memory, DiskCacheConfig disk,
                         std::shared_ptr<CacheMetricsStore> store = std::make_shared<CacheMetricsStore>()) {
  auto r = rt::block_on(CacheBundle::build(memory, std::move(disk), store, registry));
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
  return std::move(*r);
}

// All 20 bytes are set to b, so different values of b give different ids.
client::TreeId tree_id(std::uint8_t b) {
  std::array<std::uint8_t, 20> a{};
  a.fill(b);
  return client::TreeId(a);
}
client::BlobId blob_id(std::uint8_t b) {
  std::array<std::uint8_t, 20> a{};
  a.fill(b);
  return client::BlobId(a);
}

// A regular file with mode rw-r--r-- and size 7 that points at blob_id(1). Only the name varies
// between calls, so only the name changes an entry's weight.
client::RepoTreeEntry file_entry(std::string name) {
  client::RepoTreeEntry e;
  e.name = std::move(name);
  e.oid.value = client::BackingOid::Blob{blob_id(1)};
  e.size = 7;
  e.mode = 0100644;
  return e;
}

TEST(CacheBundleSplit, MemoryAndDiskFollowTheAssignment) {
  TempDir tmp;
  struct Case {
    const char* what;
    CacheMemoryConfig memory;
    DiskCacheConfig disk;
    std::uint64_t trees_mem, blobs_mem, trees_disk, blobs_disk, total_disk;
  };
  // One fifth goes to trees and the rest to blobs, floored. Explicit 1000 gives 200 and 800. The
  // automatic 320 MiB gives 64 MiB and 256 MiB. A 1 GiB disk (1,073,741,824) gives 214,748,364
  // (1,073,741,824 / 5 floored) and 858,993,460 for blobs.
  const Case cases[] = {
      {"auto alone", CacheMemoryConfig::automatic(), DiskCacheConfig::disabled(), 67'108'864, 268'435'456, 0, 0, 0},
      {"explicit 1000", CacheMemoryConfig::explicit_bytes(1000), DiskCacheConfig::disabled(), 200, 800, 0, 0, 0},
      {"explicit 0", CacheMemoryConfig::explicit_bytes(0), DiskCacheConfig::disabled(), 0, 0, 0, 0, 0},
      {"disk 1 GiB", CacheMemoryConfig::explicit_bytes(1000), DiskCacheConfig::enabled(tmp.sub("g"), GiB), 200, 800,
       214'748'364, 858'993'460, 1'073'741'824},
      {"disk 1,000,000", CacheMemoryConfig::explicit_bytes(1000), DiskCacheConfig::enabled(tmp.sub("m"), 1'000'000),
       200, 800, 200'000, 800'000, 1'000'000},
  };
  for (const auto& c : cases) {
    auto registry = test_registry();
    auto built = build(*registry, c.memory, c.disk);
    ASSERT_TRUE(built.bundle) << c.what;
    const auto& b = *built.bundle;
    EXPECT_EQ(b.trees()->memory_capacity(), c.trees_mem) << c.what;
    EXPECT_EQ(b.blobs()->memory_capacity(), c.blobs_mem) << c.what;
    EXPECT_EQ(b.trees()->disk_capacity(), c.trees_disk) << c.what;
    EXPECT_EQ(b.blobs()->disk_capacity(), c.blobs_disk) << c.what;
    EXPECT_EQ(built.blobs_disk_capacity, c.blobs_disk) << c.what;
    EXPECT_EQ(built.total_disk_capacity, c.total_disk) << c.what;
  }
}

// With zero capacity the insert is not kept, and the lookup gives nullptr rather than an error.
TEST(CacheBundleSplit, ZeroMemoryCachesStillWork) {
  auto registry = test_registry();
  auto built = build(*registry, CacheMemoryConfig::explicit_bytes(0), DiskCacheConfig::disabled());
  auto& blobs = *built.bundle->blobs();
  blobs.insert(blob_id(3), std::make_shared<const platform::ByteBuffer>(platform::ByteBuffer::copy_of("abc")));
  EXPECT_EQ(rt::block_on(blobs.lookup(blob_id(3))), nullptr);
}

// Two automatic bundles share the 320 MiB budget, so each gets 160 MiB (32 MiB for trees). When
// the inner one is destroyed it leaves the registry, and the survivor grows back to 320 MiB.
TEST(CacheBundleResize, AutomaticBundlesMoveWithTheRegistry) {
  auto registry = test_registry();
  auto first = build(*registry, CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
  {
    auto second = build(*registry, CacheMemoryConfig::automatic(), DiskCacheConfig::disabled());
    EXPECT_EQ(first.bundle->trees()->memory_capacity(), 160 * MiB / 5);
    EXPECT_EQ(first.bundle->blobs()->memory_capacity(), 160 * MiB - 160 * MiB / 5);
    EXPECT_EQ(second.bundle->blobs()->memory_capacity(), 160 * MiB - 160 * MiB / 5);
    EXPECT_EQ(registry->bundle_count(), 2u);
  }
  EXPECT_EQ(registry->bundle_count(), 1u);
  EXPECT_EQ(first.bundle->trees()->memory_capacity(), 320 * MiB / 5);
  EXPECT_EQ(first.bundle->blobs()->memory_capacity(), 320 * MiB - 320 * MiB / 5);
}

// A regular file at d/blobs makes the blobs cache fail after the trees cache has already made
// d/trees. The registration is undone, but the trees directory stays.
TEST(CacheBundleFailure, BlobsCacheFailingAfterTreesUndoesTheRegistration) {
  TempDir tmp;
  fs::create_directories(tmp.sub("d"));
  std::ofstream(tmp.sub("d/blobs")) << "in the way";
  auto registry = test_registry();
  auto r = rt::block_on(CacheBundle::build(CacheMemoryConfig::explicit_bytes(1000),
                                           DiskCacheConfig::enabled(tmp.sub("d"), 10 * MiB),
                                           std::make_shared<CacheMetricsStore>(), *registry));
  ASSERT_FALSE(r.has_value());
  const auto* fault = r.error().get_if<DataError::Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_NE(to_string(r.error()).find("system error: not a directory: " + tmp.sub("d/blobs")), std::string::npos)
      << to_string(r.error());
  EXPECT_EQ(registry->bundle_count(), 0u);
  EXPECT_TRUE(fs::is_directory(tmp.sub("d/trees")));
}

// A root owned by another uid, or writable by group or others, must be refused. The sticky-bit
// mode is printed as 1777.
TEST(CacheBundleFailure, ARootAnotherUserOwnsOrMayWriteToIsRefusedBeforeAnythingIsMadeInIt) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"owned by another user", 54321, 0700,
       "is owned by uid 54321, not by this user (uid " + std::to_string(::geteuid()) + ")"},
      {"writable by its group", ::geteuid(), 0770, "is writable by group or others (mode 0770)"},
      {"writable by everyone", ::geteuid(), 0777, "is writable by group or others (mode 0777)"},
      {"a shared sticky directory", ::geteuid(), 01777, "is writable by group or others (mode 1777)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string root = tmp.sub("cache");
    fs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(root.c_str(), c.owner, c.owner), 0);
    auto registry = test_registry();
    // The enabled and the automatic disk configuration must refuse the root with the same message,
    // before creating anything in it.
    for (const auto& disk : {DiskCacheConfig::enabled(root, 10 * MiB), DiskCacheConfig::automatic(root)}) {
      auto r = rt::block_on(CacheBundle::build(CacheMemoryConfig::explicit_bytes(1000), disk,
                                               std::make_shared<CacheMetricsStore>(), *registry));
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(to_string(r.error()), "system error: disk cache directory refused: " + root + " " + c.reason)
          << c.what;
    }
    EXPECT_TRUE(fs::is_empty(root)) << c.what;
    EXPECT_EQ(registry->bundle_count(), 0u) << c.what;
  }
}

// Modes 0700 and 0755 are both accepted, since neither lets anyone but the owner write.
TEST(CacheBundle, AGoodRootIsHeldOpenForTheEngine) {
  TempDir tmp;
  auto registry = test_registry();
  for (mode_t mode : {0700, 0755}) {
    const std::string root = tmp.sub("cache" + std::to_string(mode));
    fs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), mode), 0);
    auto built = build(*registry, CacheMemoryConfig::explicit_bytes(1000), DiskCacheConfig::enabled(root, 10 * MiB));
    ASSERT_NE(built.disk_root, nullptr);
    EXPECT_EQ(built.disk_root->path(), root);
    EXPECT_TRUE(built.bundle->blobs()->has_disk());
  }
  auto without = build(*registry, CacheMemoryConfig::explicit_bytes(1000), DiskCacheConfig::disabled());
  EXPECT_EQ(without.disk_root, nullptr);
}

// Memory given as 1000 gives 50 and disk given as 1,000,000 gives 50,000, one twentieth each.
// Memory left unset gives 16 MiB. An automatic disk size is the lesser of 128 MiB and half of what
// is free: 24 MiB free gives 12 MiB, and an unknown free size gives 0. The directory is the root
// plus "/conflicts".
TEST(ConflictsCache, SizesComeFromTheEngineConfiguration) {
  using Dir = std::pair<std::string, std::uint64_t>;
  struct Case {
    std::optional<std::uint64_t> memory;
    DiskCacheConfig disk;
    std::optional<std::uint64_t> free;  // on the volume at start
    std::uint64_t mem;
    std::optional<Dir> dir;
  };
  const Case cases[] = {
      {1000, DiskCacheConfig::disabled(), 10 * GiB, 50, std::nullopt},
      {std::nullopt, DiskCacheConfig::disabled(), 10 * GiB, 16 * MiB, std::nullopt},
      {std::nullopt, DiskCacheConfig::automatic("/c"), 10 * GiB, 16 * MiB, Dir{"/c/conflicts", 128 * MiB}},
      // An automatic size takes at most half of what is free: a small volume keeps room.
      {std::nullopt, DiskCacheConfig::automatic("/c"), 24 * MiB, 16 * MiB, Dir{"/c/conflicts", 12 * MiB}},
      {std::nullopt, DiskCacheConfig::automatic("/c"), 256 * MiB, 16 * MiB, Dir{"/c/conflicts", 128 * MiB}},
      {std::nullopt, DiskCacheConfig::automatic("/c"), std::nullopt, 16 * MiB, Dir{"/c/conflicts", 0}},
      // An explicit size is what was asked for.
      {1000, DiskCacheConfig::enabled("/c", 1'000'000), 1000, 50, Dir{"/c/conflicts", 50'000}},
  };
  for (const auto& c : cases) {
    auto s = conflicts_cache_sizes(c.memory, c.disk, c.free);
    EXPECT_EQ(s.memory, c.mem);
    ASSERT_EQ(s.disk.has_value(), c.dir.has_value());
    if (s.disk) {
      EXPECT_EQ(s.disk->dir, c.dir->first);
      EXPECT_EQ(s.disk->capacity, c.dir->second);
    }
  }
}

// The first cache writes its entry when it closes. A second cache over the same directory still
// has a disk, but it must not return that entry.
TEST(ConflictsCache, StartsEmptyEvenWhenAnEarlierEngineLeftTexts) {
  TempDir tmp;
  auto sizes = conflicts_cache_sizes(1000, DiskCacheConfig::enabled(tmp.root(), 10'000'000), std::nullopt);
  {
    auto c = rt::block_on(build_conflicts_cache(nullptr, sizes.disk, sizes.memory));
    ASSERT_TRUE(c.has_value());
    (*c)->insert(1, std::make_shared<const platform::ByteBuffer>(platform::ByteBuffer::copy_of("<<<<<<< old")));
  }  // closing writes the text to disk
  auto c = rt::block_on(build_conflicts_cache(nullptr, sizes.disk, sizes.memory));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->has_disk());
  EXPECT_EQ(rt::block_on((*c)->lookup(1)), nullptr);
}

// The first automatic bundle claims the volume, so the second gets no disk at all. The conflicts
// cache sized from the second bundle's configuration still gets its own 128 MiB directory.
TEST(ConflictsCache, GetsItsDiskEvenWhenTheVolumeIsClaimed) {
  TempDir tmp;
  auto registry = test_registry();
  auto first = build(*registry, CacheMemoryConfig::automatic(), DiskCacheConfig::automatic(tmp.sub("one")));
  EXPECT_TRUE(first.bundle->blobs()->has_disk());
  const auto disk = DiskCacheConfig::automatic(tmp.sub("two"));
  auto second = build(*registry, CacheMemoryConfig::automatic(), disk);
  EXPECT_FALSE(second.bundle->trees()->has_disk());
  EXPECT_FALSE(second.bundle->blobs()->has_disk());
  EXPECT_EQ(second.total_disk_capacity, 0u);
  auto sizes = conflicts_cache_sizes(std::nullopt, disk, 10 * GiB);
  auto c = rt::block_on(build_conflicts_cache(nullptr, sizes.disk, sizes.memory));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->has_disk());
  EXPECT_EQ((*c)->disk_capacity(), 128 * MiB);
  EXPECT_TRUE(fs::is_directory(tmp.sub("two/conflicts")));
}

// The conflict entry carries three blob ids where the plain entry carries one, and it weighs 40
// more (189 against 149), that is 20 per extra id. An empty listing weighs 0 even though a tree id
// is passed.
TEST(TreeListingWeight, CountsEntriesNamesAndIds) {
  TreeListing one{file_entry("a")};
  EXPECT_EQ(tree_listing_weight(tree_id(0), one), 149u);
  client::RepoTreeEntry conflict = file_entry("a");
  conflict.oid.value = client::BackingOid::Conflict{{blob_id(1), blob_id(2)}, {blob_id(3)}};
  EXPECT_EQ(tree_listing_weight(tree_id(0), TreeListing{conflict}), 189u);
  EXPECT_EQ(tree_listing_weight(tree_id(0), TreeListing{}), 0u);
}

// The listing covers a file, a directory, a conflict and an empty name. The second cache has no
// registry and no memory, so its lookup can only be answered from disk, and the equality proves
// the round trip.
TEST(TreesCache, ListingsRoundTripThroughTheDiskAndReportGauges) {
  TempDir tmp;
  auto store = std::make_shared<CacheMetricsStore>();
  client::RepoTreeEntry dir = file_entry("sub");
  dir.kind = client::TreeEntryKind::kDirectory;
  dir.oid.value = client::BackingOid::Tree{tree_id(9)};
  client::RepoTreeEntry conflict = file_entry("c");
  conflict.oid.value = client::BackingOid::Conflict{{blob_id(1), blob_id(2)}, {blob_id(3)}};
  const TreeListing listing{file_entry("README.md"), dir, conflict, file_entry("")};
  {
    auto trees = rt::block_on(build_trees_cache(std::make_unique<InMemoryRegistry>(store),
                                                CacheDisk{tmp.sub("trees"), 1 * MiB}, 1 * MiB));
    ASSERT_TRUE(trees.has_value());
    (*trees)->insert(tree_id(5), std::make_shared<const TreeListing>(listing));
    const std::array<std::string_view, 1> label{"trees"};
    EXPECT_EQ(store->value("kivo_cache_memory_usage", label), tree_listing_weight(tree_id(5), listing));
  }
  auto trees = rt::block_on(build_trees_cache(nullptr, CacheDisk{tmp.sub("trees"), 1 * MiB}, 0));
  ASSERT_TRUE(trees.has_value());
  auto back = rt::block_on((*trees)->lookup(tree_id(5)));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, listing);
}

// Every strict prefix of a valid encoding, including the empty one, must decode to nothing; only
// the full bytes decode.
TEST(TreesCache, MalformedListingBytesDecodeToNothing) {
  std::string scratch;
  TreeListingCodec::encode_value(TreeListing{file_entry("abc")}, scratch);
  for (std::size_t cut = 0; cut < scratch.size(); ++cut)
    EXPECT_FALSE(TreeListingCodec::decode_value(platform::ByteBuffer::copy_of(scratch.substr(0, cut)))) << cut;
  EXPECT_TRUE(TreeListingCodec::decode_value(platform::ByteBuffer::copy_of(scratch)));
}


using ConflictText = platform::Expected<ConflictsCache::ValuePtr, DataError>;

// Two fetchers for get_or_fetch: one fails with an internal error, the other yields a text.
rt::Task<ConflictText> failing_merge() { co_return platform::Unexpected(DataError::internal("merge failed")); }
rt::Task<ConflictText> merged_text() {
  co_return std::make_shared<const platform::ByteBuffer>(platform::ByteBuffer::copy_of("<<<<<<<\n"));
}

// The failed fetch for key 7 returns the data layer's error and caches nothing, so the second call
// runs its fetcher. After that success, the failing fetcher is never called for key 7.
TEST(ConflictsCache, GetOrFetchCarriesTheDataLayersErrorAndCachesSuccess) {
  auto c = rt::block_on(build_conflicts_cache(nullptr, std::nullopt, 1 * MiB));
  ASSERT_TRUE(c.has_value());
  auto& cache = **c;
  auto failed = rt::block_on(cache.get_or_fetch(std::uint64_t{7}, failing_merge));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(to_string(failed.error()).find("internal kivo bug: merge failed"), std::string::npos);
  auto ok = rt::block_on(cache.get_or_fetch(std::uint64_t{7}, merged_text));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->view(), "<<<<<<<\n");
  auto again = rt::block_on(cache.get_or_fetch(std::uint64_t{7}, failing_merge));  // served from memory
  ASSERT_TRUE(again.has_value());
}

}  // namespace
}  // namespace kivo::core
