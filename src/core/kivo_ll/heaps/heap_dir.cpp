/*
 * Provides private, locked directories for heaps, plus cleanup of the temporary directories that
 * exited processes leave behind. HeapDir::acquire opens or creates a 0700 directory owned by this
 * user and takes a non-blocking flock on a lock file inside it. If the lock is held elsewhere, it
 * switches to a fresh sibling named "<name>-<pid>-<n>". It retries when the lock file or the
 * directory is swapped while it works, then wipes everything except the lock. release() unlinks
 * the lock and removes the directory, but only if its path still names the same inode.
 * remove_dead_temp_dirs takes every heap lock in a dead process's directory before wiping it.
 */
#include "core/kivo_ll/heaps/heap_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/private_dir.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {
namespace {

namespace fs = std::filesystem;
using platform::Expected;
using platform::Unexpected;
using platform::make_missing_dirs;
namespace tracing = platform::tracing;

// Tracing target for the warnings and info events below.
constexpr std::string_view kTarget = "kivo_core::mmap_heap";
constexpr mode_t kDirMode = 0700;
// Entries can change under us (another process racing for the same name); a few rounds settle it.
constexpr int kAttempts = 16;

// A counter per process, combined with the pid, gives each new name in a run its own suffix.
std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<std::uint64_t> g_private_counter{0};

Unexpected<IoError> os_error(int err, std::string_view what, const fs::path& path) {
  return Unexpected(IoError::os(err, std::string(what) + " " + path.string()));
}

// Resets fd to -1, so closing the same descriptor a second time does nothing.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Two stats refer to the same file when both device and inode match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens `path` as a directory this user owns, making it (mode 0700) when it is missing and
// replacing a symbolic link by a new directory (with a warning): the parent is opened as it is
// (it may be the shared temporary directory), the name relative to it without following links.
Expected<int, IoError> open_owned_dir(const fs::path& requested) {
  // Example: "a/b/" has an empty filename, so its parent path "a/b" is used, and the directory
  // opened is "b".
  const fs::path path = requested.has_filename() ? requested : requested.parent_path();  // "a/b/" names b
  auto parent = platform::open_dir_following(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!parent) return Unexpected(parent.error());
  auto opened = platform::open_private_dir_at(*parent, path.filename().string());
  if (!opened) return Unexpected(opened.error());
  if (opened->replaced_link)
    tracing::event(tracing::Level::Warn, kTarget, "a symbolic link stood at the heap directory; replaced by a new directory",
                   {{"dir", path.string()}});
  // Ownership of the descriptor passes to the caller, who must close it.
  return opened->dir.release();
}

Expected<void, IoError> wipe_at(int fd, const fs::path& shown, std::string_view keep) {
  return platform::wipe_dir_at(fd, shown, std::string(keep));
}

// "<name>-<pid>-<n>" beside `taken`, made fresh by this call.
Expected<fs::path, IoError> make_private_sibling(const fs::path& taken) {
  // Example: a sibling of ".../heap_chunks" is named like ".../heap_chunks-4242-0". On EEXIST the
  // counter moves to the next value, for up to 1000 tries.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate = taken.parent_path() / (taken.filename().string() + "-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(g_private_counter.fetch_add(1)));
    if (::mkdir(candidate.c_str(), kDirMode) == 0) return candidate;
    if (errno != EEXIST) return os_error(errno, "creating directory", candidate);
  }
  return os_error(EEXIST, "no free private directory name beside", taken);
}

enum class LockOutcome { kLocked, kBusy, kRetry };

// Takes the heap lock in the open directory `dir_fd`: kBusy when another heap holds it,
// kRetry when the lock file was unlinked by its dying owner while we opened it.
Expected<LockOutcome, IoError> lock_dir(int dir_fd, const fs::path& path, int& lock_fd) {
  const std::string name(kHeapLockName);
  // O_NOFOLLOW makes a symbolic link at the lock name fail with ELOOP instead of being followed.
  lock_fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    if (errno == ENOENT) return LockOutcome::kRetry;  // the directory itself was removed
    // Only the link itself is unlinked. An ENOENT here means someone else already removed it,
    // which is just as good.
    if (errno == ELOOP && (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT)) {
      tracing::event(tracing::Level::Warn, kTarget, "a symbolic link stood at the heap lock; removed (its target untouched)",
                     {{"dir", path.string()}});
      return LockOutcome::kRetry;
    }
    return os_error(errno, "opening heap lock in", path);
  }
  // LOCK_NB turns a lock held by another heap into EWOULDBLOCK rather than a wait.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close_fd(lock_fd);
    if (err == EWOULDBLOCK) return LockOutcome::kBusy;
    return os_error(err, "locking heap directory", path);
  }
  struct stat held {}, linked {};
  // If the owner unlinked the lock file between our open and our flock, we would be holding a lock
  // on an orphaned file. The inode check catches that, and the caller retries.
  if (::fstat(lock_fd, &held) != 0 || ::fstatat(dir_fd, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(held, linked)) {
    close_fd(lock_fd);
    return LockOutcome::kRetry;
  }
  return LockOutcome::kLocked;
}

}  // namespace

