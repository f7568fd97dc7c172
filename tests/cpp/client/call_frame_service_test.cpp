// The call frame against the local service: authorization, compression, the retry rule,
// malformed and oversized replies, cancellation, and an unreachable service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devserver_fixture.hpp"
#include "loopback_listener.hpp"
#include "patience.hpp"

namespace kivo::client::testing {
namespace {

using devserver::GrpcFault;

// Returns the first value logged under `key`, or the marker "<absent>" when the request had no
// such entry. This lets a test expecting an empty value tell it apart from a header that was never
// sent.
std::string metadata(const devserver::LogEntry& e, const std::string& key) {
  for (const auto& [k, v] : e.metadata) {
    if (k == key) return v;
  }
  return "<absent>";
}

// The shared fixture resets the service before each test, so every test starts with no faults and
// an empty call log. Tests that loop over several cases reset it again themselves before each
// case.
class CallFrame : public DevserverTest {};

// The request must list gzip among the encodings it accepts and must not list deflate. Exactly one
// GetCommit is logged because the call succeeds on its first attempt.
TEST_F(CallFrame, BearerTokenArrivesAndRequestsAreGzipCompressed) {
  auto r = run(client()->get_commit(main_commit()));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  auto log = control().log("GetCommit");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(metadata(log[0], "authorization"), "Bearer test-key");
  EXPECT_EQ(metadata(log[0], "grpc-encoding"), "gzip");
  EXPECT_NE(metadata(log[0], "grpc-accept-encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(metadata(log[0], "grpc-accept-encoding").find("deflate"), std::string::npos);
}

TEST_F(CallFrame, UnusableKeySendsAnEmptyAuthorizationEntryAndTheRefusalIsFinal) {
  // Each key holds a byte that a header value cannot carry: a newline, a non-ASCII character or a
  // tab. The client then sends an empty authorization value, the service answers Unauthenticated,
  // and that code is final.
  for (std::string key : {"bad\nkey", "caf\xC3\xA9", "tab\tkey"}) {
    control().reset();
    auto r = run(client("repo-web", SecretText(key))->get_commit(main_commit()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), StatusCode::kUnauthenticated);
    auto log = control().log("GetCommit");
    ASSERT_EQ(log.size(), 1u) << "a final code is not retried";
    EXPECT_EQ(metadata(log[0], "authorization"), "");
  }
}

TEST_F(CallFrame, TransientCodesAreRetriedToSuccess) {
  // These codes are deadline expired, resource exhausted, internal and unavailable, as described
  // in the errors test table. Three injected failures followed by one success give four logged
  // attempts.
  for (int code : {4, 8, 13, 14}) {
    control().reset();
    control().add_fault(GrpcFault{.method = "GetCommit", .times = 3, .status = code});
    auto r = run(client()->get_commit(main_commit()));
    EXPECT_TRUE(r.has_value()) << code;
    EXPECT_EQ(control().count("GetCommit"), 4u) << code;
  }
}

TEST_F(CallFrame, FinalCodesReturnAtOnceWithTheServiceMessage) {
  // Every other nonzero code from 1 to 16 is final. There is one attempt, and the error carries
  // the service's own code and its message unchanged, embedded quotes included.
  for (int code : {1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 15, 16}) {
    control().reset();
    control().add_fault(
        GrpcFault{.method = "GetCommit", .times = 1, .status = code, .message = "nope \"x\""});
    auto r = run(client()->get_commit(main_commit()));
    ASSERT_FALSE(r.has_value()) << code;
    EXPECT_EQ(static_cast<int>(r.error().code()), code);
    EXPECT_EQ(r.error().message(), "nope \"x\"");
    EXPECT_EQ(control().count("GetCommit"), 1u) << code;
  }
}

TEST_F(CallFrame, BackoffEndsTheLoopWithTheLastStatus) {
  // With times set to -1 the fault is expected to fail every attempt. The loop ends only when the
  // elapsed budget runs out, and the error is the last Unavailable status with its message.
  control().add_fault(GrpcFault{.method = "GetCommit", .times = -1, .status = 14, .message = "still down"});
  // A budget that lets the first failed attempt be retried however slow the machine (60 ms did not).
  auto c = client("repo-web", SecretText(devserver::kTestApiKey), fast_retry(std::chrono::seconds(2)));
  auto r = run(c->get_commit(main_commit()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kUnavailable);
  EXPECT_EQ(to_string(r.error()), "code: 'The service is currently unavailable', message: \"still down\"");
  // Only a lower bound is checked, because how many attempts fit in the budget depends on timing.
  EXPECT_GE(control().count("GetCommit"), 2u);
}

TEST_F(CallFrame, WrongIdLengthInAReplyIsInternalWithTheDecoderReport) {
  control().add_fault(
      GrpcFault{.method = "GetCommit", .times = -1, .malformed = {"id_length:commit.tree_oid:19"}});
  // Internal is a retried code, but with a zero elapsed budget no second attempt follows. The
  // decoder report names the field path from the inner message outward, and the expected 20-byte
  // length against the 19 bytes sent.
  auto c = client("repo-web", SecretText(devserver::kTestApiKey), fast_retry(std::chrono::milliseconds(0)));
  auto r = run(c->get_commit(main_commit()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kInternal);
  EXPECT_EQ(r.error().message(),
            "failed to decode Protobuf message: Commit.tree_oid: GetCommitResponse.commit: "
            "OID length mismatch: expected 20, got 19");
}

TEST_F(CallFrame, UndecodableReplyIsRetriedLikeAnyInternalStatus) {
  // Two undecodable replies and then a good one: the decode failure counts as Internal, so it is
  // retried like code 13, giving three attempts.
  control().add_fault(GrpcFault{.method = "GetCommit", .times = 2, .malformed = {"id_length:commit.oid:21"}});
  auto r = run(client()->get_commit(main_commit()));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(control().count("GetCommit"), 3u);
}

TEST_F(CallFrame, ReplyWithoutItsRecordFailsOnceWithoutRetry) {
  // The reply decodes but carries no commit, and the client turns that into Internal. Although the
  // fault never stops, only one attempt is logged: this failure is not retried, unlike an Internal
  // status sent by the service.
  control().add_fault(GrpcFault{.method = "GetCommit", .times = -1, .malformed = {"empty"}});
  auto r = run(client()->get_commit(main_commit()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "code: 'Internal error', message: \"server returned empty commit\"");
  EXPECT_EQ(control().count("GetCommit"), 1u);
}

TEST_F(CallFrame, ReplyOverFourMebibytesIsOutOfRangeAndNotRetried) {
  // 5 << 20 bytes is 5 MiB, above the 4 MiB limit (4 << 20 = 4194304) that the error message must
  // name. OutOfRange is final, so only one attempt is made.
  control().add_fault(GrpcFault{.method = "GetCommit", .times = -1, .oversized_bytes = 5 << 20});
  auto r = run(client()->get_commit(main_commit()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kOutOfRange);
  EXPECT_NE(r.error().message().find("4194304"), std::string::npos) << r.error().message();
  EXPECT_EQ(control().count("GetCommit"), 1u);
}

TEST_F(CallFrame, CancellingAStreamedCallIsSeenByTheService) {
  auto c = client();
  // The blob id is taken from a real listing of the main commit's root tree, so GetBlob asks for
  // an object that exists. It is built from the README entry's 20-byte target oid.
  auto root = tree_id_of(server().root_tree("repo-web", server().bookmark_commit("repo-web", "main")));
  auto entries = run(c->list_tree(root, std::nullopt).collect());
  ASSERT_TRUE(entries.has_value());
  auto readme =
      std::find_if(entries->begin(), entries->end(), [](auto& e) { return e.name() == "README.md"; });
  ASSERT_NE(readme, entries->end());
  // The service waits (polling for cancellation) before its first write.
  control().add_fault(GrpcFault{.method = "GetBlob", .delay_ms = 30000});
  Cancellable<VcsResult<std::string>> call(
      c->get_blob(BlobId::from_span(std::span<const std::uint8_t, 20>(
                      reinterpret_cast<const std::uint8_t*>(readme->target_oid().value().data()), 20)),
                  0, 0));
  // Cancelling only after the service has logged the call makes the cancellation hit a request in
  // flight, not one still unsent.
  ASSERT_TRUE(control().wait_count("GetBlob", 1, kTestPatience));
  call.cancel();
  // The cancelled coroutine's future rethrows the error as asio::system_error.
  EXPECT_THROW(call.future().get(), asio::system_error);
  // The handler finds its client gone.
  ASSERT_TRUE(wait_for_state([&] { return control().log("GetBlob").at(0).status != -1; }));
  // The log shows -1 while the handler is still running. Its final status 1 is the Cancelled code.
  EXPECT_EQ(control().log("GetBlob").at(0).status, 1);
  EXPECT_EQ(control().count("GetBlob"), 1u) << "no attempt after the cancellation";
}

TEST_F(CallFrame, CancellingAUnaryCallEndsItWithoutAFurtherAttempt) {
  // This is the unary counterpart: the first attempt is delayed by the service, cancelled while it
  // waits, and no second attempt follows.
  control().add_fault(GrpcFault{.method = "GetCommit", .times = 1, .delay_ms = 30000});
  auto c = client();
  Cancellable<VcsResult<vcs::Commit>> call(c->get_commit(main_commit()));
  ASSERT_TRUE(control().wait_count("GetCommit", 1, kTestPatience));
  call.cancel();
  EXPECT_THROW(call.future().get(), asio::system_error);
  EXPECT_EQ(control().count("GetCommit"), 1u);
}

TEST(UnreachableService, ConnectionRefusedIsUnavailable) {
  // Nothing listens on the unused loopback port given as the gRPC address, so the connection is
  // refused and reported as Unavailable. The zero budget ends the call without waiting to retry.
  auto svc = ServiceClient::create("k", "http://127.0.0.1:1",
                                   "http://127.0.0.1:" + std::to_string(kivo::test::unused_loopback_port()));
  ASSERT_TRUE(svc.has_value());
  auto c = VcsClient::create(**svc, SecretText("k"), "repo-web", fast_retry(std::chrono::milliseconds(0)));
  auto r = rt::block_on(c->get_commit(CommitId{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kUnavailable);
}

TEST(UnreachableService, CallsAreRetriedUntilTheServiceComesUp) {
  // The port is chosen before any listener exists. The service is later started on the same port
  // while the client keeps retrying against it.
  const auto port = kivo::test::unused_loopback_port();
  auto svc = ServiceClient::create("k", "http://127.0.0.1:1", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(svc.has_value());
  auto c = VcsClient::create(**svc, SecretText(devserver::kTestApiKey), "repo-web", fast_retry());
  // The backoff reads its clock once per failed attempt: start the service after the second.
  std::atomic<int> failures{0};
  std::promise<void> two_failures;
  c->set_backoff_sources(
      [&] {
        // Read three is the clock read after the second failed attempt, so the service is started
        // only after two refused connections.
        if (++failures == 3) two_failures.set_value();  // the first read is the call's start
        return std::chrono::steady_clock::now();
      },
      {});
  auto call = asio::co_spawn(rt::Runtime::global().executor(), c->get_commit(CommitId{}), asio::use_future);
  two_failures.get_future().wait();
  devserver::ServerConfig config;
  config.fixture = std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/devserver/basic.json";
  config.grpc_port = port;
  config.control_http = false;
  auto server = devserver::DevServer::start(config);
  ASSERT_TRUE(server.ok()) << server.error().message;
  // The test waits until HTTP is served, for the reason given in the fixture, before it collects
  // the result.
  wait_until_http_serves((*server)->addresses().http_port);
  auto r = call.get();
  ASSERT_FALSE(r.has_value());
  // The service answered: the unknown all-zero commit is its own refusal, not a transport failure.
  EXPECT_NE(r.error().code(), StatusCode::kUnavailable) << to_string(r.error());
  // Exactly one GetCommit reaches the new service: the attempt made after it came up.
  EXPECT_EQ((*server)->control().count("GetCommit"), 1u);
  EXPECT_GE(failures.load(), 3);
}

}  // namespace
}  // namespace kivo::client::testing
