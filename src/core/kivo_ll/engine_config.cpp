/*
 * Works out where the write buffer's files go and builds engine configurations. It covers the
 * temp-based default directory, a path comparison that ignores empty components, redirection under
 * a disk cache, and defaults that carry the process's user and group.
 */
#include "core/kivo_ll/engine_config.hpp"

#include <unistd.h>

namespace kivo::core::ll {

std::filesystem::path default_wal_dir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // When the system temporary directory cannot be found, "/tmp" is used instead.
  if (ec) tmp = "/tmp";
  return tmp / "kivofs-wal";
}

namespace {

// Equal component by component ("/tmp//kivofs-wal/" and "/tmp/kivofs-wal" are one directory).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto strip = [](const std::filesystem::path& p) {
    std::filesystem::path out;
    for (const auto& part : p) {
      // Skipping empty parts drops the empty final element that a trailing slash produces.
      if (!part.empty()) out /= part;
    }
    return out;
  };
  return strip(a) == strip(b);
}

}  // namespace

bool is_default_wal_dir(const std::filesystem::path& dir) { return same_path(dir, default_wal_dir()); }

std::filesystem::path resolve_wal_dir(const WalConfig& wal, const DiskCacheSetting& disk) {
  // Only the default directory is redirected: with a disk cache at "/c", the default becomes
  // "/c/wal", while an explicit directory is kept as given.
  if (disk.kind != DiskCacheSetting::Kind::Disabled && is_default_wal_dir(wal.dir))
    return std::filesystem::path(disk.path) / "wal";
  return wal.dir;
}

EngineConfig EngineConfig::defaults() {
  EngineConfig config;
  // These are the real ids of the calling process, read at the moment defaults() runs.
  config.uid = static_cast<std::uint32_t>(::getuid());
  config.gid = static_cast<std::uint32_t>(::getgid());
  return config;
}

EngineConfig EngineConfig::with_orgs(std::vector<OrgConfig> new_orgs) && {
  // The old list goes here, with its keys wiped by their own destructors.
  std::vector<OrgConfig> old = std::exchange(orgs, std::move(new_orgs));
  // Clearing destroys the replaced organisations here, before the configuration is moved out.
  old.clear();
  return std::move(*this);
}

}  // namespace kivo::core::ll
