// Private directories: directories of our own opened so that nobody else can redirect them.
//
// A tree of private directories starts at a root that is checked once (a directory owned by this
// user and not writable by group or others: nobody else can add, swap or remove its entries) and
// held open; every directory below it is opened relative to its parent's descriptor without
// following symbolic links (openat with O_DIRECTORY | O_NOFOLLOW), must be owned by this user
// and is restricted to mode 0700. Files inside are then opened and removed with *at calls
// relative to their directory's descriptor, never by following a path again.
//
// Used by the disk cache's stores and the memory-mapped heaps' directories. Stateless free
// functions and a move-only descriptor holder; thread-safe. Blocking file-system calls: use them
// at construction and drop time, not on a busy worker loop. Calls nothing of ours.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "platform/io_error.hpp"

namespace kivo::platform {

// An open directory and the path it was opened at (for messages). Closes it when dropped.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  DirHandle(DirHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; the holder is closed afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Makes each missing component of `dir` with mode 0700. Existing components are used as they
// are (links followed: a home directory may live on another disk); they must be directories.
Expected<void, IoError> make_missing_dirs(const std::filesystem::path& dir);

// Opens `dir` as the checked root of a private tree, making it and its missing parents (0700)
// first. A symbolic link at `dir` is followed (the caller named the path), but the directory it
// opens must be owned by this user and not writable by group or others; the error names the path
// and the reason.
Expected<DirHandle, IoError> open_checked_root(const std::filesystem::path& dir);

// Opens an existing directory by path, links followed, without any check (the parent of a
// private directory that lives in a shared place, such as the temporary directory).
Expected<DirHandle, IoError> open_dir_following(const std::filesystem::path& dir);

// What open_private_dir_at found at the name.
struct PrivateDir {
  DirHandle dir;
  bool replaced_link = false;  // a symbolic link stood there: removed (its target untouched)
};

// Opens `name` in `parent` as a directory this user owns, without following links: a missing
// one is made (0700); a symbolic link is removed, its target left alone, and a directory made in
// its place; an existing directory must be owned by this user and is restricted to mode 0700.
// Anything else (a file, a directory of another user) is an error naming the path and the reason.
Expected<PrivateDir, IoError> open_private_dir_at(const DirHandle& parent, const std::string& name);

// The names in the directory `fd` (without "." and ".."), read through a description of its own
// (the caller's descriptor and its position are left alone).
Expected<std::vector<std::string>, IoError> list_dir_at(int fd, const std::filesystem::path& shown);

// Removes everything below the directory `fd` (shown as `shown` in errors) except the entry
// named `keep` at the top, without following symbolic links.
Expected<void, IoError> wipe_dir_at(int fd, const std::filesystem::path& shown, const std::string& keep = {});

}  // namespace kivo::platform
