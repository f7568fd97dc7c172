/*
 * Creates and opens private directory trees. make_missing_dirs and open_checked_root make and
 * check the root by path; open_private_dir_at then works through the parent's descriptor, looping
 * until fstatat, openat and fstat agree on one directory owned by this user. list_dir_at and
 * wipe_dir_at read and clear a directory through descriptors only. Failures return as IoError
 * values whose message names the path the caller gave, and DirHandle owns each descriptor and
 * closes it when replaced or dropped.
 */
#include "platform/os/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

// Owner read, write and search only: the mode for every directory made here and enforced on each
// directory opened below the root.
constexpr mode_t kDirMode = 0700;
// Entries can change under us (another process racing for the same name); a few rounds settle it.
constexpr int kAttempts = 16;

// Message is the action and the path joined by a space, such as "creating directory /a/b".
Unexpected<IoError> os_error(int err, std::string_view what, const fs::path& path) {
  return Unexpected(IoError::os(err, std::string(what) + " " + path.string()));
}

// Device and inode identify the object itself, whereas a name can be swapped for another object
// between two calls.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Keeps only permission and special bits as four octal digits: a directory mode of 040755 gives
// "0755".
std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  // Without this guard a self-move would close fd_ and then keep the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks the path one prefix at a time: "/a/b" checks "/", then "/a", then "/a/b".
Expected<void, IoError> make_missing_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR, "not a directory:", prefix);
      continue;
    }
    // Only a missing component is made; any other failure of stat, such as no permission, stops
    // the walk.
    if (errno != ENOENT) return os_error(errno, "inspecting", prefix);
    // EEXIST is accepted because another process may make the same directory between the stat and
    // the mkdir.
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return os_error(errno, "creating directory", prefix);
  }
  return {};
}

Expected<DirHandle, IoError> open_dir_following(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "opening directory", dir);
  return DirHandle(fd, dir);
}

Expected<DirHandle, IoError> open_checked_root(const fs::path& dir) {
  if (auto made = make_missing_dirs(dir); !made) return Unexpected(made.error());
  auto opened = open_dir_following(dir);
  if (!opened) return opened;
  struct stat st {};
  // Ownership and mode are read from the open descriptor, so they describe the directory actually
  // held even if the path is changed afterwards.
  if (::fstat(opened->fd(), &st) != 0) return os_error(errno, "inspecting", dir);
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return Unexpected(IoError::other(dir.string() + " is owned by uid " + std::to_string(st.st_uid) +
                                     ", not by this user (uid " + std::to_string(me) + ")"));
  }
  // A group- or other-writable root would let other users add, rename or remove entries below it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Unexpected(IoError::other(dir.string() + " is writable by group or others (mode " +
                                     octal_mode(st.st_mode) + ")"));
  }
  return opened;
}

Expected<PrivateDir, IoError> open_private_dir_at(const DirHandle& parent, const std::string& name) {
  const fs::path shown = parent.path() / name;
  PrivateDir result;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link show as itself, not as its target.
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return os_error(errno, "inspecting", shown);
      if (::mkdirat(parent.fd(), name.c_str(), kDirMode) != 0 && errno != EEXIST)
        return os_error(errno, "creating directory", shown);
      continue;  // look again: what we open must be what fstatat saw
    }
    // The link is unlinked, never followed; the next round finds the name missing and makes a
    // directory there.
    if (S_ISLNK(st.st_mode)) {
      if (::unlinkat(parent.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
        return os_error(errno, "removing symbolic link", shown);
      result.replaced_link = true;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR, "not a directory:", shown);
    if (st.st_uid != ::geteuid()) {
      return Unexpected(
          IoError::os(EACCES, shown.string() + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user"));
    }
    // O_NOFOLLOW makes openat fail with ELOOP if a link was put at the name since fstatat, which
    // sends the loop round again.
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile
      return os_error(errno, "opening directory", shown);
    }
    DirHandle dir(fd, shown);
    struct stat opened {};
    // A different device or inode means the name was replaced after the checks; the loop retries
    // and dropping `dir` closes this descriptor.
    if (::fstat(fd, &opened) != 0 || !same_file(st, opened)) continue;
    // fchmod acts on the opened directory, so the mode lands on the object that passed the checks.
    if ((opened.st_mode & 07777) != kDirMode && ::fchmod(fd, kDirMode) != 0)
      return os_error(errno, "restricting directory", shown);
    result.dir = std::move(dir);
    return result;
  }
  // Reached only after 16 rounds in a row each found the entry changed.
  return os_error(EAGAIN, "directory keeps changing:", shown);
}

Expected<std::vector<std::string>, IoError> list_dir_at(int fd, const fs::path& shown) {
  // A fresh open description: a dup would share (and move) the caller's directory position.
  const int scan_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return os_error(errno, "scanning", shown);
  // On success the DIR stream owns scan_fd and closedir closes it; on failure it is closed here,
  // with errno saved first because close may change it.
  DIR* dir = ::fdopendir(scan_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(scan_fd);
    return os_error(err, "scanning", shown);
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Expected<void, IoError> wipe_dir_at(int fd, const fs::path& shown, const std::string& keep) {
  auto names = list_dir_at(fd, shown);
  if (!names) return Unexpected(names.error());
  for (const std::string& name : *names) {
    // An empty `keep` keeps nothing; the recursive calls pass no `keep`, so it spares only an
    // entry at the top level.
    if (!keep.empty() && name == keep) continue;
    // Unlinking first removes files and links in one call; ENOENT counts as done since the entry
    // is already gone.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // EISDIR or EPERM is what unlinking a directory reports, so only those lead to emptying it as
    // a directory.
    if (errno != EISDIR && errno != EPERM) return os_error(errno, "removing", shown / name);
    // O_NOFOLLOW keeps the descent from entering a link put at the name after the unlink attempt.
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return os_error(errno, "opening", shown / name);
    auto wiped = wipe_dir_at(child, shown / name);
    ::close(child);
    if (!wiped) return wiped;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno, "removing", shown / name);
  }
  return {};
}

}  // namespace kivo::platform
