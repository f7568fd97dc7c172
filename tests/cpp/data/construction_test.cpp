// Building a data layer: the cache split, the registration, the global ignore rules.
#include <fstream>

#include "data_fixture.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::testing {
namespace {

class DataConstructionTest : public DataTest {};

// Asking for 9 bytes of memory gives the trees cache 1 and the blobs cache 8; 104857600 bytes of
// disk give trees 20971520 and blobs 83886080, which add back to the total.
TEST_F(DataConstructionTest, SplitsMemoryAndDiskBetweenTreesAndBlobs) {
  auto o = options();
  o.memory = CacheMemoryConfig::explicit_bytes(9);
  o.disk = DiskCacheConfig::enabled((dir_ / "cache").string(), 104857600);
  auto data = run(KivoData::create(std::move(o))).value();
  EXPECT_EQ(data->trees()->memory_capacity(), 1u);
  EXPECT_EQ(data->blobs()->memory_capacity(), 8u);
  EXPECT_EQ(data->trees()->disk_capacity(), 20971520u);
  EXPECT_EQ(data->blobs()->disk_capacity(), 83886080u);
  EXPECT_EQ(data->blob_disk_bytes(), 83886080u);
  EXPECT_EQ(data->total_disk_bytes(), 104857600u);
  // Creating the data layer registers exactly one bundle in the fixture's private registry.
  EXPECT_EQ(registry_.bundle_count(), 1u);
  data.reset();
  EXPECT_EQ(registry_.bundle_count(), 0u);  // dropping the data layer withdraws its bundle
}

TEST_F(DataConstructionTest, WithoutDiskBothCachesAreMemoryOnly) {
  auto data = run(KivoData::create(options())).value();
  EXPECT_FALSE(data->trees()->has_disk());
  EXPECT_FALSE(data->blobs()->has_disk());
  EXPECT_EQ(data->blob_disk_bytes(), 0u);
  EXPECT_EQ(data->total_disk_bytes(), 0u);
}

// A plain file sitting where the blobs cache directory must go makes creation fail with a system
// error, and no bundle may stay registered afterwards.
TEST_F(DataConstructionTest, FailedBlobsCacheLeavesNoRegistration) {
  auto o = options();
  o.disk = DiskCacheConfig::enabled((dir_ / "cache").string(), 1 << 20);
  std::filesystem::create_directories(dir_ / "cache");
  std::ofstream(dir_ / "cache" / "blobs") << "a file where the blobs directory belongs";
  auto made = run(KivoData::create(std::move(o)));
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(to_string(made.error()).starts_with("system error: ")) << to_string(made.error());
  EXPECT_EQ(registry_.bundle_count(), 0u);
}

TEST_F(DataConstructionTest, GlobalRules) {
  struct Case {
    std::optional<std::string> file;
    bool from_disk;
    std::optional<std::size_t> rule_count;  // none: the built-in rules
  };
  // A missing or non-UTF-8 file falls back to the built-in rules and does not count as read from
  // disk. A file that is read adds one rule to its own lines: 0 lines give 1 rule, and 2 lines
  // give 3.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {std::string("\xff\xfe*.o\n"), false, std::nullopt},  // not UTF-8
      {std::string(""), true, 1},                           // only the rule keeping .kivoignore visible
      {std::string("*.o\n!keep.o\n"), true, 3},
  };
  // The built-in count comes from a layer built with no rules file at all, so each fallback case
  // is compared against it.
  auto builtin = run(KivoData::create(options()));
  const std::size_t builtin_count = (*builtin)->global_ignore_rule_count();
  EXPECT_GT(builtin_count, 1u);
  for (const Case& c : cases) {
    // Clears the previous case's rules file, because ignore_env writes a file only when one is
    // given.
    std::filesystem::remove_all(dir_ / "home");
    auto o = options();
    o.ignore_environment = ignore_env(c.file);
    auto data = run(KivoData::create(std::move(o))).value();
    EXPECT_EQ(data->global_ignore_from_disk(), c.from_disk);
    EXPECT_EQ(data->global_ignore_rule_count(), c.rule_count.value_or(builtin_count));
  }
}

// No organisation was added, so opening a repository fails before anything is sent to the service.
TEST_F(DataConstructionTest, FreshDataLayerKnowsNoOrganisation) {
  auto data = run(KivoData::create(options())).value();
  auto opened = run(data->ensure_repo_state("acme", "web", client::Revision::bookmark("main")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(to_string(opened.error()), to_string(DataError::org_not_found("acme")));
  EXPECT_TRUE(control().log().empty());
}

TEST_F(DataConstructionTest, RegisteringAnOrganisationOpensOneSpan) {
  auto data = run(KivoData::create(options())).value();
  auto client = service();
  auto sink = std::make_shared<platform::tracing::CapturingSink>(platform::tracing::Level::Debug);
  platform::tracing::ScopedSink scoped(sink);
  data->add_org_sync("acme", client, std::nullopt);
  std::size_t opened = 0;
  for (const auto& span : sink->spans()) opened += span.name == "KivoData::add_org_sync";
  EXPECT_EQ(opened, 1u);
  // Every span opened during registration has also been closed.
  EXPECT_EQ(sink->closed_spans().size(), sink->spans().size());
}

}  // namespace
}  // namespace kivo::core::testing