// Missing parents are made by make_missing_dirs. Only the last component goes through
// open_owned_dir and becomes a private 0700 directory.
Expected<void, IoError> make_private_dirs(const fs::path& dir) {
  if (dir.has_parent_path())
    if (auto parents = make_missing_dirs(dir.parent_path()); !parents) return parents;
  auto fd = open_owned_dir(dir);
  if (!fd) return Unexpected(fd.error());
  ::close(*fd);
  return {};
}

// Takes the first variable that is set and not empty, otherwise "/tmp". stat follows links, so the
// chosen path has to resolve to an existing directory.
Expected<fs::path, IoError> temp_dir() {
  const char* from = nullptr;
  const char* value = nullptr;
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      from = name;
      break;
    }
  }
  const fs::path dir = from != nullptr ? fs::path(value) : fs::path("/tmp");
  struct stat st {};
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0) err = errno;
  else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
  if (err == 0) return dir;
  std::string what = "the temporary directory " + dir.string();
  if (from != nullptr) what += std::string(" (from ") + from + ")";
  return Unexpected(IoError::os(err, what + " cannot be used"));
}

// The same naming scheme as make_private_sibling, but with a counter of its own, under the
// temporary directory.
Expected<fs::path, IoError> unique_temp_dir(std::string_view prefix) {
  auto found = temp_dir();
  if (!found) return Unexpected(found.error());
  const fs::path tmp = std::move(*found);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate = tmp / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(g_temp_counter.fetch_add(1)));
    if (::mkdir(candidate.c_str(), kDirMode) == 0) return candidate;
    if (errno != EEXIST) return os_error(errno, "creating directory", candidate);
  }
  return os_error(EEXIST, "no free temporary directory name for", tmp / std::string(prefix));
}

