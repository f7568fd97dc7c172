// The repository calls against the local service (kivo-devserver's REST side, in process): paging,
// retries of transient statuses, final statuses, error bodies and content types.
#include <gtest/gtest.h>

#include "client/repo.hpp"
#include "client/repos.hpp"
#include "client/rest/repo_api.hpp"
#include "client/service_client.hpp"
#include "platform/rt/runtime.hpp"
#include "rest/rest_helpers.hpp"
#include "test_harness.hpp"

namespace rest = kivo::client::rest;
namespace rt = kivo::platform::rt;
namespace devserver = kivo::devserver;
using kivo::client::RepoClient;
using kivo::client::ReposClient;
using kivo::client::RepoStream;
using kivo::client::RetryConfig;
using kivo::client::ServiceClient;
using kivo::client::to_string;
using kivo::test::fast_retry;
using kivo::test::read_to_end;

namespace {

// One devserver harness serves the whole suite: it is created once, deleted at the end, and reset
// before every test so that the faults and request logs of one test do not reach the next.
class RestDevserver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new devserver::Harness(); }  // pages of 2 repositories
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(true); }

  devserver::Controller& control() { return server_->control(); }

  // The organisation's configuration exactly as the service client makes it.
  rest::ApiConfiguration config(std::string key = devserver::kTestApiKey) {
    // The key defaults to the harness's test key; a test passes another key to get a configuration
    // the service refuses.
    auto made = ServiceClient::create(std::move(key), server_->rest_base_url(), server_->grpc_url());
    EXPECT_TRUE(made.has_value());
    return (*made)->config();
  }

  kivo::platform::Expected<rest::CreateRepo201Response, kivo::client::RestError> get(const std::string& org,
                                                                                      const std::string& repo) {
    return rt::block_on(RepoClient(config(), fast_retry(), org, repo).get());
  }

  std::vector<RepoStream::Item> list(const std::string& org) {
    ReposClient client(config(), fast_retry(), org);
    return rt::block_on(read_to_end(client.list()));
  }

  // The request targets the server logged for a route, in order of arrival; tests count them to
  // check how many attempts were made.
  std::vector<std::string> targets(const std::string& route) {
    std::vector<std::string> out;
    for (const auto& e : control().log(route)) out.push_back(e.request_bytes);
    return out;
  }

  // inline lets the static pointer be defined in the class, with no definition outside it.
  static inline devserver::Harness* server_ = nullptr;
};

}  // namespace

TEST_F(RestDevserver, GetReadsTheRepositoryRecord) {
  auto repo = get("acme", "my repo");
  ASSERT_TRUE(repo) << to_string(repo.error());
  EXPECT_EQ(repo->name, "my repo");
  EXPECT_EQ(repo->org, "acme");
  auto web = get("acme", "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->id, "repo-web");
  EXPECT_EQ(web->default_bookmark, "main");
  EXPECT_EQ(web->tags.at("tier"), "gold");
  // The space in "my repo" goes out as '+', the form encoding of path segments.
  EXPECT_EQ(targets("get_repo").front(), "/v1/acme/my+repo");
}

TEST_F(RestDevserver, ListingPagesThroughEveryRepository) {
  auto items = list("acme");
  std::vector<std::string> names;
  for (const auto& item : items) {
    ASSERT_TRUE(item) << to_string(item.error());
    names.push_back(item->name);
  }
  // Three repositories in pages of two: two requests, the second carrying the cursor the first
  // page returned.
  EXPECT_EQ(names.size(), 3u);
  auto sent = targets("list_repos");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "/v1/acme/repos");
  EXPECT_EQ(sent[1].rfind("/v1/acme/repos?cursor=", 0), 0u);
}

TEST_F(RestDevserver, ListingEndsAtAPageWithMoreButNoCursor) {
  devserver::HttpFault page;
  page.route = "list_repos";
  // has_more is true but next_cursor is null; the listing ends after this page and sends no second
  // request.
  page.body = R"({"next_cursor":null,"has_more":true,"repos":[{"id":"x","org":"acme","name":"only",)"
              R"("default_bookmark":"main","head_change_id":"h","created_at":"t","tags":{}}]})";
  control().add_http_fault(page);
  auto items = list("acme");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->name, "only");
  EXPECT_EQ(targets("list_repos").size(), 1u);
}

TEST_F(RestDevserver, TransientStatusesAreRetried) {
  // Each status is faulted twice, so the third attempt succeeds: three requests per status.
  // Resetting between statuses clears the previous fault and log.
  for (int status : {429, 502, 503, 504}) {
    server_->reset(false);
    devserver::HttpFault fault;
    fault.route = "get_repo";
    fault.status = status;
    fault.times = 2;
    control().add_http_fault(fault);
    auto repo = get("acme", "web");
    ASSERT_TRUE(repo) << status << ": " << to_string(repo.error());
    EXPECT_EQ(targets("get_repo").size(), 3u) << status;
  }
}

