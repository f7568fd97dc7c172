// The organisation registry: client look-up and the mount filter.
#include "core/kivo_data/org_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/tracing.hpp"

namespace {

using kivo::core::DataError;
using kivo::core::MountSpec;
using kivo::core::RepoNameSet;
using kivo::core::OrgRegistry;

// A client that is never called: building one opens no connection.
std::shared_ptr<kivo::client::ServiceClient> make_client() {
  // The endpoints are only needed to build the client; the tests never send it a request.
  auto built = kivo::client::ServiceClient::create("test-key", "http://127.0.0.1:9", "http://127.0.0.1:9");
  // A failed build records a test failure but does not stop the test, and the caller then gets a
  // null pointer instead of a client.
  EXPECT_TRUE(built.has_value());
  return built ? *built : nullptr;
}

TEST(OrgRegistry, AnUnregisteredOrganisationMountsEverythingButHasNoClient) {
  OrgRegistry registry;
  // With no entry for the organisation, is_repo_mounted answers true for any repository name,
  // including the empty one. client() fails with OrgNotFound carrying the name that was asked for.
  EXPECT_TRUE(registry.is_repo_mounted("ghost", "anything"));
  EXPECT_TRUE(registry.is_repo_mounted("ghost", ""));
  auto client = registry.client("ghost");
  ASSERT_FALSE(client.has_value());
  const auto* missing = client.error().get_if<DataError::OrgNotFound>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->org, "ghost");
}

TEST(OrgRegistry, TheMountSpecDecidesWhichRepositoriesAreShown) {
  OrgRegistry registry;
  // Each registration shows one shape of mount spec. nullopt mounts every repository, an empty set
  // mounts none, a set mounts exactly its names, and a set holding the empty string mounts only
  // the empty name.
  registry.add_org_sync("all", make_client(), std::nullopt);
  registry.add_org_sync("none", make_client(), RepoNameSet{});
  registry.add_org_sync("some", make_client(), RepoNameSet{"docs"});
  registry.add_org_sync("blank", make_client(), RepoNameSet{""});

  EXPECT_TRUE(registry.is_repo_mounted("all", "docs"));
  EXPECT_TRUE(registry.is_repo_mounted("all", ""));
  EXPECT_FALSE(registry.is_repo_mounted("none", "docs"));
  EXPECT_FALSE(registry.is_repo_mounted("none", ""));
  EXPECT_TRUE(registry.is_repo_mounted("some", "docs"));
  // Membership is exact, so a case difference ("Docs") and a longer name ("docs2") both miss.
  EXPECT_FALSE(registry.is_repo_mounted("some", "Docs"));
  EXPECT_FALSE(registry.is_repo_mounted("some", "docs2"));
  EXPECT_FALSE(registry.is_repo_mounted("some", ""));
  EXPECT_TRUE(registry.is_repo_mounted("blank", ""));
  EXPECT_FALSE(registry.is_repo_mounted("blank", "docs"));
  // Organisation names are compared byte for byte too.
  EXPECT_TRUE(registry.is_repo_mounted("Some", "other"));
  // "Some" is not registered, so it gets the unregistered rule: everything is mounted, but there
  // is no client.
  EXPECT_FALSE(registry.client("Some").has_value());
  EXPECT_TRUE(registry.client("some").has_value());
}

TEST(OrgRegistry, RegisteringTwiceKeepsTheFirstClientAndTheSecondSpec) {
  namespace tracing = kivo::platform::tracing;
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  OrgRegistry registry;
  auto first = make_client();
  auto second = make_client();
  registry.add_org_sync("acme", first, RepoNameSet{"a"});
  // Registering "acme" again replaces its mount spec but keeps its client, so client() still
  // returns the first pointer.
  registry.add_org_sync("acme", second, RepoNameSet{"b"});
  EXPECT_EQ(*registry.client("acme"), first);
  EXPECT_FALSE(registry.is_repo_mounted("acme", "a"));
  EXPECT_TRUE(registry.is_repo_mounted("acme", "b"));
  // Registering once more with nullopt widens the filter back to every repository.
  registry.add_org_sync("acme", second, std::nullopt);
  EXPECT_TRUE(registry.is_repo_mounted("acme", "a"));

  auto spans = sink->spans();
  // Each of the three add_org_sync calls opens one debug span and closes it; the span carries one
  // field, the organisation name.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "KivoData::add_org_sync");
  EXPECT_EQ(spans[0].target, "kivo_core::kivo_data");
  EXPECT_EQ(spans[0].level, tracing::Level::Debug);
  ASSERT_EQ(spans[0].fields.size(), 1u);
  EXPECT_EQ(spans[0].fields[0].first, "name");
  EXPECT_EQ(tracing::to_string(spans[0].fields[0].second), "acme");
  EXPECT_EQ(sink->closed_spans().size(), 3u);
}

}  // namespace
