// Seeds a Store from a JSON fixture (docs/devserver.md describes the format): organisations, their
// repositories with commits (files given inline or read from a directory beside the fixture), changes,
// conflicts and bookmarks, and the API keys. Called once at start-up and on a control reset, before or
// while the server runs (the store locks itself). Reads only the fixture file and the directories it names.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "store.hpp"

namespace kivo::devserver {

Result<bool> load_fixture_file(Store& store, const std::filesystem::path& path);
Result<bool> load_fixture_json(Store& store, const nlohmann::json& fixture, const std::filesystem::path& base_dir);

}  // namespace kivo::devserver
