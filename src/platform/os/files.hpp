// Small file-system helpers of the platform: whole-file reads and the user's home directory.
//
// Stateless free functions; safe from any thread (home_dir reads the environment and the
// password database, which other threads must not be changing at the same moment).
// Blocking: call them from the blocking pool or at construction time, not on a worker loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/expected.hpp"

namespace kivo::platform {

// The whole content of the file at `path` (symbolic links followed). A directory fails with
// is_a_directory; any other failure carries the system's error.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The current user's home directory: HOME when it is set and not empty, else the home
// directory of the user's password-database entry; nullopt when neither gives a non-empty
// path.
std::optional<std::filesystem::path> home_dir();

}  // namespace kivo::platform
