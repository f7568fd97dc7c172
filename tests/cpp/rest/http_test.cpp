// The REST client against a scripted local HTTP server: headers on the wire, status and
// content-type handling, retries, paging and the cases where the client must stop.
#include <gtest/gtest.h>

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "client/repo.hpp"
#include "client/repos.hpp"
#include "client/rest/repo_api.hpp"
#include "platform/tracing.hpp"
#include "client/rest/traceparent.hpp"
#include "local_rest_server.hpp"
#include "loopback_listener.hpp"
#include "platform/rt/runtime.hpp"
#include "rest/rest_helpers.hpp"

namespace rest = kivo::client::rest;
namespace rt = kivo::platform::rt;
namespace tracing = kivo::platform::tracing;
using kivo::client::RepoClient;
using kivo::client::ReposClient;
using kivo::client::RestError;
using kivo::client::RetryConfig;
using kivo::client::to_string;
using kivo::test::LocalRestServer;
using kivo::test::SeenRequest;
using kivo::test::fast_retry;
using kivo::test::read_to_end;

namespace {

// Builds a repository record in the JSON shape the client accepts as a success body. The name
// fills both "name" and the id suffix, so repo_json("a") gives an id of "id-a". The name is pasted
// in unescaped, so callers pass plain names without quotes or backslashes.
std::string repo_json(const std::string& name) {
  return R"({"id":"id-)" + name + R"(","org":"acme","name":")" + name +
         R"(","default_bookmark":"main","head_change_id":"h","created_at":"t","tags":{}})";
}

// next_cursor is spliced in as raw JSON text, so callers pass either a quoted string such as
// R"("p3")" or the bare word null. Records are joined with commas, and an empty vector gives
// "repos":[].
std::string page_json(std::vector<std::string> names, const std::string& next_cursor, bool has_more) {
  std::string repos;
  for (const auto& n : names) repos += (repos.empty() ? "" : ",") + repo_json(n);
  return R"({"next_cursor":)" + next_cursor + R"(,"has_more":)" + (has_more ? "true" : "false") +
         R"(,"repos":[)" + repos + "]}";
}

// Captures the client's events while a test runs.
class EventLog {
 public:
  // scope_ is built from sink_, and members are initialised in declaration order, so sink_ must
  // stay declared first. A test makes its EventLog before the call whose events it inspects.
  EventLog() : sink_(std::make_shared<tracing::CapturingSink>()), scope_(sink_) {}
  // Keeps only the events whose message matches exactly, in capture order. The result is empty
  // when nothing matched, and tests check that with empty() or size().
  std::vector<tracing::EventRecord> named(const std::string& message) const {
    std::vector<tracing::EventRecord> out;
    for (const auto& e : sink_->events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::vector<tracing::EventRecord> all() const { return sink_->events(); }
  std::vector<tracing::SpanRecord> spans() const { return sink_->spans(); }

 private:
  std::shared_ptr<tracing::CapturingSink> sink_;
  tracing::ScopedSink scope_;
};

// Returns the first field with this key as text, or nullopt when the event lacks it. EXPECT_FALSE
// on the result asserts that a field was not logged at all.
std::optional<std::string> field(const tracing::EventRecord& e, std::string_view name) {
  for (const auto& [k, v] : e.fields)
    if (k == name) return tracing::to_string(v);
  return std::nullopt;
}

// Points the client at the scripted server's /v1 base with a fixed user agent and bearer token,
// which the tests then look for on the wire. The HTTP client carries the TraceparentMiddleware, so
// the traceparent tests go through it.
rest::ApiConfiguration config_for(const LocalRestServer& server) {
  rest::ApiConfiguration config;
  config.base_path = server.base_path();
  config.user_agent = "kivo-test/0.0.0";
  config.bearer_access_token = kivo::platform::SecretString("key-123");
  config.client = rest::HttpClient::make({std::make_shared<rest::TraceparentMiddleware>()});
  return config;
}

// Blocks on the runtime until the stream ends and returns every item in order, error items
// included.
std::vector<kivo::client::RepoStream::Item> drain(kivo::client::RepoStream stream) {
  return rt::block_on(read_to_end(std::move(stream)));
}

}  // namespace

// Org and repo names with spaces must travel as '+' in the path: "my org" becomes "my+org". The
// token may appear in the authorization header but nowhere in the logged request event.
TEST(RestHttp, GetSendsTheHeadersAndReadsTheRecord) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.set_content(repo_json("web site"), "application/json; charset=utf-8");
  });
  EventLog log;
  auto config = config_for(server);
  auto repo = rt::block_on(RepoClient(config, fast_retry(), "my org", "web site").get());
  ASSERT_TRUE(repo) << to_string(repo.error());
  EXPECT_EQ(repo->name, "web site");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // target is the request target exactly as sent, so the encoding is visible here; path would show
  // the decoded form.
  EXPECT_EQ(seen[0].target, "/v1/my+org/web+site");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer key-123");
  EXPECT_EQ(seen[0].header("user-agent"), "kivo-test/0.0.0");
  EXPECT_FALSE(seen[0].has_header("traceparent"));  // no trace context installed
  auto outgoing = log.named("outgoing request");
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(field(outgoing[0], "url"), server.base_path() + "/my+org/web+site");
  // Every field of the outgoing-request event is turned to text and searched for the token.
  for (const auto& [k, v] : outgoing[0].fields) EXPECT_EQ(tracing::to_string(v).find("key-123"), std::string::npos);
}