TEST_F(RestDevserver, TransientFailureOfTheSecondPageRetriesOnlyThatPage) {
  devserver::HttpFault fault;
  fault.route = "list_repos";
  // skip = 1 lets the first page through and fails the second once; the retry repeats the second
  // target exactly, so sent[1] equals sent[2].
  fault.skip = 1;
  fault.status = 503;
  control().add_http_fault(fault);
  auto items = list("acme");
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) EXPECT_TRUE(item);
  auto sent = targets("list_repos");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], sent[2]);
}

TEST_F(RestDevserver, FinalStatusesAndErrorBodies) {
  devserver::HttpFault boom;
  boom.route = "get_repo";
  // 500 is not retried: one request, and an error text of "http 500: " followed by the body.
  boom.status = 500;
  control().add_http_fault(boom);
  auto failed = get("acme", "web");
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()).rfind("http 500: {", 0), 0u) << to_string(failed.error());
  EXPECT_EQ(targets("get_repo").size(), 1u);

  // A missing repository: 404 with the service's JSON error body, and the entity parsed from it.
  auto cfg = config();
  // Calling the generated API function directly keeps the raw response in the error; its entity
  // variant is Status400 even for a 404.
  auto missing = rt::block_on(rest::get_repo(cfg, "acme", "nope"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().response(), nullptr);
  EXPECT_EQ(missing.error().response()->status, 404);
  ASSERT_TRUE(missing.error().response()->entity);
  EXPECT_EQ(missing.error().response()->entity->variant, rest::ErrorEntity::Variant::Status400);
  auto as_rest = get("acme", "nope");
  ASSERT_FALSE(as_rest);
  // Through RepoClient the same 404 becomes a RestClientError that carries the status.
  ASSERT_TRUE(std::holds_alternative<kivo::client::RestClientError>(as_rest.error().detail));
  EXPECT_EQ(std::get<kivo::client::RestClientError>(as_rest.error().detail).status, 404);

  // The same status with a body that is not JSON: no entity.
  devserver::HttpFault html;
  html.route = "get_repo";
  html.status = 404;
  html.body = "<h1>gone</h1>";
  html.content_type = "text/html";
  control().add_http_fault(html);
  auto gone = rt::block_on(rest::get_repo(cfg, "acme", "web"));
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().response(), nullptr);
  EXPECT_EQ(gone.error().response()->content, "<h1>gone</h1>");
  EXPECT_FALSE(gone.error().response()->entity);

  // A key the service does not know.
  auto denied = rt::block_on(RepoClient(config("wrong-key"), fast_retry(), "acme", "web").get());
  ASSERT_FALSE(denied);
  EXPECT_EQ(to_string(denied.error()).rfind("http 401: ", 0), 0u) << to_string(denied.error());
}

// A success status with a text/plain body cannot become a repository record; the call fails with a
// conversion error after one request.
TEST_F(RestDevserver, ASuccessUnderTextPlainIsAJsonError) {
  devserver::HttpFault plain;
  plain.route = "get_repo";
  plain.content_type = "text/plain";
  control().add_http_fault(plain);
  auto repo = get("acme", "web");
  ASSERT_FALSE(repo);
  EXPECT_EQ(to_string(repo.error()),
            "Received `text/plain` content type response that cannot be converted to `models::CreateRepo201Response`");
  EXPECT_EQ(targets("get_repo").size(), 1u);
}

// times = -1 faults every request, so retries go on until the two-second backoff budget runs out,
// and the error shows the last 429 body.
TEST_F(RestDevserver, ATransientStatusOnEveryAttemptEndsWhenTheBackoffGivesUp) {
  devserver::HttpFault busy;
  busy.route = "get_repo";
  busy.status = 429;
  busy.times = -1;  // every request
  busy.body = "slow down";
  busy.content_type = "text/plain";
  control().add_http_fault(busy);
  auto retry = fast_retry();
  retry.max_elapsed_time = std::chrono::seconds(2);  // a retry comes however slow the machine
  auto repo = rt::block_on(RepoClient(config(), retry, "acme", "web").get());
  ASSERT_FALSE(repo);
  EXPECT_EQ(to_string(repo.error()), "http 429: slow down");
  EXPECT_TRUE(std::holds_alternative<kivo::client::RestClientError>(repo.error().detail));
  EXPECT_GT(targets("get_repo").size(), 1u);
}

// The body is 30 characters, so column 30 is its closing brace, where the missing `name` is found;
// a JSON error is final and gets no retry.
TEST_F(RestDevserver, ABodyMissingAFieldEndsAtOnce) {
  devserver::HttpFault partial;
  partial.route = "get_repo";
  partial.body = R"({"id":"repo-web","org":"acme"})";
  control().add_http_fault(partial);
  auto repo = get("acme", "web");
  ASSERT_FALSE(repo);
  EXPECT_EQ(to_string(repo.error()), "missing field `name` at line 1 column 30");
  EXPECT_EQ(targets("get_repo").size(), 1u);
}
