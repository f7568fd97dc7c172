/*
 * Turns a snapshot of a KivoConfig into a running filesystem. engine_config_from validates in a
 * fixed order: starting revisions for each repo, then the mount filter, then the access mode. It
 * returns the first failure as a PendingError, and otherwise builds a one-organisation
 * EngineConfig from the defaults, overriding only the optional settings present. connect_work
 * awaits engine creation and registers the engine only after creation succeeded.
 */
#include "python/connect.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "python/engine_keeper.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::py {

namespace {

using platform::Unexpected;

using RepoPairs = std::vector<std::pair<std::string, std::optional<client::Revision>>>;

// Each repository's name with its starting revision, in order; the first bad pair of options
// ends it.
platform::Expected<RepoPairs, PendingError> starting_revisions(std::vector<RepoSpec>& repos) {
  RepoPairs pairs;
  pairs.reserve(repos.size());
  // Takes the specs by non-const reference because each name is moved out; the snapshot is
  // consumed anyway.
  for (RepoSpec& repo : repos) {
    auto revision = revision_from_py_options(repo.bookmark, repo.change_id);
    if (!revision) return Unexpected(std::move(revision.error()));
    pairs.emplace_back(std::move(repo.name), std::move(*revision));
  }
  return pairs;
}

// None, "all" and an empty list all mount every repository.
core::MountSpec mount_filter(MountedRepos mounted) {
  auto* only = std::get_if<MountedRepos::Only>(&mounted.value);
  if (only == nullptr || only->names.empty()) return std::nullopt;
  core::RepoNameSet names;
  for (std::string& name : only->names) names.insert(std::move(name));
  return names;
}

platform::Expected<client::AccessMode, PendingError> access_mode(const std::optional<std::string>& mode) {
  // Matching is exact, so "RW" or "read-only" fails with the ValueError below.
  if (!mode || *mode == "rw") return client::AccessMode::kReadWrite;
  if (*mode == "ro") return client::AccessMode::kReadOnly;
  return Unexpected(PendingError{ExcClass::ValueError, "invalid access mode '" + *mode + "', expected 'ro' or 'rw'"});
}

core::ll::DiskCacheSetting disk_cache_setting(std::optional<DiskCacheSpec> disk_cache) {
  if (!disk_cache) return core::ll::DiskCacheSetting::disabled();
  // A size turns the cache on with that limit, 0 included. Without a size, automatic is used with
  // the path alone.
  if (disk_cache->max_size_bytes) {
    return core::ll::DiskCacheSetting::enabled(std::move(disk_cache->path), *disk_cache->max_size_bytes);
  }
  return core::ll::DiskCacheSetting::automatic(std::move(disk_cache->path));
}

// The service client appends "/v1" itself, so one trailing "/v1" is dropped; nothing else is
// normalised.
std::string rest_base(std::string url) {
  if (std::string_view(url).ends_with("/v1")) url.resize(url.size() - 3);
  return url;
}

}  // namespace

platform::Expected<core::ll::EngineConfig, PendingError> engine_config_from(KivoConfigValue snapshot) {
  auto repos = starting_revisions(snapshot.repos);
  if (!repos) return Unexpected(std::move(repos.error()));
  core::MountSpec filter = mount_filter(std::move(snapshot.mounted_repos));
  auto mode = access_mode(snapshot.mode);
  if (!mode) return Unexpected(std::move(mode.error()));

  core::ll::OrgConfig org;
  org.name = std::move(snapshot.org);
  org.repos = std::move(*repos);
  org.api_key = std::move(snapshot.api_key);
  org.mounted_repos = std::move(filter);
  std::vector<core::ll::OrgConfig> orgs;
  orgs.push_back(std::move(org));
  core::ll::EngineConfig config = core::ll::EngineConfig::defaults().with_orgs(std::move(orgs));
  config.access_mode = *mode;

  // Settings that were not given keep the values from EngineConfig::defaults().
  if (snapshot.disk_cache) config.disk_cache = disk_cache_setting(std::move(snapshot.disk_cache));
  if (snapshot.api_base_url) config.api_base_url = rest_base(std::move(*snapshot.api_base_url));
  if (snapshot.vcs_url) config.vcs_url = std::move(*snapshot.vcs_url);
  return config;
}

platform::rt::Task<Outcome<MountedFilesystem>> connect_work(KivoConfigValue snapshot) {
  // Copied before the snapshot is moved into engine_config_from.
  std::string org = snapshot.org;  // the copy the filesystem object keeps
  auto config = engine_config_from(std::move(snapshot));
  if (!config) co_return Unexpected(std::move(config.error()));
  auto fs = co_await core::fs::KivoFs::create(std::move(*config));
  if (!fs) co_return Unexpected(fs_error_to_py(std::move(fs.error())));
  // Reached only when creation succeeded, so a failed connect registers nothing.
  track_engine(*fs);
  co_return MountedFilesystem{std::move(org), FsHandle(std::move(*fs))};
}

}  // namespace kivo::py
