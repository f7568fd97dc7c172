// Process substitution (`<(list)`, `>(list)`) over the in-process command model.
//
// A substitution is a path /dev/fd/N served from memory. For `<(list)` the list runs first and
// its output becomes the content read at that path; for `>(list)` whatever the command writes to
// the path is gathered, and the list runs on it as standard input when the command ends.
// `ProcSubstFs` wraps the interpreter's filesystem so that the shell and every utility reach
// these paths through the same `Fs`; other paths pass through unchanged, except the empty path,
// which names no file: every operation on it fails with NotFound (the wrapped filesystem would
// read "" as its root), and a path ending in "/", which must name a directory or a link to one
// (the wrapped filesystem would drop the slash): the front checks that and hands on the bare path.
// It also serves "/dev/null" when the wrapped filesystem has none: empty to read, every write
// taken and dropped, a character device to stat.
// Owned by the interpreter (the table is shared with the wrapper); one run at a time, not
// thread-safe. Calls only the wrapped Fs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/fs.hpp"

namespace kivo::shell {

class ProcSubstTable {
 public:
  struct Entry {
    bool output = false;  // >(list): written by the command, read by the list
    std::string data;
  };
  // Adds an entry under the highest free descriptor number from 63 down; returns its number.
  int add(Entry e);
  void remove(int fd);
  Entry* find(int fd);
  // The descriptor named by "/dev/fd/N" when N is a live entry.
  std::optional<int> fd_of(std::string_view path) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::map<int, Entry> entries_;
};

class ProcSubstFs : public Fs {
 public:
  ProcSubstFs(std::shared_ptr<Fs> inner, std::shared_ptr<ProcSubstTable> table)
      : inner_(std::move(inner)), table_(std::move(table)) {}

  Usage usage() const override { return inner_->usage(); }
  FsTask<void> mkfifo(std::string path, std::uint32_t mode) override;
  FsLimits limits() const override { return inner_->limits(); }
  std::optional<Snapshot> snapshot() override { return inner_->snapshot(); }
  bool restore(const Snapshot& s) override { return inner_->restore(s); }
  FsTask<SharedBytes> read_file(std::string path) override;
  FsTask<void> write_file(std::string path, std::string content) override;
  FsTask<void> append_file(std::string path, std::string content) override;
  FsTask<bool> defer_new_file(std::string path) override;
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
  bool holds_writes() const override { return inner_->holds_writes(); }
  asio::awaitable<std::vector<UnstoredWrite>> store_writes() override { return inner_->store_writes(); }
  std::shared_ptr<void> extension() override { return inner_->extension(); }

 private:
  // Metadata of what `path` finally names, symbolic links followed.
  FsTask<Metadata> stat_followed(std::string path);
  // The directory a name ending in "/" resolves to; NotADirectory for anything else.
  FsTask<Metadata> directory_named(const std::string& path);
  // Whether this front serves "/dev/null" (the wrapped filesystem has none).
  asio::awaitable<bool> null_served();
  // The error of reaching the directory holding `path`; nothing when it is one.
  FsTask<void> parent_error(const std::string& path);
  // The error of creating a file (or fifo) under a name ending in "/".
  FsTask<void> refuse_file_creation(const std::string& path);

  std::shared_ptr<Fs> inner_;
  std::shared_ptr<ProcSubstTable> table_;
};

}  // namespace kivo::shell