TEST(RestHttp, TraceparentIsAddedOnlyWithATraceContext) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.set_content(repo_json("web"), "application/json");
  });
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // The propagator is process-wide state. It is cleared on the next line, before any ASSERT can
  // return early, so later tests never inherit it.
  rest::set_trace_propagator([tp] { return std::optional<std::string>(tp); });
  auto config = config_for(server);
  auto ok = rt::block_on(rest::get_repo(config, "acme", "web"));
  rest::set_trace_propagator({});
  ASSERT_TRUE(ok);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].header("traceparent"), tp);
}

TEST(RestHttp, TransientStatusesAreRetriedToSuccess) {
  // Each status gets a fresh server and event log. The handler's index counts requests, so indices
  // 0 and 1 answer with the status and index 2 succeeds: that gives 3 requests and 2 retry events.
  for (int status : {429, 502, 503, 504}) {
    LocalRestServer server([status](const SeenRequest&, std::size_t i, httplib::Response& res) {
      if (i < 2) {
        res.status = status;
        res.set_content("busy", "text/plain");
      } else {
        res.set_content(repo_json("web"), "application/json");
      }
    });
    EventLog log;
    auto repo = rt::block_on(RepoClient(config_for(server), fast_retry(), "acme", "web").get());
    ASSERT_TRUE(repo) << status << ": " << to_string(repo.error());
    EXPECT_EQ(server.seen().size(), 3u) << status;
    auto retries = log.named("retrying REST call after transient error");
    ASSERT_EQ(retries.size(), 2u) << status;
    EXPECT_EQ(retries[0].level, tracing::Level::Warn);
    EXPECT_EQ(retries[0].target, "kivo_sdk::client::retry");
    // The logged error text must name the status, for example "status: 503". retry_after only has
    // to be present.
    EXPECT_NE(field(retries[0], "error")->find("status: " + std::to_string(status)), std::string::npos);
    EXPECT_TRUE(field(retries[0], "retry_after"));
  }
}

// Only the 5xx rows expect a RestServerError. The 4xx rows carry the same "http N: body" text but
// a different error detail. None of these statuses may be retried.
TEST(RestHttp, FinalStatusesEndAtOnce) {
  struct Case {
    int status;
    std::string body, content_type, text;
    bool server_error;
  } cases[] = {
      {500, "boom", "text/plain", "http 500: boom", true},
      {501, "", "text/plain", "http 501: ", true},
      {404, R"({"error":{"code":"not_found","message":"no such repo"}})", "application/json",
       R"(http 404: {"error":{"code":"not_found","message":"no such repo"}})", false},
      {404, "<h1>gone</h1>", "text/html", "http 404: <h1>gone</h1>", false},
      {401, "", "", "http 401: ", false},
  };
  for (const auto& c : cases) {
    LocalRestServer server([&c](const SeenRequest&, std::size_t, httplib::Response& res) {
      res.status = c.status;
      // With no content type, nothing is set at all, so the 401 row sends neither a body nor a
      // Content-Type header and its text ends after "http 401: ".
      if (!c.content_type.empty()) res.set_content(c.body, c.content_type.c_str());
    });
    EventLog log;
    auto repo = rt::block_on(RepoClient(config_for(server), fast_retry(), "acme", "web").get());
    ASSERT_FALSE(repo);
    EXPECT_EQ(to_string(repo.error()), c.text);
    EXPECT_EQ(std::holds_alternative<kivo::client::RestServerError>(repo.error().detail), c.server_error);
    EXPECT_EQ(server.seen().size(), 1u) << c.status;
    EXPECT_TRUE(log.named("retrying REST call after transient error").empty());
    // The failure is recorded once, in the call's span, with the error's debug form alone.
    auto spans = log.spans();
    // The failing call's span is found by its name. The events recorded under its id are then
    // counted: there must be exactly one, holding a single "error" field.
    auto get = std::find_if(spans.begin(), spans.end(), [](const auto& sp) { return sp.name == "get"; });
    ASSERT_NE(get, spans.end());
    EXPECT_EQ(get->target, "kivo_sdk::client::repo");
    std::vector<tracing::EventRecord> in_span;
    for (const auto& e : log.all())
      if (e.span_id == get->id) in_span.push_back(e);
    ASSERT_EQ(in_span.size(), 1u);
    ASSERT_EQ(in_span[0].fields.size(), 1u);
    EXPECT_NE(field(in_span[0], "error")->find(std::to_string(c.status)), std::string::npos);
  }
}

