// Building an engine from its configuration against the local service: inode numbering with a
// skipped organisation, the root and organisation records, the conflicts cache's sizes, the
// prefetcher, the local directories (private per engine, never shared on one disk-cache path),
// the write buffer's cell, and a failing step.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/kivo_data/prefetch.hpp"
#include "core/kivo_ll/heaps/heap_dir.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "engine_service_fixture.hpp"
#include "platform/panic.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll::testing {
namespace {

namespace tracing = platform::tracing;

// Uses lstat, so a symlink's own mode is read rather than its target's. A failed call returns ~0u,
// which equals no expected mode, so a missing path fails the comparison instead of aborting the
// test.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  // The mask keeps the permission and special bits and drops the file-type bits, so a directory
  // compares as 0700.
  return st.st_mode & 07777;
}

class ConstructionTest : public EngineServiceTest {
 protected:
  // One local service serves the whole suite and is loaded from this suite's fixture; the base
  // class resets it before each test.
  static void SetUpTestSuite() { start_server("tests/cpp/ll/fixtures/engine.json"); }
  static void TearDownTestSuite() { stop_server(); }

  // Reads the directory of the write buffer and of the local-only heap straight from the engine,
  // so tests can check where construction put them.
  static std::filesystem::path wal_dir(const KivoLL& engine) { return engine.file_wal().dir(); }
  static std::filesystem::path ephemeral_dir(KivoLL& engine) { return engine.ephemeral()->heap().dir(); }
};

TEST_F(ConstructionTest, OrganisationWhoseClientCannotBeBuiltIsLeftOutAndUsesUpItsNumber) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  EngineConfig c = config();
  std::vector<OrgConfig> orgs;
  orgs.push_back(org("a"));
  orgs.push_back(org("b"));
  // with_orgs replaces the whole list, so only "a" and "b" are configured.
  c = std::move(c).with_orgs(std::move(orgs));
  EngineOptions o = options();
  // The factory refuses "a" and builds "b" as usual, so exactly one organisation fails.
  o.make_client = [](const OrgConfig& org, const EngineConfig& cfg)
      -> platform::Expected<std::shared_ptr<client::ServiceClient>, client::TransportError> {
    if (org.name == "a") return platform::Unexpected(client::TransportError{"refused for the test"});
    return client::ServiceClient::create(std::string(org.api_key.expose()), cfg.api_base_url, cfg.vcs_url);
  };
  auto engine = make_engine(std::move(c), std::move(o));
  ASSERT_TRUE(engine);

  // Numbers are handed out in order, and the skipped "a" still uses its number. Root gets 1, "a"
  // takes 2 and is dropped, and "b" gets 3. The map therefore holds only b at 3, and inode 2 is
  // absent from the table.
  EXPECT_EQ(engine->org_map().entries(), (std::vector<std::pair<std::string, InodeNo>>{{"b", 3}}));
  EXPECT_TRUE(engine->itable().contains(kRootIno));
  EXPECT_FALSE(engine->itable().contains(2));
  EXPECT_EQ(engine->itable().name(3), "b");
  // take_addr returns the next number and advances the counter, so after root, a and b it yields
  // 4.
  EXPECT_EQ(engine->take_addr(), 4u) << "the next number goes to the first repository root";

  auto skipped = sink->events_matching("failed to create a kivo client for org");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].message, "failed to create a kivo client for org a. skipping...");
  EXPECT_EQ(skipped[0].level, tracing::Level::Error);
  EXPECT_EQ(skipped[0].target, "kivo_core::kivo_ll");
  // The logged event names the organisation only in its message and carries no fields.
  EXPECT_TRUE(skipped[0].fields.empty()) << "the client's error is not recorded";
}

