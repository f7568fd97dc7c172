// The REST client against servers that stall or send too much: every wait and every reply is
// bounded, a stall is retried like any failure to send, and stalled calls do not hold up the
// caches' disk reads.
#include <gtest/gtest.h>

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/repo.hpp"
#include "client/rest/http_client.hpp"
#include "misbehaving_server.hpp"
#include "patience.hpp"
#include "platform/hybrid_cache/hybrid_cache.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace rest = kivo::client::rest;
namespace rt = kivo::platform::rt;
namespace tracing = kivo::platform::tracing;
using kivo::client::RepoClient;
using kivo::client::RetryConfig;
using kivo::test::json_answer;
using kivo::test::MisbehavingServer;
using kivo::test::ServerScript;
using kivo::kTestPatience;
using kivo::wait_for_state;

namespace {

using namespace std::chrono_literals;

// The repository record the answering connection sends; the stall test checks that the retried
// call parsed it by its name, "web".
const std::string kRepoAnswer =
    R"({"id":"id-web","org":"acme","name":"web","default_bookmark":"main","head_change_id":"h","created_at":"t","tags":{}})";

// Backoff starts at 1ms and is capped at 4ms, so a retry follows a failure almost at once and the
// tests' time goes into the stalls themselves; max_elapsed bounds the whole retry loop, and
// callers shrink it to narrow the window for retries.
RetryConfig quick_retry(std::chrono::milliseconds max_elapsed = 30s) {
  RetryConfig c;
  c.initial_interval = 1ms;
  c.max_interval = 4ms;
  c.max_elapsed_time = max_elapsed;
  return c;
}

// A configuration whose HTTP client gives up a stalled transfer after one second.
rest::ApiConfiguration config_for(const MisbehavingServer& server, std::uint64_t max_reply = rest::kMaxReplyBytes) {
  rest::ApiConfiguration config;
  config.base_path = server.base_path();
  config.bearer_access_token = kivo::platform::SecretString("key-123");
  // Each configuration gets its own client from make(), and the window and reply bound set below
  // are set on that client.
  config.client = rest::HttpClient::make();
  // A transfer that stalls for this long is given up, so each stalled attempt costs about one
  // second of test time.
  config.client->set_low_speed_window(1s);
  // The default bound is rest::kMaxReplyBytes, which the oversize test pins at 64 MiB.
  config.client->set_max_reply_bytes(max_reply);
  return config;
}

// Keeps the "error" field of each retry event, in order, and skips every other event, so the size
// of the result is the number of retries that were logged.
std::vector<std::string> retry_errors(const tracing::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.message != "retrying REST call after transient error") continue;
    for (const auto& [k, v] : e.fields)
      if (k == "error") out.push_back(tracing::to_string(v));
  }
  return out;
}

// The server plays `first` on the first connection and a normal answer on the second, so a case
// passes only if the stall is given up and the call retried.
struct StallCase {
  const char* name;
  ServerScript first;
  const char* retried_as;  // how the retry event shows the first attempt's failure
};

// For each stall the first attempt fails after the one-second window and the retry succeeds:
// exactly two connections and one retry event. rfind(prefix, 0) == 0 tests that the logged error
// begins with retried_as.
TEST(RestBounds, AStalledTransferIsGivenUpAndRetried) {
  const std::vector<StallCase> cases = {
      {"silent before the head", ServerScript::silent(), "HttpMiddleware(\"error sending request"},
      {"stalled inside the body",
       ServerScript::stall_after("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{"),
       "Http(Error { text: \"request or response body error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts are played to connections in order: the stall first, then the answer.
    MisbehavingServer server({c.first, ServerScript::answer(json_answer(kRepoAnswer))});
    auto sink = std::make_shared<tracing::CapturingSink>();
    tracing::ScopedSink scope(sink);
    auto repo = rt::block_on(RepoClient(config_for(server), quick_retry(), "acme", "web").get());
    ASSERT_TRUE(repo.has_value()) << to_string(repo.error());
    EXPECT_EQ(repo->name, "web");
    EXPECT_EQ(server.connections(), 2u);
    auto errors = retry_errors(*sink);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.retried_as, 0), 0u) << errors[0];
  }
}

// bound is both the reply limit given to config_for and the number the error's debug text must
// name.
struct OversizedCase {
  const char* name;
  ServerScript script;
  std::uint64_t bound;
};

