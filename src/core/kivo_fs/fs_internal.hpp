// Helpers shared by the path filesystem's source files (not part of its interface).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/kivo_fs/error.hpp"
#include "core/kivo_ll/inode.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "platform/expected.hpp"

namespace kivo::core::fs {

inline platform::Unexpected<FsError> fail(FsError error) { return platform::Unexpected<FsError>(std::move(error)); }
inline platform::Unexpected<FsError> fail(ll::LlError error) {
  return platform::Unexpected<FsError>(FsError(std::move(error)));
}

inline bool is_not_found(const FsError& error) { return error.is<FsError::NotFound>(); }

// An entry a path call acts on through its directory: the directory's number, the entry's name
// and its path as the call was given it.
struct EntryAt {
  ll::InodeNo dir;
  std::string_view name;
  std::string_view path;
};
// The engine's error of a path call's step on `entries`, told by path (FsError::at): an error
// about an entry (its directory and name) by that entry's path, one about a directory (by its
// number) by the path of the directory of the entry it holds, anything else by the first entry's.
FsError told_by_path(ll::LlError error, std::initializer_list<EntryAt> entries);
// The engine's error of a path call's step on the entry it resolved at `path`.
inline FsError told_by_path(ll::LlError error, std::string path) { return FsError::at(std::move(error), std::move(path)); }

}  // namespace kivo::core::fs
