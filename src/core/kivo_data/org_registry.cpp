/*
 * Keeps clients and mount specs in two maps sharded by name hash, each shard behind its own
 * read-write lock; registration writes both maps, and each look-up reads one.
 */
#include "core/kivo_data/org_registry.hpp"

#include <mutex>
#include <utility>

#include "platform/tracing.hpp"

namespace kivo::core {

void OrgRegistry::add_org_sync(std::string name, std::shared_ptr<client::ServiceClient> client,
                               MountSpec mount_spec) {
  namespace tracing = platform::tracing;
  KIVO_SPAN(span, tracing::Level::Debug, "kivo_core::kivo_data", "KivoData::add_org_sync", {"name", name});
  if (client) {
    auto& shard = clients_[shard_of(name)];
    std::unique_lock lock(shard.mu);
    // Copies the name, because it is moved into the filter map below; a repeated registration
    // keeps the first client.
    shard.entries.try_emplace(name, std::move(client));  // an existing client stays
  }
  MountSpec replaced;
  {
    auto& shard = filters_[shard_of(name)];
    std::unique_lock lock(shard.mu);
    auto [it, added] = shard.entries.try_emplace(std::move(name), std::nullopt);
    // The previous spec moves into `replaced` and is destroyed after the lock is released.
    replaced = std::exchange(it->second, std::move(mount_spec));
  }
}

bool OrgRegistry::is_repo_mounted(std::string_view org, std::string_view repo) const {
  const auto& shard = filters_[shard_of(org)];
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(org);
  // For example, a set holding only "a" mounts "a" but not "b".
  if (it == shard.entries.end() || !it->second.has_value()) return true;
  return it->second->find(repo) != it->second->end();
}

platform::Expected<std::shared_ptr<client::ServiceClient>, DataError> OrgRegistry::client(std::string_view org) const {
  const auto& shard = clients_[shard_of(org)];
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(org);
  if (it == shard.entries.end()) return platform::Unexpected(DataError::org_not_found(std::string(org)));
  return it->second;
}

}  // namespace kivo::core
