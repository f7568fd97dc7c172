// The gRPC client on links that are slow or die silently, and the trust roots it loads: a
// service a long round trip away still connects, a peer that stops answering is noticed by
// keep-alive and the call goes on to its retry policy, and SSL_CERT_FILE / SSL_CERT_DIR name
// the roots the way OpenSSL reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "delaying_proxy.hpp"
#include "devserver_fixture.hpp"
#include "platform/tracing.hpp"

namespace kivo::client::testing {
namespace {

using namespace std::chrono_literals;
namespace tracing = platform::tracing;

TEST(SlowLink, AServiceALongRoundTripAwayConnectsAndAnswers) {
  devserver::HarnessOptions options;
  options.control_http = false;
  devserver::Harness server(options);
  // 1.5 s each way: the HTTP/2 handshake alone takes 3 s, more than a connect timeout cut down
  // to the reconnect backoff would allow.
  test::DelayingProxy proxy(server.addresses().grpc_port, 1500ms);
  auto svc = ServiceClient::create(server.api_key(), server.rest_base_url(),
                                   "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(svc.has_value());
  // No retry: the first attempt itself must get through.
  auto c = VcsClient::create(**svc, SecretText(devserver::kTestApiKey), "repo-web", fast_retry(0ms));
  auto commit = rt::block_on(c->get_commit(commit_id_of(server.bookmark_commit("repo-web", "main"))));
  ASSERT_TRUE(commit.has_value()) << to_string(commit.error());
  EXPECT_EQ(proxy.connections(), 1u);
}

// Lets a stopped process run again when the test ends, however it ends.
struct ResumeOnExit {
  pid_t pid;
  ~ResumeOnExit() { ::kill(pid, SIGCONT); }
};

std::vector<std::string> retried_codes(const tracing::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.message != "retrying gRPC call after transient error") continue;
    for (const auto& [k, v] : e.fields)
      if (k == "grpc_code") out.push_back(tracing::to_string(v));
  }
  return out;
}

TEST(VanishedPeer, KeepAliveTurnsASilentConnectionIntoARetriedFailure) {
  devserver::ProcessHarness server;
  ResumeOnExit resume{server.pid()};
  ChannelSettings settings;
  settings.keepalive_time = 200ms;
  settings.keepalive_timeout = 500ms;
  auto svc = ServiceClientBuilder()
                 .api_base_url(server.addresses().http + "/v1")
                 .vcs_url(server.addresses().grpc_url)
                 .channel_settings(settings)
                 .build();
  ASSERT_TRUE(svc.has_value());
  auto c = VcsClient::create(**svc, SecretText(devserver::kTestApiKey), "repo-web", fast_retry(120s));

  // gRPC 1.51 hangs a due keep-alive ping onto a flow-control ping still unanswered, without a
  // timeout of its own; a reply that arrived just before the stop can leave such a ping out. So
  // the connection gets a moment to settle after its last reply, and a stop that lands in that
  // window anyway is tried again: keep-alive that does not work fails every round.
  bool failed_over = false;
  for (int round = 0; round < 3 && !failed_over; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(rt::block_on(c->resolve_ref("refs/heads/main")).has_value());  // the connection is up
    std::this_thread::sleep_for(500ms);
    auto sink = std::make_shared<tracing::CapturingSink>();
    tracing::ScopedSink scope(sink);
    // The service stops answering on a connection that stays open: no FIN, no reset. The call
    // waits on it with no deadline.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(server.pid(), &status, WUNTRACED), server.pid());  // stopped for sure
    ASSERT_TRUE(WIFSTOPPED(status));
    auto call = asio::co_spawn(rt::Runtime::global().executor(), c->resolve_ref("refs/heads/main"),
                               asio::use_future);
    for (int i = 0; i < 3000 && !failed_over; ++i) {
      failed_over = !retried_codes(*sink).empty();
      if (!failed_over) std::this_thread::sleep_for(10ms);
    }
    ::kill(server.pid(), SIGCONT);
    ASSERT_EQ(call.wait_for(120s), std::future_status::ready);
    auto ref = call.get();
    EXPECT_TRUE(ref.has_value()) << to_string(ref.error());
    if (failed_over) {
      EXPECT_EQ(retried_codes(*sink).front(), "Unavailable");
    }
  }
  EXPECT_TRUE(failed_over) << "the waiting call was never failed over while the service was stopped";
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TrustRoots, FollowSslCertFileAndSslCertDir) {
  namespace fs = std::filesystem;
  const fs::path tls = fs::path(KIVO_SOURCE_DIR) / "tests/cpp/client/fixtures/tls";
  devserver::HarnessOptions options;
  options.control_http = false;
  options.tls_cert = (tls / "server.pem").string();
  options.tls_key = (tls / "server.key").string();
  devserver::Harness server(options);

  char tmpl[] = "/tmp/kivo-roots-test-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "ca");
  fs::create_directories(root / "other");
  fs::copy_file(tls / "ca.pem", root / "ca" / "5c3a9d1e.0");  // named like a hashed directory
  std::ofstream(root / "other" / "README") << "no certificates here\n";

  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"a directory among several", std::nullopt, (root / "other").string() + ":" + (root / "ca").string(), true},
      {"a bundle file", (tls / "ca.pem").string(), std::nullopt, true},
      {"a bundle file without the CA beside a directory with it", (root / "other" / "README").string(),
       (root / "ca").string(), true},
      {"a directory without certificates: the system's roots", std::nullopt, (root / "other").string(), false},
      {"neither: the system's roots", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    auto svc = ServiceClient::create(server.api_key(), server.rest_base_url(), server.grpc_url());
    ASSERT_TRUE(svc.has_value()) << svc.error().message;
    auto client = VcsClient::create(**svc, SecretText(devserver::kTestApiKey), "repo-web", fast_retry(0ms));
    auto ref = rt::block_on(client->resolve_ref("refs/heads/main"));
    EXPECT_EQ(ref.has_value(), c.trusted) << (ref ? "" : to_string(ref.error()));
    if (!c.trusted && !ref) {
      EXPECT_EQ(ref.error().code(), StatusCode::kUnavailable);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kivo::client::testing
