// OrgRegistry: the organisations a mount serves, each with its service client and its mount
// filter.
//
// The engine registers every configured organisation once while it is built
// (`add_org_sync`); afterwards the registry is only read: `is_repo_mounted` tells the
// engine's name lookup whether a repository of an organisation is shown, and `client` hands
// the data layer's operations the organisation's `ServiceClient`. Organisation and repository
// names are compared byte for byte (case matters). No entry is ever removed.
//
// Owned by the data layer (`KivoData`), which lives as long as the engine. Thread-safe: both
// maps are split into shards behind read-write locks, each held only for one look-up or
// insert; nothing here waits on the network or on a task. Calls only the tracing facade.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "client/service_client.hpp"
#include "core/kivo_data/error.hpp"
#include "platform/expected.hpp"

namespace kivo::core {

struct MountNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using RepoNameSet = std::unordered_set<std::string, MountNameHash, std::equal_to<>>;

// Which repositories of an organisation are mounted: no set mounts every repository; a set
// mounts exactly the names in it (an empty set mounts none).
using MountSpec = std::optional<RepoNameSet>;

class OrgRegistry {
 public:
  OrgRegistry() = default;
  OrgRegistry(const OrgRegistry&) = delete;
  OrgRegistry& operator=(const OrgRegistry&) = delete;

  // Registers the organisation: its client is kept unless the name already has one (the first
  // client stays; a null client is not kept); its mount spec replaces any earlier spec. Never
  // fails, never waits on I/O.
  void add_org_sync(std::string name, std::shared_ptr<client::ServiceClient> client, MountSpec mount_spec);

  // Whether the repository is to be mounted. An organisation that was never registered, or
  // registered without a set, mounts every repository.
  bool is_repo_mounted(std::string_view org, std::string_view repo) const;

  // The organisation's client, or DataError OrgNotFound carrying the name.
  platform::Expected<std::shared_ptr<client::ServiceClient>, DataError> client(std::string_view org) const;

 private:
  static constexpr std::size_t kShards = 8;
  template <class V>
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V, MountNameHash, std::equal_to<>> entries;
  };
  template <class V>
  using Shards = std::array<Shard<V>, kShards>;
  static std::size_t shard_of(std::string_view name) { return MountNameHash{}(name) % kShards; }

  Shards<std::shared_ptr<client::ServiceClient>> clients_;
  Shards<MountSpec> filters_;
};

}  // namespace kivo::core
