// The set-up the engine benchmarks share: a local service seeded with one organisation "bench"
// (API key "bench-key") and its repositories, and an engine against it with a cache large
// enough for the benchmarks' files and no prefetching. Header-only (one benchmark per .cpp).
// Single-threaded use from main; the engine is dropped before the service stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"
#include "server.hpp"

namespace kivo::bench {

// A repository of one commit ("{name}1", bookmark "main") holding `files` (path -> content).
inline nlohmann::json one_commit_repo(const std::string& name, nlohmann::json files) {
  return nlohmann::json{{"name", name},
                        {"commits", {{{"id", name + "1"}, {"files", std::move(files)}}}},
                        {"bookmarks", {{"main", name + "1"}}}};
}

struct EngineFixtureOptions {
  std::optional<std::int64_t> max_request_bytes;                // the service's default when unset
  std::function<void(core::ll::EngineConfig&)> tune = nullptr;  // last changes to the engine's configuration
};

class EngineFixture {
 public:
  explicit EngineFixture(nlohmann::json repos, EngineFixtureOptions options = {}) {
    nlohmann::json fixture = {{"api_keys", {{{"key", "bench-key"}, {"orgs", {"*"}}}}},
                              {"orgs", {{{"name", "bench"}, {"repos", std::move(repos)}}}}};
    devserver::ServerConfig server_config;
    server_config.fixture_json = std::move(fixture);
    server_config.control_http = false;
    server_config.page_size = 1000;
    if (options.max_request_bytes) server_config.max_request_bytes = *options.max_request_bytes;
    auto started = devserver::DevServer::start(std::move(server_config));
    if (!started) throw std::runtime_error("devserver did not start");
    server_ = std::move(*started);

    core::ll::EngineConfig config = core::ll::EngineConfig::defaults();
    config.api_base_url = server_->addresses().http;
    config.vcs_url = server_->addresses().grpc_url;
    config.cache_memory = core::ll::MemorySetting::explicit_bytes(std::uint64_t{1} << 30);  // holds 64 MiB files
    config.prefetch.enabled = false;
    if (options.tune) options.tune(config);
    std::vector<core::ll::OrgConfig> orgs;
    orgs.push_back(core::ll::OrgConfig{"bench", {}, client::SecretText(std::string("bench-key")), std::nullopt});
    config = std::move(config).with_orgs(std::move(orgs));
    auto made = platform::rt::block_on(core::ll::KivoLL::create(std::move(config)));
    if (!made) throw std::runtime_error(to_string(made.error()));
    engine_ = std::move(*made);
  }

  ~EngineFixture() { engine_.reset(); }

  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  core::ll::KivoLL& engine() { return *engine_; }

  // Handles of every component of `names` from the root ("bench", repository, ...), each keeping
  // its inode; throws on a failed lookup.
  std::vector<core::ll::EntryRef> walk(std::vector<std::string> names) {
    return platform::rt::block_on(walk_task(*engine_, std::move(names)));
  }

 private:
  static platform::rt::Task<std::vector<core::ll::EntryRef>> walk_task(core::ll::KivoLL& engine,
                                                                       std::vector<std::string> names) {
    std::vector<core::ll::EntryRef> steps;
    core::ll::InodeRef root = engine.root();
    for (const std::string& name : names) {
      const core::ll::InodeRef& parent = steps.empty() ? root : steps.back().inode;
      core::ll::LlResult<core::ll::EntryRef> next = co_await engine.lookup(parent, name);
      if (!next) throw std::runtime_error(name + ": " + to_string(next.error()));
      steps.push_back(std::move(*next));
    }
    co_return steps;
  }

  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<core::ll::KivoLL> engine_;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kivo::bench
