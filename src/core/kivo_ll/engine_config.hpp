// EngineConfig: everything an engine is built from, with its defaults, and the test seams of
// its construction (EngineOptions).
//
// The Python `connect` fills one from `EngineConfig::defaults()` and the user's settings and
// hands it to `KivoLL::create`, which keeps it for the engine's life (lookup reads each
// organisation's repository list from it). Also here: where the write buffer keeps its chunk
// files (`default_wal_dir`, `resolve_wal_dir`).
//
// Plain values; copy and move freely. API keys live in zeroizing strings and are wiped when an
// OrgConfig goes. Light header on purpose (the Python binding and the path filesystem include
// it): no Asio, no gRPC. Calls nothing but the file-system path helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/retry.hpp"
#include "client/service_client.hpp"
#include "client/types.hpp"
#include "core/kivo_data/ignore_rules.hpp"
#include "core/kivo_data/cache/registry.hpp"
#include "core/kivo_data/org_registry.hpp"
#include "core/kivo_data/prefetch_config.hpp"
#include "platform/clock.hpp"
#include "platform/expected.hpp"
#include "platform/secret.hpp"

namespace kivo::core::ll {

// The memory share of the data layer's caches, and the disk tier (also the home of the
// engine's local directories).
using MemorySetting = CacheMemoryConfig;
using DiskCacheSetting = DiskCacheConfig;

// The service's endpoints when the configuration names none (deployment values).
inline constexpr const char* kDefaultApiBaseUrl = "https://api.kivo.invalid";
inline constexpr const char* kDefaultVcsUrl = "https://vcs.kivo.invalid";

// One organisation to mount.
struct OrgConfig {
  std::string name;
  // The configured repositories and their starting revisions, in order, duplicates kept.
  std::vector<std::pair<std::string, std::optional<client::Revision>>> repos;
  client::SecretText api_key;
  // No set: every repository of the organisation is mounted; a set mounts exactly those.
  MountSpec mounted_repos;
};

// The temporary directory joined with "kivofs-wal".
std::filesystem::path default_wal_dir();

// The write buffer's settings.
struct WalConfig {
  std::filesystem::path dir = default_wal_dir();
  std::chrono::milliseconds idle_flush_delay{500};  // an entry quiet this long is flushed
  std::chrono::milliseconds max_dirty_age{10'000};  // an entry dirty this long is flushed anyway
  std::chrono::milliseconds sweep_period{100};      // the sweeper's tick
  std::uint64_t chunk_size = 64ull << 20;           // first and minimum chunk of the heap
};

// Whether `dir` names the default directory (compared as paths).
bool is_default_wal_dir(const std::filesystem::path& dir);

// The configured `dir`, except that the default directory gives way to "wal" under a disk
// cache's path when there is one. Compared as paths (component by component), not as text.
std::filesystem::path resolve_wal_dir(const WalConfig& wal, const DiskCacheSetting& disk);

struct EngineConfig {
  PrefetchConfig prefetch;
  MemorySetting cache_memory = MemorySetting::automatic();
  DiskCacheSetting disk_cache = DiskCacheSetting::disabled();
  std::vector<OrgConfig> orgs;  // in mount order
  WalConfig wal;
  std::string api_base_url = kDefaultApiBaseUrl;  // without its "/v1" suffix
  std::string vcs_url = kDefaultVcsUrl;
  std::uint32_t uid = 0;  // owner shown on every inode
  std::uint32_t gid = 0;
  client::AccessMode access_mode = client::AccessMode::kReadWrite;

  // The defaults; the temporary directory, the real user id and group id are read now.
  static EngineConfig defaults();
  // Replaces the organisation list (the old entries, and their keys, are wiped).
  EngineConfig with_orgs(std::vector<OrgConfig> new_orgs) &&;
};

// How an organisation's service client is made: by default `ServiceClient::create` with the
// organisation's key and the configuration's two endpoints (or a builder carrying `retry` when
// the options give one).
using ServiceClientFactory = std::function<platform::Expected<std::shared_ptr<client::ServiceClient>, client::TransportError>(
    const OrgConfig& org, const EngineConfig& config)>;

// Seams of the construction for tests; the defaults are what production uses.
struct EngineOptions {
  std::shared_ptr<platform::Clock> clock;              // null: the system clocks
  CacheRegistry* registry = nullptr;                   // null: the process-wide registry
  std::optional<IgnoreEnvironment> ignore_environment;  // none: the real home and /etc
  std::optional<client::RetryConfig> retry;             // none: the client's defaults
  ServiceClientFactory make_client;                     // empty: see ServiceClientFactory
};

}  // namespace kivo::core::ll