TEST_F(ConstructionTest, RootAndOrganisationRecordsWithoutAnyCallToTheService) {
  EngineConfig c = config();
  c.uid = 1234;
  c.gid = 5678;
  auto engine = make_engine(std::move(c));
  ASSERT_TRUE(engine);
  // total_calls sums every method counter of the local service, so any request made during
  // construction would show here.
  EXPECT_EQ(total_calls(), 0u) << "construction sends nothing";

  // The manual clock never moves by itself, so every record made during construction carries
  // exactly this time.
  const WallTime now = clock().now_wall();
  struct Expected {
    InodeNo addr;
    std::optional<InodeNo> parent;
    std::string name;
  };
  // Root has no parent and an empty name. The organisations follow in config order at 2 and 3,
  // with the root as their parent.
  for (const Expected& want : {Expected{1, std::nullopt, ""}, Expected{2, 1, "acme"}, Expected{3, 1, "other"}}) {
    SCOPED_TRACE(want.addr);
    auto attr = engine->itable().attr(want.addr);
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->parent, want.parent);
    EXPECT_EQ(attr->addr, want.addr);
    EXPECT_EQ(attr->size, 0u);
    EXPECT_EQ(attr->uid, 1234u);
    EXPECT_EQ(attr->gid, 5678u);
    EXPECT_EQ(attr->perm, 0755);
    EXPECT_EQ(attr->itype, InodeType::kDirectory);
    EXPECT_EQ(attr->crtime, now);
    EXPECT_EQ(attr->mtime, now);
    EXPECT_EQ(engine->itable().name(want.addr), want.name);
    // Construction keeps no counted handle to any of these records, and none is detached.
    EXPECT_EQ(engine->itable().refcount(want.addr), 0u);
    EXPECT_EQ(engine->itable().detached(want.addr), false);
    EXPECT_TRUE(engine->itable().backing(want.addr)->get_if<InodeBacking::Synthetic>());
  }
  EXPECT_EQ(engine->itable().size(), 3u);
  EXPECT_EQ(engine->org_map().entries(), (std::vector<std::pair<std::string, InodeNo>>{{"acme", 2}, {"other", 3}}));
}

TEST_F(ConstructionTest, EmptyOrganisationListGivesOnlyTheRoot) {
  auto engine = make_engine(config().with_orgs({}));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->itable().size(), 1u);
  EXPECT_EQ(engine->org_map().size(), 0u);
  // With no organisations, the first number after the root is 2.
  EXPECT_EQ(engine->take_addr(), 2u);
}

TEST_F(ConstructionTest, ConflictsCacheSizesFollowTheCacheSettings) {
  const std::string cache = (dir() / "cache").string();
  struct Case {
    const char* name;
    MemorySetting memory;
    DiskCacheSetting disk;
    std::uint64_t memory_bytes;
    std::uint64_t disk_bytes;
  };
  // Memory capacity follows only the memory setting, so the three automatic cases share one value
  // whatever the disk setting. Disk capacity is zero when the disk cache is disabled and larger
  // when a disk size is given.
  const Case cases[] = {
      {"fixed memory, no disk", MemorySetting::explicit_bytes(1073741824), DiskCacheSetting::disabled(), 53687091, 0},
      {"automatic memory, no disk", MemorySetting::automatic(), DiskCacheSetting::disabled(), 16777216, 0},
      {"automatic disk", MemorySetting::automatic(), DiskCacheSetting::automatic(cache), 16777216, 134217728},
      {"disk of 10 GiB", MemorySetting::automatic(), DiskCacheSetting::enabled(cache, 10737418240), 16777216,
       536870912},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EngineConfig c = config();
    c.cache_memory = k.memory;
    c.disk_cache = k.disk;
    auto engine = make_engine(std::move(c));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->conflicts()->memory_capacity(), k.memory_bytes);
    EXPECT_EQ(engine->conflicts()->disk_capacity(), k.disk_bytes);
    // The conflicts directory under the cache path is checked only for cases that give the
    // conflicts cache disk space.
    if (k.disk_bytes != 0) {
      EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(cache) / "conflicts"));
    }
  }
}

TEST_F(ConstructionTest, PrefetcherOnlyWhenEnabledCappedByTheBlobsCache) {
  EngineConfig off = config();
  off.prefetch.enabled = false;
  // With prefetching off the engine has no prefetcher at all, not an idle one.
  EXPECT_EQ(make_engine(std::move(off))->prefetcher(), nullptr);

  EngineConfig on = config();
  on.prefetch.enabled = true;
  on.disk_cache = DiskCacheSetting::enabled((dir() / "cache").string(), std::uint64_t{1} << 30);
  auto engine = make_engine(std::move(on));
  ASSERT_NE(engine->prefetcher(), nullptr);
  // This guards the next check: without a disk share for blobs, the sum would be only the memory
  // capacity.
  EXPECT_GT(engine->data()->blob_disk_bytes(), 0u);
  // The prefetcher may hold no more bytes than the blob cache can keep in memory and on disk
  // together.
  EXPECT_EQ(engine->prefetcher()->byte_cap(),
            engine->data()->blobs()->memory_capacity() + engine->data()->blob_disk_bytes());
}