// The error entity is parsed from the body whatever the content type says. The /json repo sends
// valid JSON labelled text/plain and gets an entity. The /plain repo sends invalid JSON labelled
// application/json and keeps only the raw content.
TEST(RestHttp, ErrorAnswersKeepTheBodyAndTheParsedEntity) {
  LocalRestServer server([](const SeenRequest& req, std::size_t, httplib::Response& res) {
    res.status = 404;
    // req.path is the decoded path, so the repo names "json" and "plain" choose the branch.
    if (req.path.ends_with("/json"))
      res.set_content(R"({"error":{"code":"not_found","message":"nope"}})", "text/plain");
    else
      res.set_content("not json", "application/json");
  });
  auto config = config_for(server);
  auto json = rt::block_on(rest::get_repo(config, "acme", "json"));
  ASSERT_FALSE(json);
  const auto* rc = json.error().response();
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->status, 404);
  ASSERT_TRUE(rc->entity);
  // The variant follows the body's shape, not the HTTP status: a 404 answer still yields the
  // Status400 variant.
  EXPECT_EQ(rc->entity->variant, rest::ErrorEntity::Variant::Status400);
  EXPECT_EQ(rc->entity->body->error.message, "nope");

  auto plain = rt::block_on(rest::get_repo(config, "acme", "plain"));
  ASSERT_FALSE(plain);
  ASSERT_NE(plain.error().response(), nullptr);
  EXPECT_EQ(plain.error().response()->content, "not json");
  EXPECT_FALSE(plain.error().response()->entity);
}

// Only an exact "application/json" is accepted for success bodies. Parameters are dropped from the
// message ("text/plain; charset=utf-8" is reported as `text/plain`), and "APPLICATION/JSON" is
// rejected, so the match is case-sensitive. Once the type is accepted, parse errors such as an
// empty body come through as JsonError.
TEST(RestHttp, SuccessBodiesNeedAJsonContentType) {
  struct Case {
    std::string content_type;  // empty: no header
    std::string body;
    std::string text;
  } cases[] = {
      {"text/plain; charset=utf-8", repo_json("web"),
       "Received `text/plain` content type response that cannot be converted to `models::CreateRepo201Response`"},
      {"APPLICATION/JSON", repo_json("web"),
       "Received `APPLICATION/JSON` content type response that cannot be converted to "
       "`models::CreateRepo201Response`"},
      {"application/json", R"({"id":"x"})", "missing field `org` at line 1 column 10"},
      {"application/json", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    LocalRestServer server([&c](const SeenRequest&, std::size_t, httplib::Response& res) {
      // The body and header are set separately rather than through set_content, so a row with an
      // empty type would send no Content-Type header.
      res.body = c.body;
      if (!c.content_type.empty()) res.set_header("Content-Type", c.content_type);
    });
    auto repo = rt::block_on(RepoClient(config_for(server), fast_retry(), "acme", "web").get());
    ASSERT_FALSE(repo);
    EXPECT_TRUE(std::holds_alternative<kivo::client::JsonError>(repo.error().detail));
    EXPECT_EQ(to_string(repo.error()), c.text);
    EXPECT_EQ(server.seen().size(), 1u);
  }
}

// The 302 is treated as the final answer. Its text/plain body then fails the content-type check,
// and the Location target is never requested.
TEST(RestHttp, RedirectsAreNotFollowed) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/v1/elsewhere/repo");
    res.set_content("moved", "text/plain");
  });
  auto repo = rt::block_on(RepoClient(config_for(server), fast_retry(), "acme", "web").get());
  ASSERT_FALSE(repo);
  EXPECT_EQ(to_string(repo.error()),
            "Received `text/plain` content type response that cannot be converted to `models::CreateRepo201Response`");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, "/v1/acme/web");
}

