// Engines built by KivoLL::create against the local service, for the engine's tests.
//
// A suite derives from EngineServiceTest and starts one in-process local service for itself in
// SetUpTestSuite (`start_server` with the suite's own fixture JSON next to its tests); each test
// gets the service reset, a scratch directory (usable as a disk-cache path), a clock it moves by
// hand, a private cache registry, a private home for the global ignore rules and fast retries.
// `config()` names the service's organisations with the test key and endpoints; `make_engine`
// builds an engine and fails the test when construction fails.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/service_client.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "engine_fixture.hpp"
#include "patience.hpp"
#include "platform/clock.hpp"
#include "platform/rt/runtime.hpp"
#include "registry_drain.hpp"
#include "test_harness.hpp"

namespace kivo::core::ll::testing {

namespace rt = platform::rt;

// Runs a task on a worker and waits for it. The result is handed over on the worker itself, not
// through Asio's system executor, whose threads may still be busy when the test binary exits.
template <class T>
T run(rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt::Runtime::global().executor(), std::move(task), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    asio::co_spawn(rt::Runtime::global().executor(), std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
  }
  return future.get();
}

inline client::RetryConfig fast_retry() {
  client::RetryConfig r;
  r.initial_interval = std::chrono::milliseconds(1);
  r.max_interval = std::chrono::milliseconds(5);
  // Long enough that a transient failure is retried however slow the machine; a test whose
  // service keeps failing waits this long.
  r.max_elapsed_time = std::chrono::seconds(2);
  return r;
}

inline RegistryPlatform fixed_registry_platform() {
  RegistryPlatform p;
  p.physical_memory = [] { return std::uint64_t{16} << 30; };
  p.device_of = [](const std::string&) { return std::optional<std::uint64_t>(1); };
  p.free_bytes = [](const std::string&) { return std::optional<std::uint64_t>(std::uint64_t{100} << 30); };
  return p;
}

class EngineServiceTest : public ::testing::Test {
 protected:
  // For SetUpTestSuite: the suite's own fixture (a path relative to the source tree). Blobs go
  // out in chunks of `chunk_size` bytes: the small default makes every download span several.
  static void start_server(const std::string& fixture, bool prune_empty_dirs = false,
                           std::uint32_t chunk_size = devserver::HarnessOptions{}.chunk_size) {
    devserver::HarnessOptions options;
    options.fixture = fixture;
    options.prune_empty_dirs = prune_empty_dirs;
    options.chunk_size = chunk_size;
    server_ = new devserver::Harness(options);
  }
  static void stop_server() {
    delete server_;
    server_ = nullptr;
  }

  // Work an engine started may still run after the test let the engine go (a shared download
  // retrying, the reads of a conflict text nobody waits for) and hold the data layer, which
  // withdraws from the registry when it goes: the registry must outlive it.
  ~EngineServiceTest() override { kivo::core::testing::wait_for_registered_data_layers(registry_); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the suite did not start its local service";
    server_->reset(true);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-engine-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  devserver::Harness& server() { return *server_; }
  devserver::Controller& control() { return server_->control(); }
  const std::filesystem::path& dir() const { return dir_; }
  platform::ManualClock& clock() { return *clock_; }

  // One organisation entry with the test key; repositories and filter as given.
  OrgConfig org(std::string name, std::vector<std::pair<std::string, std::optional<client::Revision>>> repos = {},
                MountSpec mounted = std::nullopt) const {
    return OrgConfig{std::move(name), std::move(repos), client::SecretText(server_->api_key()), std::move(mounted)};
  }

  // The defaults, with the local service's endpoints, the organisations "acme" and "other", a
  // fixed cache memory share and no prefetching.
  EngineConfig config() const {
    EngineConfig c = EngineConfig::defaults();
    c.api_base_url = server_->rest_base_url();
    c.vcs_url = server_->grpc_url();
    c.cache_memory = MemorySetting::explicit_bytes(std::uint64_t{64} << 20);
    c.prefetch.enabled = false;
    std::vector<OrgConfig> orgs;
    orgs.push_back(org("acme"));
    orgs.push_back(org("other"));
    return std::move(c).with_orgs(std::move(orgs));
  }

  EngineOptions options() {
    EngineOptions o;
    o.clock = clock_;
    o.registry = &registry_;
    o.ignore_environment = ignore_env();
    o.retry = fast_retry();
    return o;
  }

  // A home without any global ignore rules.
  IgnoreEnvironment ignore_env() const {
    IgnoreEnvironment env = IgnoreEnvironment::system();
    auto home = dir_ / "home";
    env.home_dir = [home] { return std::optional<std::filesystem::path>(home); };
    env.system_config = dir_ / "no-such-etc" / "config.toml";
    return env;
  }

  std::shared_ptr<KivoLL> make_engine(EngineConfig c, InvalidationCallback invalidate = {}) {
    return make_engine(std::move(c), options(), std::move(invalidate));
  }
  std::shared_ptr<KivoLL> make_engine(EngineConfig c, EngineOptions o, InvalidationCallback invalidate = {}) {
    auto made = run(KivoLL::create(std::move(c), std::move(invalidate), std::move(o)));
    EXPECT_TRUE(made.has_value()) << (made ? "" : to_string(made.error()));
    return made ? *made : nullptr;
  }
  std::shared_ptr<KivoLL> make_engine() { return make_engine(config()); }

  // The repository root "repo" under the organisation's inode, backed by the root tree of the
  // bookmark, as lookup makes it.
  InodeRef repo_root(KivoLL& engine, const std::string& org, const std::string& repo, const std::string& repo_id,
                     const std::string& bookmark) {
    const InodeNo org_addr = *engine.org_map().addr_of(org);
    return make_child(engine, org_addr, repo, InodeType::kDirectory, InodeBacking::tracked_tree(root_tree(repo_id, bookmark)));
  }

  client::TreeId root_tree(const std::string& repo_id, const std::string& bookmark) {
    return client::TreeId(server_->root_tree(repo_id, server_->bookmark_commit(repo_id, bookmark)).bytes);
  }
  client::CommitId bookmark_commit(const std::string& repo_id, const std::string& bookmark) {
    return client::CommitId(server_->bookmark_commit(repo_id, bookmark).bytes);
  }
  client::ChangeId bookmark_change(const std::string& repo_id, const std::string& bookmark) {
    return client::ChangeId(server_->bookmark_change(repo_id, bookmark).bytes);
  }

  // How many requests wait for the repository's revision lock, whose write side is its write
  // handle: a test that starts an operation behind a holder waits until it is queued there
  // (wait_for_state), never for a time in which it should have got there.
  static std::size_t handle_queue(KivoLL& engine, const std::string& org, const std::string& repo) {
    auto state = engine.data()->repo_state(org, repo);
    return state ? state->current->lock.snapshot().queued : 0;
  }

  // handle_queue, plus the requests waiting for an inode's lock, a repository's gate or its turn
  // (every engine lock an operation may queue on): for a test that does not care which it waits for.
  static std::size_t queued_ops(KivoLL& engine, const std::string& org, const std::string& repo) {
    return handle_queue(engine, org, repo) + engine.inode_locks().waiting() + engine.repo_gates().waiting() +
           engine.repo_turns().waiting();
  }

  // Every call the service received, summed.
  std::uint64_t total_calls() {
    std::uint64_t n = 0;
    for (const auto& [method, count] : control().counters()) n += count;
    return n;
  }

  CacheRegistry registry_{fixed_registry_platform()};
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();

 private:
  std::filesystem::path dir_;
  static inline devserver::Harness* server_ = nullptr;
};

}  // namespace kivo::core::ll::testing