TEST_F(ConstructionTest, EnginesWithoutDiskCacheGetTheirOwnDirectories) {
  auto first = make_engine();
  auto second = make_engine();
  ASSERT_TRUE(first && second);
  // Without a disk cache, both directories go under the temporary directory, named with this
  // process id and a counter, so two engines in one process never collide.
  const std::string pid = std::to_string(::getpid());
  const std::regex ephemeral_name("kivofs-ephemeral-" + pid + "-([0-9]+)");
  const std::regex wal_name("kivofs-wal-" + pid + "-([0-9]+)");
  std::vector<std::filesystem::path> made;
  for (auto* engine : {first.get(), second.get()}) {
    const auto ephemeral = ephemeral_dir(*engine);
    const auto wal = wal_dir(*engine);
    EXPECT_EQ(ephemeral.filename(), "heap_chunks");
    std::smatch e, w;
    const std::string ephemeral_parent = ephemeral.parent_path().filename().string();
    const std::string wal_leaf = wal.filename().string();
    ASSERT_TRUE(std::regex_match(ephemeral_parent, e, ephemeral_name)) << ephemeral;
    ASSERT_TRUE(std::regex_match(wal_leaf, w, wal_name)) << wal;
    // The directory kinds draw from one counter, and the write buffer is made right after the
    // ephemeral directory. For example, ephemeral ...-7 pairs with wal ...-8.
    EXPECT_EQ(std::stoull(w[1]), std::stoull(e[1]) + 1) << "the write buffer takes the next counter value";
    // The ephemeral heap keeps its chunks one level deeper, in heap_chunks below its own numbered
    // directory.
    EXPECT_EQ(wal.parent_path(), ephemeral.parent_path().parent_path()) << "both in the temporary directory";
    EXPECT_EQ(mode_of(wal), 0700u);
    EXPECT_EQ(mode_of(ephemeral.parent_path()), 0700u);
    made.push_back(ephemeral.parent_path());
    made.push_back(wal);
  }
  EXPECT_NE(ephemeral_dir(*first), ephemeral_dir(*second));
  EXPECT_NE(wal_dir(*first), wal_dir(*second));

  // Dropping both engines must remove all four directories.
  first.reset();
  second.reset();
  for (const auto& d : made) EXPECT_FALSE(std::filesystem::exists(d)) << d << " is left behind";
}

TEST_F(ConstructionTest, SecondEngineOnOneDiskCachePathNeverTouchesTheFirstOnesDirectories) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  const std::filesystem::path cache = dir() / "cache";
  EngineConfig c = config();
  c.disk_cache = DiskCacheSetting::automatic(cache.string());
  auto first = make_engine(c);
  ASSERT_TRUE(first);
  // With a disk cache, the first engine takes the fixed names wal and ephemeral/heap_chunks under
  // the cache path.
  EXPECT_EQ(wal_dir(*first), cache / "wal");
  EXPECT_EQ(ephemeral_dir(*first), cache / "ephemeral" / "heap_chunks");
  EXPECT_EQ(mode_of(cache / "wal"), 0700u);
  // The first chunk file already exists after construction and is readable and writable by the
  // owner only.
  EXPECT_EQ(mode_of(cache / "wal" / "chunk_0.bin"), 0600u);
  EXPECT_EQ(mode_of(cache / "ephemeral"), 0700u);
  EXPECT_TRUE(sink->events_matching("in use by another heap").empty());

  // The second engine finds both fixed directories in use. It warns once for each, takes private
  // directories beside them, and leaves the first engine's chunk files in place.
  auto second = make_engine(c);
  ASSERT_TRUE(second);
  EXPECT_NE(wal_dir(*second), cache / "wal");
  EXPECT_EQ(wal_dir(*second).parent_path(), cache) << "a private directory beside the first one's";
  EXPECT_NE(ephemeral_dir(*second), ephemeral_dir(*first));
  EXPECT_EQ(ephemeral_dir(*second).parent_path(), cache / "ephemeral");
  EXPECT_EQ(sink->events_matching("in use by another heap").size(), 2u) << "one warning per directory";
  EXPECT_TRUE(std::filesystem::exists(cache / "wal" / "chunk_0.bin")) << "the first engine's files are intact";
  EXPECT_TRUE(std::filesystem::exists(cache / "ephemeral" / "heap_chunks" / "chunk_0.bin"));

  // Once the first engine is gone its fixed directories are free again.
  first.reset();
  // After the first engine is released, its lock on the fixed wal directory is gone, so a new
  // engine takes it again.
  auto third = make_engine(c);
  ASSERT_TRUE(third);
  EXPECT_EQ(wal_dir(*third), cache / "wal");
}