// ".." is percent-encoded as %2E%2E, so the path cannot climb out of /v1/<org>. The server sees
// the literal names and answers 404.
TEST(RestHttp, DotSegmentNamesStayInsideTheOrganisation) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.status = 404;
  });
  auto repo = rt::block_on(RepoClient(config_for(server), fast_retry(), "..", "..").get());
  ASSERT_FALSE(repo);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, "/v1/%2E%2E/%2E%2E");
}

// A CR LF inside the token would otherwise add a header line. Building the request fails with
// "builder error" before any connection, so the server records nothing.
TEST(RestHttp, ControlCharactersInTheKeyFailBeforeAnythingIsSent) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.set_content(repo_json("web"), "application/json");
  });
  auto config = config_for(server);
  config.bearer_access_token = kivo::platform::SecretString("key\r\nx-injected: yes");
  auto repo = rt::block_on(RepoClient(config, fast_retry(), "acme", "web").get());
  ASSERT_FALSE(repo);
  EXPECT_EQ(to_string(repo.error()), "builder error");
  EXPECT_TRUE(server.seen().empty());
}

TEST(RestHttp, SendFailuresAreRetriedUntilTheBackoffGivesUp) {
  rest::ApiConfiguration config;
  // A loopback port with no server behind it, so every send fails and the retry policy decides
  // when to stop.
  config.base_path = "http://127.0.0.1:" + std::to_string(kivo::test::unused_loopback_port()) + "/v1";
  auto retry = fast_retry();
  retry.max_elapsed_time = std::chrono::seconds(2);  // a retry comes however slow the machine
  EventLog log;
  auto repo = rt::block_on(RepoClient(config, retry, "acme", "web").get());
  ASSERT_FALSE(repo);
  // The error carries the full request URL, and the detail is a MiddlewareError rather than an
  // HTTP status.
  EXPECT_EQ(to_string(repo.error()), "error sending request for url (" + config.base_path + "/acme/web)");
  EXPECT_TRUE(std::holds_alternative<kivo::client::MiddlewareError>(repo.error().detail));
  EXPECT_FALSE(log.named("retrying REST call after transient error").empty());
}

// The cursor "next page&1" must go out encoded as next+page%261. The empty middle page is still
// followed to the next one. The last page has has_more false, so its "ignored" cursor is never
// requested. The listing event has no limit field because none was set.
TEST(RestHttp, ListingFollowsTheCursorPageByPage) {
  LocalRestServer server([](const SeenRequest& req, std::size_t, httplib::Response& res) {
    auto cursor = req.params.count("cursor") ? req.params.at("cursor") : std::string();
    if (cursor.empty()) res.set_content(page_json({"a", "b"}, R"("next page&1")", true), "application/json");
    else if (cursor == "next page&1") res.set_content(page_json({}, R"("p3")", true), "application/json");
    else res.set_content(page_json({"c"}, R"("ignored")", false), "application/json");
  });
  EventLog log;
  ReposClient client(config_for(server), fast_retry(), "acme");
  auto items = drain(client.list());
  std::vector<std::string> names;
  for (const auto& item : items) {
    ASSERT_TRUE(item) << to_string(item.error());
    names.push_back(item->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/acme/repos");
  EXPECT_EQ(seen[1].target, "/v1/acme/repos?cursor=next+page%261");
  EXPECT_EQ(seen[2].target, "/v1/acme/repos?cursor=p3");
  auto listing = log.named("listing repos");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(field(listing[0], "org"), "acme");
  EXPECT_FALSE(field(listing[0], "limit"));
  auto fetching = log.named("fetching page");
  ASSERT_EQ(fetching.size(), 3u);
  // The first page is fetched without a cursor field, and later pages log the decoded cursor.
  EXPECT_FALSE(field(fetching[0], "cursor"));
  EXPECT_EQ(field(fetching[1], "cursor"), "next page&1");
  auto received = log.named("page received");
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(field(received[0], "next_cursor"), "next page&1");
}

// A null next_cursor ends the listing after one request, even though has_more is true.
TEST(RestHttp, ListingEndsWhenThereIsNoNextCursor) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.set_content(page_json({"a"}, "null", true), "application/json");
  });
  ReposClient client(config_for(server), fast_retry(), "acme");
  auto items = drain(client.list());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0]);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(RestHttp, ListingRetriesOnlyTheFailingPage) {
  // The index counts every request: 0 is the first page, 1 is the first try for cursor c2 and gets
  // 503, and 2 is its retry. The first page must not be fetched again.
  LocalRestServer server([](const SeenRequest& req, std::size_t i, httplib::Response& res) {
    // set_content returns void, so returning it from the void lambda ends the handler early.
    if (!req.params.count("cursor")) return res.set_content(page_json({"a"}, R"("c2")", true), "application/json");
    if (i == 1) {
      res.status = 503;
      return res.set_content("later", "text/plain");
    }
    res.set_content(page_json({"b"}, "null", false), "application/json");
  });
  ReposClient client(config_for(server), fast_retry(), "acme");
  auto items = drain(client.list());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]->name, "b");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/acme/repos");
  EXPECT_EQ(seen[1].target, "/v1/acme/repos?cursor=c2");
  EXPECT_EQ(seen[2].target, "/v1/acme/repos?cursor=c2");
}

