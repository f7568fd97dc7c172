// HeapDir: the directory of one memory-mapped heap, made and held so that nobody else's files
// are used and no live heap's files are wiped.
//
// Rules it keeps (the heap directories usually sit in the shared temporary directory):
// - Directories are made with mode 0700 (missing parents too; existing parents, such as the
//   shared temporary directory, are used as they are); files inside are the heap's own business
//   (chunk files are made 0600 by MmapHeap).
// - An existing entry is used only if `lstat` shows a directory owned by this user; a symbolic
//   link at the path is removed (its target is left alone) and a directory made in its place;
//   anything else is an error. Everything inside is opened relative to the directory's file
//   descriptor, never by following a path again.
// - A heap holds an exclusive `flock` on the file "heap.lock" inside its directory for as long
//   as it lives. A second heap asked for a directory whose lock is held does not touch it: it
//   makes a private directory beside it ("<name>-<pid>-<n>") and records a warning event.
// - Having the lock, the heap wipes whatever an earlier (dead) heap left in the directory.
// - `unique_temp_dir` makes a fresh directory in the temporary directory and never adopts a
//   name someone else made: a taken name takes the next counter value.
//
// Ownership: a HeapDir is owned by its MmapHeap; releasing it removes the lock file and then the
// directory if it is empty. Move-only; not thread-safe (its owner serialises). Blocking file
// system calls: use at construction and drop time, not on a busy worker loop. Calls tracing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/io_error.hpp"

namespace kivo::core {

using platform::IoError;

inline constexpr std::string_view kHeapLockName = "heap.lock";

class HeapDir {
 public:
  // Makes or takes `requested` (or a private sibling when another heap holds it), locks it and
  // wipes what it holds besides the lock file.
  static platform::Expected<HeapDir, IoError> acquire(const std::filesystem::path& requested);

  HeapDir() = default;
  HeapDir(HeapDir&& other) noexcept;
  HeapDir& operator=(HeapDir&& other) noexcept;
  ~HeapDir();

  // The directory in use: the requested one, or the private sibling.
  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return dir_fd_; }

  // Unlinks the lock file, drops the lock and removes the directory if it is empty. Failures are
  // ignored. The destructor calls it.
  void release() noexcept;

 private:
  std::filesystem::path path_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The platform's temporary directory, chosen as std::filesystem::temp_directory_path chooses it
// (the first set of TMPDIR, TMP, TEMP and TEMPDIR, else /tmp; an empty value counts as unset),
// or, when it is missing or not a directory, an error naming it, where it came from and why.
platform::Expected<std::filesystem::path, IoError> temp_dir();

// The temporary directory joined with "<prefix>-<pid>-<n>", made here with mode 0700. `n` comes
// from a process-wide counter starting at 0, shared by every prefix; a name that exists already
// is skipped for the next value.
platform::Expected<std::filesystem::path, IoError> unique_temp_dir(std::string_view prefix);

// Removes the directories "<prefix>-<pid>-<n>" (for each of `prefixes`) in the temporary
// directory that a process which is gone left behind: only when that pid is not alive, the
// directory (not a link) is owned by this user, and no heap lock inside it (at its top or one
// level down) is held. Never this process's own. Each removal is an info event; failures are
// skipped. Returns how many were removed.
std::size_t remove_dead_temp_dirs(std::initializer_list<std::string_view> prefixes);

// Makes `dir` and its missing parents with mode 0700. An existing `dir` must be a directory (not
// a symbolic link) owned by this user; existing parents are used as they are.
platform::Expected<void, IoError> make_private_dirs(const std::filesystem::path& dir);

}  // namespace kivo::core
