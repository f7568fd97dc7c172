// Organisation repository lists: paging, the 300-second cache, failures.
#include "data_fixture.hpp"

namespace kivo::core::testing {
namespace {

using namespace std::chrono_literals;

// The fixture adds nothing of its own. Each test uses DataTest's make_data, run, control, server
// and advance, and control() counts the requests per route.
class DataRepoListsTest : public DataTest {};

TEST_F(DataRepoListsTest, ListedPageByPageCachedAndExpiredAt300Seconds) {
  auto data = make_data();
  auto listed = run(data->ls_repos("acme"));
  ASSERT_TRUE(listed.has_value());
  // Three repositories arrive in two list_repos requests of two entries each, so the count below
  // is 2. The list keeps the order the service returns.
  EXPECT_EQ(*listed, (RepoList{{"web", "main"}, {"api", "main"}, {"Web2", "trunk"}}));
  EXPECT_EQ(control().count("list_repos"), 2u);  // pages of 2

  // A repository created now is not seen until the cached list expires.
  devserver::RepoRecord added;
  added.id = "repo-new";
  added.org = "acme";
  added.name = "new";
  added.default_bookmark = "main";
  // The repository goes straight into the dev server's store and bypasses the data layer, so only
  // a fresh listing can reveal it.
  ASSERT_TRUE(static_cast<bool>(server().store().add_repo(added)));

  EXPECT_EQ(run(data->get_repo("acme", "Web2")).value(), (RepoRef{"Web2", "trunk"}));
  // Name lookup is case-sensitive: "web2" does not match the cached "Web2".
  EXPECT_TRUE(run(data->get_repo("acme", "web2")).error().get_if<DataError::RepoNotFound>());
  // At 299 s the cached list still answers both calls, and no list_repos request is made.
  advance(299s);
  EXPECT_TRUE(run(data->get_repo("acme", "new")).error().get_if<DataError::RepoNotFound>());
  EXPECT_EQ(run(data->ls_repos("acme"))->size(), 3u);
  EXPECT_EQ(control().count("list_repos"), 2u);

  advance(1s);  // age 300 s: expired
  // The lookup refetches all four repositories, two pages of two, which takes the count from 2 to
  // 4.
  EXPECT_EQ(run(data->get_repo("acme", "new")).value(), (RepoRef{"new", "main"}));
  EXPECT_EQ(control().count("list_repos"), 4u);
}

// An empty list is cached like any other, so one request serves both the listing and the failed
// lookup.
TEST_F(DataRepoListsTest, EmptyOrganisationIsCachedToo) {
  auto data = make_data();
  EXPECT_TRUE(run(data->ls_repos("empty")).value().empty());
  auto missing = run(data->get_repo("empty", "web"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_string(missing.error()), to_string(DataError::repo_not_found("empty", "web")));
  EXPECT_EQ(control().count("list_repos"), 1u);
}

TEST_F(DataRepoListsTest, UnknownOrganisations) {
  auto data = make_data();
  auto unregistered = run(data->ls_repos("nobody"));
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_TRUE(unregistered.error().get_if<DataError::OrgNotFound>());
  // The unregistered organisation is refused before any request is sent.
  EXPECT_EQ(control().count("list_repos"), 0u);

  auto unknown = run(data->get_repo("ghost", "web"));  // registered here, unknown to the service
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().get_if<DataError::OrgNotFound>());

  // With skip = 1 the first page succeeds and the second returns 404. A 404 partway through a
  // listing still maps to OrgNotFound.
  control().add_http_fault({.route = "list_repos", .skip = 1, .status = 404});
  auto late_404 = run(data->ls_repos("acme"));
  ASSERT_FALSE(late_404.has_value());
  EXPECT_TRUE(late_404.error().get_if<DataError::OrgNotFound>());
}

TEST_F(DataRepoListsTest, FailedSecondPageCachesNothing) {
  auto data = make_data();
  // The first page succeeds and the second fails with 503. The error message starts with the route
  // and the organisation.
  control().add_http_fault({.route = "list_repos", .times = -1, .skip = 1, .status = 503});
  auto failed = run(data->ls_repos("acme"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(to_string(failed.error()).starts_with("list_repos on acme: ")) << to_string(failed.error());

  // After reset no partial page is left in the cache, so the listing starts again and makes two
  // requests.
  control().reset();
  EXPECT_EQ(run(data->ls_repos("acme"))->size(), 3u);
  EXPECT_EQ(control().count("list_repos"), 2u);  // from the first page again
}

TEST_F(DataRepoListsTest, HasMoreWithoutCursorEndsTheListing) {
  auto data = make_data();
  const std::string body =
      R"({"repos":[{"id":"r1","org":"acme","name":"only","default_bookmark":"main","head_change_id":"",)"
      R"("created_at":"2024-01-01T00:00:00Z","tags":{}}],"next_cursor":null,"has_more":true})";
  // The body replaces the response. has_more is true but the cursor is null, so listing stops
  // after one request.
  control().add_http_fault({.route = "list_repos", .body = body});
  auto listed = run(data->ls_repos("acme"));
  ASSERT_TRUE(listed.has_value()) << to_string(listed.error());
  EXPECT_EQ(*listed, (RepoList{{"only", "main"}}));
  EXPECT_EQ(control().count("list_repos"), 1u);
}

TEST_F(DataRepoListsTest, FirstOfTwoEqualNamesWins) {
  auto data = make_data();
  const std::string body =
      R"({"repos":[{"id":"r1","org":"acme","name":"dup","default_bookmark":"one","head_change_id":"",)"
      R"("created_at":"2024-01-01T00:00:00Z","tags":{}},{"id":"r2","org":"acme","name":"dup","default_bookmark":"two",)"
      R"("head_change_id":"","created_at":"2024-01-01T00:00:00Z","tags":{}}],"next_cursor":"c2","has_more":false})";
  control().add_http_fault({.route = "list_repos", .body = body});
  // Both entries are named "dup", and the first one's bookmark "one" is kept.
  EXPECT_EQ(run(data->get_repo("acme", "dup")).value(), (RepoRef{"dup", "one"}));
  EXPECT_EQ(control().count("list_repos"), 1u);  // a cursor without has_more ends the listing too
}

}  // namespace
}  // namespace kivo::core::testing
