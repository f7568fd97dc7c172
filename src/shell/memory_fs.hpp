// MemoryFs: an in-memory `Fs` for the interpreter's tests, benchmarks and the conformance runner.
//
// A flat map from normalised absolute path to node (file, directory, symbolic link). Symbolic
// links are followed for every component but the last where the operation says so. File
// contents are shared with readers (read_file copies nothing) and copied on write. Thread-safe:
// one mutex guards the map, never held across a suspension point. Starts with "/" only (plus
// whatever the caller adds with the synchronous helpers). The empty path names no file: every
// operation on it fails with NotFound (it is neither the root nor a working directory).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "shell/fs.hpp"

namespace kivo::shell {

class MemoryFs : public Fs {
 public:
  MemoryFs();

  FsTask<SharedBytes> read_file(std::string path) override;
  FsTask<void> write_file(std::string path, std::string content) override;
  FsTask<void> append_file(std::string path, std::string content) override;
  FsTask<void> mkdir(std::string path, bool recursive) override;
  FsTask<void> remove(std::string path, bool recursive) override;
  FsTask<Metadata> stat(std::string path) override;
  FsTask<std::vector<DirEntry>> read_dir(std::string path) override;
  asio::awaitable<bool> exists(std::string path) override;
  FsTask<void> rename(std::string from, std::string to) override;
  FsTask<void> copy(std::string from, std::string to) override;
  FsTask<void> symlink(std::string target, std::string link) override;
  FsTask<std::string> read_link(std::string path) override;
  FsTask<void> chmod(std::string path, std::uint32_t mode) override;
  FsTask<void> set_times(std::string path, SystemTime time) override;

  // Synchronous helpers for setting up tests (parents are created).
  Result<void> put_file(std::string_view path, std::string_view content);
  Result<void> put_dir(std::string_view path);
  // Content of a file, or nullopt.
  std::optional<std::string> get_file(std::string_view path) const;

 private:
  struct Node {
    FileType type = FileType::Regular;
    // File content, shared with the readers that hold it: changed in place only while the
    // node is its one owner, otherwise replaced (so a reader's bytes never change).
    std::shared_ptr<std::string> bytes;
    std::string data;  // link target
    std::uint32_t mode = 0644;
    SystemTime mtime{};
  };
  // Resolves symbolic links in `path` (normalised, absolute); the last component is followed
  // only when `follow_last`. The result may name a missing node (callers check).
  Result<std::string> resolve_locked(const std::string& path, bool follow_last) const;
  Result<void> write_locked(const std::string& path, std::string content, bool append);
  Result<void> mkdir_locked(const std::string& path, bool recursive);
  Result<Metadata> stat_locked(const std::string& path, bool follow) const;

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
};

}  // namespace kivo::shell
