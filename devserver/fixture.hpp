// Seeds a Store from a JSON fixture (docs/devserver.md describes the format): organisations, their
// repositories with commits (files given inline or read from a directory beside the fixture), changes,
// conflicts and bookmarks, and the API keys. Called once at start-up and on a control reset, before or
// while the server runs (the store locks itself); add_fixture_repo adds one repository to a running
// store. Reads only the fixture file and the directories it names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "store.hpp"

namespace kivo::devserver {

Result<bool> load_fixture_file(Store& store, const std::filesystem::path& path);
Result<bool> load_fixture_json(Store& store, const nlohmann::json& fixture, const std::filesystem::path& base_dir);

// Adds one repository object of the fixture format to `org` (made when missing), all or nothing.
// Commits may read "dir" trees below `base_dir`; without one, "dir" is refused. Errors:
// INVALID_ARGUMENT for a malformed repository (the message names the place), ALREADY_EXISTS when the
// organisation has a repository of that name or its id is taken.
Result<RepoRecord> add_fixture_repo(Store& store, const std::string& org, const nlohmann::json& repo,
                                    const std::optional<std::filesystem::path>& base_dir);

}  // namespace kivo::devserver
