// Shared fixture of the client tests that talk to the local service: one in-process service for
// the whole suite (small pages and chunks), reset before each test, and helpers to run client
// coroutines to completion or to cancel them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/ids.hpp"
#include "client/service_client.hpp"
#include "client/vcs.hpp"
#include "platform/rt/runtime.hpp"
#include "test_harness.hpp"

namespace kivo::client::testing {

namespace rt = platform::rt;

// Retries quickly, so tests of the retry rule do not wait the default delays.
inline RetryConfig fast_retry(std::chrono::milliseconds max_elapsed = std::chrono::seconds(10)) {
  RetryConfig r;
  r.initial_interval = std::chrono::milliseconds(1);
  r.max_interval = std::chrono::milliseconds(20);
  r.max_elapsed_time = max_elapsed;
  return r;
}

inline CommitId commit_id_of(const devserver::Oid& oid) { return CommitId(oid.bytes); }
inline TreeId tree_id_of(const devserver::Oid& oid) { return TreeId(oid.bytes); }
inline ChangeId change_id_of(const devserver::ChangeId& id) { return ChangeId(id.bytes); }

// The local service's HTTP listener thread may start after the harness returns, and stopping it
// before it started leaves it listening (the harness then waits for it forever). One answered
// request proves it runs.
inline void wait_until_http_serves(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string request = "GET /v1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  char byte;
  asio::error_code ec;
  asio::read(socket, asio::buffer(&byte, 1), ec);
}

class DevserverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devserver::HarnessOptions options;
    options.control_http = false;  // driven in-process
    server_ = new devserver::Harness(options);
    wait_until_http_serves(server_->addresses().http_port);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(true); }

  devserver::Harness& server() { return *server_; }
  devserver::Controller& control() { return server_->control(); }

  std::shared_ptr<ServiceClient> service(const std::string& vcs_url) {
    auto made = ServiceClient::create(server_->api_key(), server_->rest_base_url(), vcs_url);
    if (!made) {
      // ASSERT_TRUE cannot return from a helper that returns a value: record the fatal failure,
      // then end the test body before the missing client is used.
      [&] { ASSERT_TRUE(made.has_value()) << made.error().message; }();
      throw std::runtime_error("the test stopped at a failed set-up step");
    }
    return *made;
  }

  std::shared_ptr<VcsClient> client(std::string repo_id = "repo-web",
                                    std::optional<SecretText> key = SecretText(devserver::kTestApiKey),
                                    RetryConfig retry = fast_retry()) {
    auto svc = service(server_->grpc_url());
    return VcsClient::create(*svc, key, std::move(repo_id), retry);
  }

  CommitId main_commit() { return commit_id_of(server_->bookmark_commit("repo-web", "main")); }

  template <class T>
  static T run(rt::Task<T> task) {
    return rt::block_on(std::move(task));
  }

 private:
  static inline devserver::Harness* server_ = nullptr;
};

// Runs `task` on one worker with a cancellation signal the test can emit.
template <class T>
class Cancellable {
 public:
  explicit Cancellable(rt::Task<T> task) : ex_(rt::Runtime::global().worker(0)) {
    future_ =
        asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(signal_.slot(), asio::use_future));
  }
  void cancel() {
    asio::post(ex_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }
  std::future<T>& future() { return future_; }

 private:
  rt::Executor ex_;
  asio::cancellation_signal signal_;
  std::future<T> future_;
};

}  // namespace kivo::client::testing