// A 403 is not retried. The stream yields a single error item and then ends, without a second
// request.
TEST(RestHttp, ListingHandsOutOneErrorAndEnds) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.status = 403;
    res.set_content("denied", "text/plain");
  });
  ReposClient client(config_for(server), fast_retry(), "acme");
  auto items = drain(client.list());
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(to_string(items[0].error()), "http 403: denied");
}

// The cursors run c1, then c2, then c1 again. The third page's items are still yielded, so its "c"
// comes out, followed by one error item for the repeat. That makes four items and no fourth
// request.
TEST(RestHttp, ListingStopsWhenTheServiceRepeatsACursor) {
  LocalRestServer server([](const SeenRequest& req, std::size_t, httplib::Response& res) {
    if (!req.params.count("cursor")) return res.set_content(page_json({"a"}, R"("c1")", true), "application/json");
    if (req.params.at("cursor") == "c1") return res.set_content(page_json({"b"}, R"("c2")", true), "application/json");
    res.set_content(page_json({"c"}, R"("c1")", true), "application/json");
  });
  ReposClient client(config_for(server), fast_retry(), "acme");
  auto items = drain(client.list());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2]->name, "c");
  ASSERT_FALSE(items[3]);
  EXPECT_EQ(to_string(items[3].error()), "the service repeated the listing cursor \"c1\" of an earlier page");
  EXPECT_EQ(server.seen().size(), 3u);
}

// The stream is lazy: no request is sent until next() is called. The first next() fetches the page
// with a and b. The second next() returns b from the same page, so the count stays at 1.
TEST(RestHttp, AConsumerThatStopsEarlyCausesNoFurtherRequest) {
  LocalRestServer server([](const SeenRequest&, std::size_t, httplib::Response& res) {
    res.set_content(page_json({"a", "b"}, R"("c2")", true), "application/json");
  });
  ReposClient client(config_for(server), fast_retry(), "acme");
  auto stream = client.list();
  EXPECT_TRUE(server.seen().empty());  // making the stream sends nothing
  // next() returns an optional result. The outer check means the stream had an item, and the inner
  // check means the item is not an error.
  auto first = rt::block_on(stream.next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "a");
  rt::block_on(stream.next());
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(RestHttp, ACancelledCallStopsTheTransferAndSendsNothingMore) {
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false, release = false;
  // The handler reports its arrival and then blocks until release is set, which keeps the request
  // in flight while the call is cancelled.
  LocalRestServer server([&](const SeenRequest&, std::size_t, httplib::Response& res) {
    std::unique_lock lock(m);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.set_content(repo_json("web"), "application/json");
  });
  RepoClient client(config_for(server), fast_retry(), "acme", "web");
  auto ex = rt::Runtime::global().worker(0);
  asio::cancellation_signal signal;
  // The cancellation slot is bound to the spawned task, and use_future lets the test thread wait
  // for the result with get().
  auto done = asio::co_spawn(ex, client.get(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  {
    std::unique_lock lock(m);
    // Cancelling only after the request has reached the server makes the test cover an in-flight
    // transfer, not a call that never started.
    cv.wait(lock, [&] { return arrived; });
  }
  // Signals are emitted on the task's own executor.
  asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
  // A terminal cancellation ends the call with a MiddlewareError, and no retry follows.
  auto repo = done.get();
  ASSERT_FALSE(repo);
  EXPECT_TRUE(std::holds_alternative<kivo::client::MiddlewareError>(repo.error().detail));
  {
    std::lock_guard lock(m);
    // The handler must be released before the server is destroyed; otherwise its thread stays
    // blocked in cv.wait and the destructor's stop and join never complete.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(server.seen().size(), 1u);
}
