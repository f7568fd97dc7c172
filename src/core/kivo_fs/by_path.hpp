// by_path: a path call made again from its path when what it had resolved was retired under it.
//
// A call by path acts on the path as it is when its turn comes. Between its walk and the engine
// call it then makes, the inodes it resolved may be retired: a change switch drops every inode of
// the repository, a removal or a move onto a file retires the file, a removal of a directory the
// directory. The engine then answers Stale (for an inode that is detached, or a record that left
// its table under the call), having done nothing with the call's bytes. The call is made again
// from its path, which now resolves to what is there (the switched tree, the moved file, or
// nothing, and then a write makes the file again), so no path call answers "stale". A read that
// was answered before the retirement keeps its answer: one revision, whole.
//
// Bounded: a call that meets Stale kPathAttempts times in a row (a retirement between every walk
// and its use) gives the last answer. Header-only, no state; used by the path filesystem's
// sources, which include the runtime.
#pragma once

#include "core/kivo_fs/error.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "platform/rt/task.hpp"

namespace kivo::core::fs {

// How many times one path call is made in all.
inline constexpr int kPathAttempts = 16;

// Whether the engine answered that an inode the call had resolved was retired under it.
inline bool retired_under_call(const FsError& error) {
  const FsError::Ll* engine_error = error.get_if<FsError::Ll>();
  return engine_error != nullptr && engine_error->error.is<ll::LlError::Stale>();
}

// Runs `attempt()` (a task resolving its path and acting on it) until it answers anything but
// Stale, at most kPathAttempts times. `attempt` is kept here for the whole call.
template <class T, class Attempt>
platform::rt::Task<FsResult<T>> by_path(Attempt attempt) {
  for (int made = 1;; ++made) {
    FsResult<T> result = co_await attempt();
    if (result || made == kPathAttempts || !retired_under_call(result.error())) co_return result;
  }
}

}  // namespace kivo::core::fs