namespace {

// The pid of "<prefix>-<pid>-<n>", or 0 when the name is not of that form.
pid_t pid_of_temp_name(std::string_view name, std::string_view prefix) {
  // Example: with prefix "p", "p-123-7" gives 123. "p-12a-7", "p--7" and "p-123-" all give 0. The
  // 9-digit cap keeps the value in range for stol and pid_t.
  if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '-')
    return 0;
  name.remove_prefix(prefix.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const std::string_view pid_text = name.substr(0, dash), counter = name.substr(dash + 1);
  auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(pid_text) || !digits(counter) || pid_text.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

// EPERM means a process with that pid exists but cannot be signalled by us, so it counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Takes every heap lock in the directory `fd` and its subdirectories (one level): false when one
// is held by someone. The locks stay in `held` (released when closed).
bool take_heap_locks(int fd, std::vector<int>& held, int depth = 0) {
  const std::string lock_name(kHeapLockName);
  // Without O_CREAT, only lock files that already exist are taken.
  const int lock_fd = ::openat(fd, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd >= 0) {
    // The descriptor is recorded before the flock is tried, so the caller closes it even when the
    // lock turns out to be busy.
    held.push_back(lock_fd);
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
  }
  // Only the top directory and its immediate subdirectories are searched, since heap directories
  // can sit one level below the temporary directory.
  if (depth > 0) return true;
  auto names = platform::list_dir_at(fd, {});
  if (!names) return false;
  for (const std::string& name : *names) {
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;  // not a directory
    const bool free = take_heap_locks(child, held, depth + 1);
    ::close(child);
    if (!free) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_dead_temp_dirs(std::initializer_list<std::string_view> prefixes) {
  auto found = temp_dir();
  if (!found) return 0;
  const fs::path tmp = std::move(*found);
  auto tmp_dir = platform::open_dir_following(tmp);
  if (!tmp_dir) return 0;
  auto names = platform::list_dir_at(tmp_dir->fd(), tmp);
  if (!names) return 0;
  const pid_t me = ::getpid();
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    pid_t pid = 0;
    for (std::string_view prefix : prefixes) {
      if ((pid = pid_of_temp_name(name, prefix)) != 0) break;
    }
    // Skipped here: names of another form, our own directories, and those of processes still
    // alive.
    if (pid <= 0 || pid == me || process_alive(pid)) continue;
    struct stat st {};
    // Only real directories owned by our effective uid are cleaned; links and other users' entries
    // are left alone.
    if (::fstatat(tmp_dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const int fd = ::openat(tmp_dir->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<int> locks;
    const bool free = take_heap_locks(fd, locks);
    // The wipe happens only after every lock has been taken. The locks stay held until the wipe is
    // done, so a running heap is never cleared.
    const bool wiped = free && platform::wipe_dir_at(fd, tmp / name).has_value();
    for (int lock_fd : locks) ::close(lock_fd);
    ::close(fd);
    // rmdir succeeds only once the wipe has left the directory empty. Only those removals are
    // counted.
    if (wiped && ::unlinkat(tmp_dir->fd(), name.c_str(), AT_REMOVEDIR) == 0) {
      ++removed;
      tracing::event(tracing::Level::Info, kTarget, "removed a temporary directory left by a process that is gone",
                     {{"dir", (tmp / name).string()}});
    }
  }
  return removed;
}

Expected<HeapDir, IoError> HeapDir::acquire(const fs::path& requested) {
  if (requested.has_parent_path()) {
    if (auto parents = make_missing_dirs(requested.parent_path()); !parents) return Unexpected(parents.error());
  }
  fs::path path = requested;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto opened = open_owned_dir(path);
    if (!opened) return Unexpected(opened.error());
    int dir_fd = *opened;
    int lock_fd = -1;
    auto locked = lock_dir(dir_fd, path, lock_fd);
    // The directory descriptor is kept only when the lock is ours; every other outcome closes it.
    if (!locked || *locked != LockOutcome::kLocked) ::close(dir_fd);
    if (!locked) return Unexpected(locked.error());
    if (*locked == LockOutcome::kRetry) continue;
    if (*locked == LockOutcome::kBusy) {
      // A busy lock sends us to a sibling of the originally requested path, which is used from the
      // next attempt on.
      auto sibling = make_private_sibling(requested);
      if (!sibling) return Unexpected(sibling.error());
      tracing::event(tracing::Level::Warn, kTarget, "heap directory is in use by another heap; using a private one",
                     {{"dir", requested.string()}, {"private_dir", sibling->string()}});
      path = *sibling;
      continue;
    }
    // From here the lock is ours: releasing `dir` unlinks our own lock file.
    HeapDir dir;
    // Once `dir` owns the descriptors, any later `continue` destroys it, and release() gives up
    // the lock and closes both descriptors.
    dir.path_ = path;
    dir.dir_fd_ = dir_fd;
    dir.lock_fd_ = lock_fd;
    // Still the directory at `path`? A dying heap may have removed it after we opened it.
    struct stat at_path {}, held {};
    // lstat does not follow a link at path, so the check passes only if the path still names the
    // very directory we locked.
    if (::lstat(path.c_str(), &at_path) != 0 || ::fstat(dir_fd, &held) != 0 || !same_file(at_path, held)) continue;
    dir.dev_ = held.st_dev;
    dir.ino_ = held.st_ino;
    // Everything left behind by an earlier heap is removed; only the lock file stays.
    if (auto wiped = wipe_at(dir_fd, path, kHeapLockName); !wiped) return Unexpected(wiped.error());
    return dir;
  }
  // After kAttempts rounds that kept changing, the call gives up with EAGAIN.
  return os_error(EAGAIN, "heap directory keeps changing:", requested);
}

// Setting the source's descriptors to -1 makes its later release() a no-op.
HeapDir::HeapDir(HeapDir&& other) noexcept
    : path_(std::move(other.path_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_) {}

// This object's own directory and lock are released before it takes over the other's.
HeapDir& HeapDir::operator=(HeapDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

HeapDir::~HeapDir() { release(); }

void HeapDir::release() noexcept {
  if (dir_fd_ < 0) {
    close_fd(lock_fd_);
    return;
  }
  // The lock file is unlinked while the lock is still held, so no other heap can lock this file
  // after we are done with it.
  if (lock_fd_ >= 0) ::unlinkat(dir_fd_, std::string(kHeapLockName).c_str(), 0);
  close_fd(lock_fd_);
  close_fd(dir_fd_);
  // Remove the directory only if the path still names the one we held (rmdir refuses a
  // non-empty one anyway).
  struct stat st {};
  // The inode check keeps us from removing a directory that someone else now has at this path.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::rmdir(path_.c_str());
}

}  // namespace kivo::core