TEST(RestBounds, AnOversizedBodyFailsAtOnceWithoutARetry) {
  // One chunk of a chunked body: the hex size line "4000" announces 16384 spaces. At a 1 MiB bound
  // (1 << 20 = 1048576 = 64 × 16384), the body passes the bound during the 65th chunk.
  const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  const std::vector<OversizedCase> cases = {
      {"declared past the default bound",
       ServerScript::stall_after("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 67108865\r\n\r\n"),
       rest::kMaxReplyBytes},
      {"streamed past the bound",
       ServerScript::stream_after("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  chunk),
       std::uint64_t{1} << 20},
  };
  // Pins the default so the declared length in the first case stays exactly one byte past it.
  EXPECT_EQ(rest::kMaxReplyBytes, std::uint64_t{64} << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingServer server({c.script});
    auto config = config_for(server, c.bound);
    auto repo = rt::block_on(RepoClient(config, quick_retry(), "acme", "web").get());
    ASSERT_FALSE(repo.has_value());
    EXPECT_TRUE(std::holds_alternative<kivo::client::HttpError>(repo.error().detail));
    EXPECT_EQ(to_string(repo.error()), "request or response body error for url (" + config.base_path + "/acme/web)");
    EXPECT_NE(debug_string(repo.error()).find("response body larger than " + std::to_string(c.bound) + " bytes"),
              std::string::npos)
        << debug_string(repo.error());
    // One connection although quick_retry allows 30s: an oversized body is final and never
    // retried.
    EXPECT_EQ(server.connections(), 1u);
  }
}

// The server sends a status line and then filler header lines without the blank line that ends a
// head. The head grows past the 1 MiB bound, and this is reported as a failure to send, not as a
// body error.
TEST(RestBounds, AHeadWithoutEndIsAFailureToSend) {
  MisbehavingServer server({ServerScript::stream_after("HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n")});
  auto config = config_for(server, std::uint64_t{1} << 20);
  auto repo = rt::block_on(RepoClient(config, quick_retry(0ms), "acme", "web").get());
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(to_string(repo.error()), "error sending request for url (" + config.base_path + "/acme/web)");
}

// Keys and values are stored as their raw bytes; decode_value copies the buffer's bytes into a
// string and always returns a value.
struct StringCodec {
  static void encode_key(const std::string& k, std::string& out) { out.append(k); }
  static std::string_view encode_value(const std::string& v, std::string&) { return v; }
  static std::optional<std::string> decode_value(kivo::platform::ByteBuffer&& b) { return std::string(b.view()); }
};
using DiskCache = kivo::platform::HybridCache<std::string, std::string, StringCodec>;

// A 1 MiB memory tier over a 16 MiB disk tier in dir, weighing each entry by its value's byte
// size; the cache comes back null if opening failed, so callers check it.
std::shared_ptr<DiskCache> open_disk_cache(const std::filesystem::path& dir) {
  kivo::platform::HybridCacheOptions o;
  o.name = "bounds-test";
  o.memory_capacity = 1 << 20;
  o.disk = kivo::platform::DiskTierOptions{dir, 16 << 20};
  auto opened = DiskCache::open(std::move(o), [](const std::string&, const std::string& v) { return v.size(); });
  return opened.cache;
}

// Every blocking-pool thread is tied up by a stalled REST call. The cache is then reopened and "k"
// read back from disk; the read must finish within kTestPatience while a probe posted to the
// blocking pool is still waiting, so the disk read does not depend on a free blocking thread.
TEST(RestBounds, DiskCacheReadsCompleteWhileStalledCallsHoldTheBlockingPool) {
  char tmpl[] = "/tmp/kivo-bounds-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place and returns it, giving each run its own
  // directory.
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    auto cache = open_disk_cache(dir);
    ASSERT_TRUE(cache && cache->has_disk());
    cache->insert("k", std::make_shared<const std::string>("on disk"));
  }  // closing writes the entry to disk

  // Every thread of the blocking pool waits on a silent service (with the production window:
  // a minute), and a few more calls queue behind them.
  MisbehavingServer server({ServerScript::silent()});
  auto config = config_for(server);
  // The one-second window of config_for would let the stalled calls give up and free their threads
  // during the read; sixty seconds keeps them stalled.
  config.client->set_low_speed_window(60s);
  const std::size_t threads = rt::Runtime::global().blocking_threads();
  // Each call owns its client, executor, cancellation signal and future, behind a unique_ptr so
  // their addresses stay fixed while the coroutine and the posted cancel refer to them.
  struct Stalled {
    explicit Stalled(const rest::ApiConfiguration& config) : client(config, quick_retry(), "acme", "web") {}
    RepoClient client;
    rt::Executor ex;
    asio::cancellation_signal signal;
    std::future<kivo::platform::Expected<rest::CreateRepo201Response, kivo::client::RestError>> done;
  };
  std::vector<std::unique_ptr<Stalled>> calls;
  // One call per blocking thread plus four more, so calls still queue once every thread is busy.
  for (std::size_t i = 0; i < threads + 4; ++i) {
    auto call = std::make_unique<Stalled>(config);
    call->ex = rt::Runtime::global().worker(i);
    call->done = asio::co_spawn(call->ex, call->client.get(),
                                asio::bind_cancellation_slot(call->signal.slot(), asio::use_future));
    calls.push_back(std::move(call));
  }
  // Probing only after the server sees a connection per blocking thread ensures the pool is full
  // before the read starts.
  ASSERT_TRUE(wait_for_state([&] { return server.connections() >= threads; }));
  std::promise<void> ran;
  // The probe can run only on a free blocking thread, so while it stays pending the pool is still
  // full.
  asio::post(rt::Runtime::global().blocking_executor(), [&ran] { ran.set_value(); });
  auto blocking_pool_probe = ran.get_future();

  auto cache = open_disk_cache(dir);
  ASSERT_TRUE(cache);
  auto read = asio::co_spawn(rt::Runtime::global().executor(), cache->lookup("k"), asio::use_future);
  ASSERT_EQ(read.wait_for(kTestPatience), std::future_status::ready) << "the disk read waited behind the stalled calls";
  auto value = read.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "on disk");
  // The read did not simply find a free thread of the blocking pool: it is still full.
  EXPECT_EQ(blocking_pool_probe.wait_for(0s), std::future_status::timeout);

  // Each terminal cancellation is emitted on the call's own executor; every future then holds an
  // error, not a repository.
  for (auto& call : calls) asio::post(call->ex, [c = call.get()] { c->signal.emit(asio::cancellation_type::terminal); });
  for (auto& call : calls) EXPECT_FALSE(call->done.get().has_value());
  // Once the calls end, the probe gets a thread. Waiting for it here keeps `ran`, captured by
  // reference, alive until the lambda has run.
  blocking_pool_probe.wait();
  // The cache is released before its directory is removed.
  cache.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
