// KivoVfs: the filesystem the embedded bash interpreter sees, over the path filesystem.
//
// Scripts run by a `Bash` object reach the mounted repositories through this adapter, so their
// file commands go through the same write buffering and local-only files as the Python methods.
// Every operation normalises its path arguments lexically (normalize_vfs_path), runs one KivoFs
// operation, converts its result into the interpreter's types and a failure into the
// interpreter's I/O error (fs_error_to_io). The interface's operations without a path-filesystem
// counterpart (usage, limits, snapshots, mkfifo, extension) keep the interface's fixed defaults.
//
// A script's writes of existing files go into the engine's write buffer as the Python methods'
// do, but a command's status must say whether they were kept: the adapter notes each file a
// write left buffered, and `store_writes` (asked by the interpreter at the end of each command
// that wrote) stores them all together, one request and one snapshot per repository.
//
// A change an operation has begun (a write, a namespace change, a store) runs as a task of the
// adapter's own that the script's cancellation does not reach: a stopped or timed-out run goes at
// once and the change goes on to its end, as a namespace step does. `settle` waits until every one
// has ended, so that the caller of a run it stopped goes on only when nothing of the script can land
// any more. Reads stop where they wait.
//
// Ownership: one per `Bash` object, owned by its interpreter (as a shared `shell::Fs`); it holds a
// shared reference to the KivoFs, so a live interpreter keeps the filesystem and its engine alive,
// the table of files held in the write buffer and the set of changes running (dropping the adapter
// cancels those still running, as a cancelled caller of KivoFs would). Thread-safety: the table has
// its own lock, the set is thread-safe; the interpreter calls the adapter from the task running a
// script. May call KivoFs and the runtime's tasks only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_fs/error.hpp"
#include "shell/error.hpp"
#include "shell/fs.hpp"
#include "shell_adapter/vfs_path.hpp"

namespace kivo::core::fs {
class KivoFs;
}
namespace kivo::platform::rt {
class TaskSet;
}

namespace kivo::shell_adapter {

// The message of a read of content that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8Content =
    "file is not valid UTF-8 (Kivo bash supports text files only; use `KivoFileSystem.read` for binary content)";

class KivoVfs final : public shell::Fs {
 public:
  explicit KivoVfs(std::shared_ptr<core::fs::KivoFs> fs);
  ~KivoVfs() override;

  shell::FsTask<shell::SharedBytes> read_file(std::string path) override;
  shell::FsTask<void> write_file(std::string path, std::string content) override;
  shell::FsTask<void> append_file(std::string path, std::string content) override;
  // Never makes the file here: the service would hold it empty until its content follows.
  shell::FsTask<bool> defer_new_file(std::string path) override;
  shell::FsTask<void> mkdir(std::string path, bool recursive) override;
  shell::FsTask<void> remove(std::string path, bool recursive) override;
  shell::FsTask<shell::Metadata> stat(std::string path) override;
  shell::FsTask<std::vector<shell::DirEntry>> read_dir(std::string path) override;
  asio::awaitable<bool> exists(std::string path) override;
  shell::FsTask<void> rename(std::string from, std::string to) override;
  shell::FsTask<void> copy(std::string from, std::string to) override;
  shell::FsTask<void> symlink(std::string target, std::string link) override;
  shell::FsTask<std::string> read_link(std::string path) override;
  shell::FsTask<void> chmod(std::string path, std::uint32_t mode) override;
  shell::FsTask<void> set_times(std::string path, shell::SystemTime time) override;
  bool holds_writes() const override;
  asio::awaitable<std::vector<shell::UnstoredWrite>> store_writes() override;

  // Waits, whatever happens to its caller meanwhile, until every change the adapter has begun has
  // ended, after starting the store of what the script's writes left buffered: the end of a run
  // its caller stopped, which then goes on only when the script writes nothing more. A cancelled
  // caller awaits it with throw_if_cancelled turned off.
  asio::awaitable<void> settle();

  // The files the script's writes left in the write buffer since the last store, by number, each
  // with the path it was last written under.
  class HeldWrites;

 private:
  // Runs `op` as a task of `ops_`, which the caller's cancellation does not reach, and hands its
  // outcome to the caller: a caller stopped meanwhile goes at once, the change goes on to its end.
  template <class T>
  asio::awaitable<T> tracked(asio::awaitable<T> op);

  std::shared_ptr<core::fs::KivoFs> fs_;
  std::shared_ptr<HeldWrites> held_;
  std::shared_ptr<platform::rt::TaskSet> ops_;  // the changes begun and not ended yet
};

}  // namespace kivo::shell_adapter
