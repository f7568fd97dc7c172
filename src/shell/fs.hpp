// The filesystem the interpreter sees.
//
// The interpreter and its utilities reach files only through `Fs`. Paths handed to an `Fs` are
// absolute: the interpreter joins relative paths with its working directory first (see
// resolve_path). Paths and written contents are byte strings held in std::string; read_file
// hands out SharedBytes (bytes.hpp), an immutable buffer shared by reference, so that reading a
// large file costs no copy of it when the filesystem already holds the bytes. The operations are
// listed in dispatch-table order; usage, limits, snapshot, restore and extension answer at once
// and have fixed defaults (no accounting, no limits, no snapshots, no capability), mkfifo
// defaults to failing. Every failure is an `Error` of kind Io.
//
// Thread-safety is the implementation's business; the interpreter calls one `Fs` from the
// coroutine running the script, one operation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/bytes.hpp"
#include "shell/error.hpp"

namespace kivo::shell {

enum class FileType { Regular, Directory, Symlink, Fifo, CharDevice };

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Metadata {
  FileType type = FileType::Regular;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only (0644 is 420)
  SystemTime modified{};
  SystemTime changed{};  // the record's second time stamp

  bool is_file() const { return type == FileType::Regular; }
  bool is_dir() const { return type == FileType::Directory; }
  bool is_symlink() const { return type == FileType::Symlink; }
};

struct DirEntry {
  std::string name;  // one path component
  Metadata metadata;
};

struct Usage {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
};

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct FsLimits {
  std::uint64_t max_total_bytes = kNoLimit;
  std::uint64_t max_file_size = kNoLimit;
  std::uint64_t max_file_count = kNoLimit;
  std::uint64_t max_dir_count = kNoLimit;
  std::uint64_t max_path_depth = kNoLimit;
  std::uint64_t max_name_length = kNoLimit;
  std::uint64_t max_path_length = kNoLimit;
};

// An opaque picture of a whole tree, produced and consumed by the same implementation.
struct Snapshot {
  std::shared_ptr<const void> data;
};

template <class T>
using FsTask = asio::awaitable<Result<T>>;

// A file whose written content the filesystem could not keep for good (Fs::store_writes).
struct UnstoredWrite {
  std::string path;  // as the write named it
  Error error;
};

class Fs {
 public:
  virtual ~Fs() = default;

  virtual Usage usage() const { return {}; }
  // Default: fails with kind Other, "mkfifo not supported".
  virtual FsTask<void> mkfifo(std::string path, std::uint32_t mode);
  virtual FsLimits limits() const { return {}; }
  virtual std::optional<Snapshot> snapshot() { return std::nullopt; }
  virtual bool restore(const Snapshot&) { return false; }

  // Whole content of a regular file (symbolic links followed). The bytes must stay as they are
  // while the caller holds them, whatever later writes do to the file.
  virtual FsTask<SharedBytes> read_file(std::string path) = 0;
  // Create or truncate; missing parent directories are created.
  virtual FsTask<void> write_file(std::string path, std::string content) = 0;
  // Append; a missing file is created as by write_file.
  virtual FsTask<void> append_file(std::string path, std::string content) = 0;
  // A redirection opens `path`, a file that does not exist in a directory that does: either
  // make it now, empty, and answer false (the default), or check that write_file could make it
  // and answer true, leaving it to be made with its content when that is first written (the
  // interpreter shows it to the script meanwhile: exec/unwritten_files.hpp). A filesystem that keeps
  // what it is given (a service) takes the second road, so that no empty file stands in for
  // content that never arrived. The error either way is the one the open reports.
  virtual FsTask<bool> defer_new_file(std::string path);
  virtual FsTask<void> mkdir(std::string path, bool recursive) = 0;
  virtual FsTask<void> remove(std::string path, bool recursive) = 0;
  // Metadata of the path itself: a final symbolic link is not followed.
  virtual FsTask<Metadata> stat(std::string path) = 0;
  // Entries sorted by name (bytewise).
  virtual FsTask<std::vector<DirEntry>> read_dir(std::string path) = 0;
  // True when the path resolves (symbolic links followed); never an error.
  virtual asio::awaitable<bool> exists(std::string path) = 0;
  virtual FsTask<void> rename(std::string from, std::string to) = 0;
  virtual FsTask<void> copy(std::string from, std::string to) = 0;
  // `target` is stored unchanged; `link` is the new link's path.
  virtual FsTask<void> symlink(std::string target, std::string link) = 0;
  virtual FsTask<std::string> read_link(std::string path) = 0;
  virtual FsTask<void> chmod(std::string path, std::uint32_t mode) = 0;
  virtual FsTask<void> set_times(std::string path, SystemTime time) = 0;

  // A filesystem that holds written content back before it keeps it for good (a service's write
  // buffer) tells here whether it holds any, and stores all of it together when asked. The
  // interpreter asks at the end of every command that wrote, so that the command's status says
  // whether its writes were kept, as a failed write would. Each file that could not be stored,
  // with the path it was written under and why; its content stays held. Default: nothing is held.
  virtual bool holds_writes() const { return false; }
  virtual asio::awaitable<std::vector<UnstoredWrite>> store_writes();

  // An optional implementation-specific capability; none by default.
  virtual std::shared_ptr<void> extension() { return nullptr; }
};

// Lexical normalisation of a path: "." dropped, ".." pops (never above the root), repeated and
// trailing "/" ignored. The result is absolute; a relative input is read from the root.
std::string normalize_path(std::string_view path);
// `path` joined with `cwd` when relative, then normalised. An empty path names no file and stays
// empty (never the working directory): the interpreter's filesystem front (ProcSubstFs) fails
// every operation on "" as on a missing file, before the filesystem sees it. A trailing "/" is
// kept ("/w/d/"): such a name resolves only to a directory or a link to one, which the front
// checks before the filesystem sees the path without it.
std::string resolve_path(std::string_view cwd, std::string_view path);
// True for a resolved path that ends in "/" (other than the root): it names a directory only.
bool names_directory_only(std::string_view path);
// The path without its trailing slashes ("/" stays "/").
std::string without_trailing_slash(std::string_view path);

}  // namespace kivo::shell
