// Small path helpers of the engine, beside its repository-location operations
// (KivoLL::resolve_repo_location and friends, defined in location.cpp).
//
// Pure functions over text; thread-safe; call nothing.
#pragma once

#include <string>
#include <string_view>

namespace kivo::core::ll {

// The key of a repository in the engine's per-repository maps: org "/" repo.
std::string repo_key(std::string_view org, std::string_view repo);

// The repository-relative path of `name` inside the directory at `parent_path`: the name alone
// at the repository root (empty parent path), else parent "/" name.
std::string child_path(std::string_view parent_path, std::string_view name);
// The same, made in place: `path` (a directory's) becomes its child's.
void append_child_path(std::string& path, std::string_view name);

}  // namespace kivo::core::ll
