// The engine configuration's defaults, replacing its organisations, and where the write buffer
// keeps its chunk files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/kivo_ll/engine_config.hpp"

namespace kivo::core::ll {
namespace {

TEST(EngineConfigDefaults, AreTheDocumentedValues) {
  const EngineConfig c = EngineConfig::defaults();
  // No depth limit is set for prefetching by default.
  EXPECT_FALSE(c.prefetch.max_depth);
  EXPECT_EQ(c.prefetch.concurrency, 8u);
  EXPECT_EQ(c.prefetch.fill_threshold, 0.8);
  EXPECT_TRUE(c.prefetch.enabled);
  EXPECT_TRUE(c.cache_memory.is_auto());
  EXPECT_EQ(c.disk_cache.kind, DiskCacheSetting::Kind::Disabled);
  EXPECT_TRUE(c.orgs.empty());
  // The default write-buffer directory is kivofs-wal directly under the system temporary
  // directory.
  EXPECT_EQ(c.wal.dir, std::filesystem::temp_directory_path() / "kivofs-wal");
  EXPECT_EQ(c.wal.idle_flush_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.max_dirty_age, std::chrono::seconds(10));
  EXPECT_EQ(c.wal.sweep_period, std::chrono::milliseconds(100));
  EXPECT_EQ(c.wal.chunk_size, 67108864u);
  // uid and gid default to the running process's real ids.
  EXPECT_EQ(c.uid, ::getuid());
  EXPECT_EQ(c.gid, ::getgid());
  EXPECT_EQ(c.access_mode, client::AccessMode::kReadWrite);
  EXPECT_FALSE(c.api_base_url.empty());
  EXPECT_FALSE(c.vcs_url.empty());
}

TEST(EngineConfigOrgs, WithOrgsReplacesTheWholeList) {
  EngineConfig c = EngineConfig::defaults();
  // This entry exists only to show that with_orgs discards what was there before.
  c.orgs.push_back(OrgConfig{"old", {}, client::SecretText("k1"), std::nullopt});
  std::vector<OrgConfig> orgs;
  // "a" lists "web" twice, once with no revision and once at bookmark "dev"; with_orgs keeps both
  // entries.
  orgs.push_back(OrgConfig{"a", {{"web", std::nullopt}, {"web", client::Revision::bookmark("dev")}},
                           client::SecretText("k2"), RepoNameSet{"web"}});
  orgs.push_back(OrgConfig{"b", {}, client::SecretText("k3"), std::nullopt});
  c = std::move(c).with_orgs(std::move(orgs));
  ASSERT_EQ(c.orgs.size(), 2u);
  EXPECT_EQ(c.orgs[0].name, "a");
  EXPECT_EQ(c.orgs[0].repos.size(), 2u) << "duplicates are kept";
  EXPECT_EQ(c.orgs[0].api_key.expose(), "k2");
  EXPECT_EQ(c.orgs[1].name, "b");
}

TEST(WalDirectory, DefaultGivesWayToTheDiskCache) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  struct Case {
    const char* name;
    std::filesystem::path dir;
    DiskCacheSetting disk;
    std::filesystem::path expected;
  };
  // The wal moves to the disk cache's wal directory only when the configured path equals the
  // default, with or without a trailing slash. A spelling through "." and "..", a path elsewhere,
  // or a longer name keeps the configured path. A disabled disk cache keeps the default.
  const Case cases[] = {
      {"default, no disk cache", default_wal_dir(), DiskCacheSetting::disabled(), default_wal_dir()},
      {"default, automatic disk", default_wal_dir(), DiskCacheSetting::automatic("/var/cache/k"), "/var/cache/k/wal"},
      {"default, sized disk", default_wal_dir(), DiskCacheSetting::enabled("/var/cache/k", 1 << 30), "/var/cache/k/wal"},
      {"default written otherwise", tmp / "." / ".." / tmp.filename() / "kivofs-wal/", DiskCacheSetting::automatic("/c"),
       tmp / "." / ".." / tmp.filename() / "kivofs-wal/"},
      {"default with a trailing slash", tmp / "kivofs-wal/", DiskCacheSetting::automatic("/c"), "/c/wal"},
      {"configured elsewhere", "/srv/wal", DiskCacheSetting::automatic("/c"), "/srv/wal"},
      {"a name that only starts like it", tmp / "kivofs-wal2", DiskCacheSetting::automatic("/c"), tmp / "kivofs-wal2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WalConfig wal;
    wal.dir = k.dir;
    EXPECT_EQ(resolve_wal_dir(wal, k.disk), k.expected);
  }
}

}  // namespace
}  // namespace kivo::core::ll
