// Shared fixture of the data-layer tests: one in-process local service loaded with
// tests/cpp/data/fixtures/data.json (pages of 2, blob chunks of 4 bytes), reset before each test;
// data layers built against a private cache registry, a private global-rules directory and a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "client/service_client.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "platform/clock.hpp"
#include "platform/rt/runtime.hpp"
#include "registry_drain.hpp"
#include "test_harness.hpp"

namespace kivo::core::testing {

namespace rt = platform::rt;

inline client::RetryConfig fast_retry() {
  client::RetryConfig r;
  r.initial_interval = std::chrono::milliseconds(1);
  r.max_interval = std::chrono::milliseconds(5);
  // Long enough that a transient failure is retried however slow the machine; a test whose
  // service keeps failing waits this long.
  r.max_elapsed_time = std::chrono::seconds(2);
  return r;
}

inline RegistryPlatform test_platform() {
  RegistryPlatform p;
  p.physical_memory = [] { return std::uint64_t{16} << 30; };
  p.device_of = [](const std::string&) { return std::optional<std::uint64_t>(1); };
  p.free_bytes = [](const std::string&) { return std::optional<std::uint64_t>(std::uint64_t{100} << 30); };
  return p;
}

template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// ASSERT_TRUE for the helpers below, which return a value and so cannot return early: the fatal
// failure is recorded, then an exception ends the test body (GoogleTest reports it too), so a
// failed set-up step is never followed by a use of its missing result.
template <class Result, class Describe>
void assert_ok(const Result& result, Describe describe) {
  if (result.has_value()) return;
  [&] { ASSERT_TRUE(result.has_value()) << describe(); }();
  throw std::runtime_error("the test stopped at a failed set-up step");
}

class DataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_server(4); }
  static void start_server(std::uint32_t chunk_size) {
    devserver::HarnessOptions options;
    options.fixture = "tests/cpp/data/fixtures/data.json";
    options.chunk_size = chunk_size;
    server_ = new devserver::Harness(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A shared download may still run after the test let its data layer go, and keep it alive;
  // the data layer withdraws from the registry when it goes: the registry must outlive it.
  ~DataTest() override { kivo::core::testing::wait_for_registered_data_layers(registry_); }
  void SetUp() override {
    server_->reset(true);
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-data-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  devserver::Harness& server() { return *server_; }
  devserver::Controller& control() { return server_->control(); }

  // A home directory whose global rules file holds `rules` (none: no configuration at all).
  IgnoreEnvironment ignore_env(std::optional<std::string> rules = std::nullopt) {
    IgnoreEnvironment env = IgnoreEnvironment::system();
    auto home = dir_ / "home";
    env.home_dir = [home] { return std::optional<std::filesystem::path>(home); };
    env.system_config = dir_ / "no-such-etc" / "config.toml";
    if (rules) {
      std::filesystem::create_directories(home / ".config" / "kivo");
      std::ofstream(home / ".config" / "kivo" / "config.toml") << "";
      std::ofstream(home / ".config" / "kivo" / ".kivoignore", std::ios::binary) << *rules;
    }
    return env;
  }

  KivoDataOptions options(client::AccessMode mode = client::AccessMode::kReadWrite) {
    KivoDataOptions o;
    o.memory = CacheMemoryConfig::explicit_bytes(std::uint64_t{64} << 20);
    o.access_mode = mode;
    o.registry = &registry_;
    o.ignore_environment = ignore_env();
    o.clock = clock_;
    return o;
  }

  std::shared_ptr<client::ServiceClient> service() {
    auto built = client::ServiceClientBuilder()
                     .api_base_url(server_->rest_base_url() + "/v1")
                     .api_key(client::SecretText(server_->api_key()))
                     .vcs_url(server_->grpc_url())
                     .retry_config(fast_retry())
                     .build();
    assert_ok(built, [&] { return built.error().message; });
    return *built;
  }

  // A data layer that knows the organisations "acme", "empty" and "ghost" (unknown to the service).
  std::shared_ptr<KivoData> make_data(KivoDataOptions o) {
    auto made = run(KivoData::create(std::move(o)));
    assert_ok(made, [&] { return to_string(made.error()); });
    auto data = *made;
    for (const char* org : {"acme", "empty", "ghost"}) data->add_org_sync(org, service(), std::nullopt);
    return data;
  }
  std::shared_ptr<KivoData> make_data(client::AccessMode mode = client::AccessMode::kReadWrite) {
    return make_data(options(mode));
  }

  std::shared_ptr<KivoData> open_web(client::Revision rev = client::Revision::bookmark("main")) {
    auto data = make_data();
    auto opened = run(data->ensure_repo_state("acme", "web", std::move(rev)));
    assert_ok(opened, [&] { return to_string(opened.error()) + dump_log(); });
    return data;
  }

  std::string dump_log() {
    std::string out;
    for (const auto& e : control().log()) out += "\n" + devserver::to_json(e).dump();
    return out;
  }

  void advance(std::chrono::nanoseconds d) { clock_->advance(d); }

  // Adds a commit on top of `base_bookmark` holding `files` (path -> content) and points the
  // bookmark `name` at it.
  void add_commit(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& base_bookmark = "main", const std::string& repo_id = "repo-web") {
    devserver::Store& store = server_->store();
    auto parent = server_->bookmark_commit(repo_id, base_bookmark);
    std::vector<devserver::Op> ops;
    for (const auto& [path, content] : files) {
      devserver::Op op;
      op.kind = devserver::Op::Kind::kCreate;
      op.path = path;
      op.content_kind = devserver::Op::Content::kInline;
      op.content = content;
      ops.push_back(std::move(op));
    }
    auto tree = store.build_tree(repo_id, server_->root_tree(repo_id, parent), ops);
    ASSERT_TRUE(static_cast<bool>(tree));
    auto commit = store.seed_commit(repo_id, devserver::ChangeId::random(), *tree, {parent}, name, {});
    ASSERT_TRUE(static_cast<bool>(commit));
    ASSERT_TRUE(static_cast<bool>(store.set_bookmark(repo_id, name, *commit)));
  }

  client::CommitId bookmark_commit(const std::string& name, const std::string& repo_id = "repo-web") {
    return client::CommitId(server_->bookmark_commit(repo_id, name).bytes);
  }
  client::TreeId root_tree(const std::string& bookmark, const std::string& repo_id = "repo-web") {
    auto commit = server_->bookmark_commit(repo_id, bookmark);
    return client::TreeId(server_->root_tree(repo_id, commit).bytes);
  }
  client::ChangeId bookmark_change(const std::string& name, const std::string& repo_id = "repo-web") {
    return client::ChangeId(server_->bookmark_change(repo_id, name).bytes);
  }

  // The listing entry `name` of `listing`.
  static const client::RepoTreeEntry& entry(const TreeListing& listing, std::string_view name) {
    for (const auto& e : listing) {
      if (e.name == name) return e;
    }
    throw std::runtime_error("no entry " + std::string(name));
  }
  static client::BlobId blob_of(const client::RepoTreeEntry& e) {
    return std::get<client::BackingOid::Blob>(e.oid.value).id;
  }
  static client::TreeId tree_of(const client::RepoTreeEntry& e) {
    return std::get<client::BackingOid::Tree>(e.oid.value).id;
  }

  CacheRegistry registry_{test_platform()};
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::filesystem::path dir_;

 private:
  static inline devserver::Harness* server_ = nullptr;
  static inline int counter_ = 0;
};

}  // namespace kivo::core::testing