TEST_F(ConstructionTest, WriteBufferIsStoredOnceWithItsSweeperRunning) {
  auto engine = make_engine();
  ASSERT_TRUE(engine);
  const std::shared_ptr<WriteWal> wal = engine->file_wal_ptr();
  ASSERT_NE(wal, nullptr);
  EXPECT_TRUE(wal->has_sweeper());
  EXPECT_EQ(wal->config().sweep_period, std::chrono::milliseconds(100));

  // A second init_file_wal is refused with an internal-bug error that names its call site. The
  // stored buffer stays the same, and the rejected buffer is destroyed along with its heap, which
  // removes that heap's directory.
  auto second = engine->init_file_wal(std::make_shared<WriteWal>(*MmapHeap::create(dir() / "other-wal", 1 << 20),
                                                                 WalConfig{}, nullptr, nullptr));
  ASSERT_FALSE(second);
  // Only the prefix is compared, because the call-site location that follows it varies.
  EXPECT_EQ(to_string(second.error()).rfind("internal kivo bug: file_wal already initialized (at ", 0), 0u);
  EXPECT_EQ(engine->file_wal_ptr(), wal);
  EXPECT_FALSE(std::filesystem::exists(dir() / "other-wal")) << "the refused buffer was dropped with its heap";

  // An engine assembled from empty parts has no write buffer, and file_wal() panics rather than
  // returning null.
  auto bare = KivoLL::assemble({});
  try {
    (void)bare->file_wal();
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message(), "file_wal must be initialized in KivoLL::new");
  }
}

TEST_F(ConstructionTest, FailingStepReturnsItsErrorAndReleasesWhatWasBuilt) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  // A plain file sits where the write buffer's parent directory should be, so creating the wal
  // directory fails with a system error.
  std::ofstream(dir() / "plain-file") << "x";
  EngineConfig c = config();
  c.wal.dir = dir() / "plain-file" / "wal";
  // Calls create directly because make_engine would record the expected error as a test failure.
  auto made = run(KivoLL::create(std::move(c), {}, options()));
  ASSERT_FALSE(made);
  const auto* fault = made.error().get_if<LlError::Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_TRUE(std::holds_alternative<FaultDetail::System>(fault->detail.value)) << to_string(made.error());
  // The data layer, registered earlier in construction, withdraws from the registry when
  // construction fails.
  EXPECT_EQ(registry_.bundle_count(), 0u) << "the data layer withdrew its registration";

  auto spans = sink->spans();
  // Construction runs inside a debug span named "new" that has no fields. Its failure is logged in
  // that span as an "error" event whose one field holds the error's debug text.
  auto span = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "new"; });
  ASSERT_NE(span, spans.end());
  EXPECT_EQ(span->level, tracing::Level::Debug);
  EXPECT_TRUE(span->fields.empty());
  auto events = sink->events();
  auto failure = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.span_id == span->id && e.message == "error"; });
  ASSERT_NE(failure, events.end());
  ASSERT_EQ(failure->fields.size(), 1u);
  EXPECT_EQ(failure->fields[0].first, "error");
  EXPECT_EQ(tracing::to_string(failure->fields[0].second), debug_string(made.error()));
  // The failure happens before any request reaches the service.
  EXPECT_EQ(total_calls(), 0u);
}

}  // namespace
}  // namespace kivo::core::ll::testing
