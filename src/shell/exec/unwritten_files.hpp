// New files that an output redirection has opened but nothing has been written to yet, and the
// filesystem front that shows them to the script.
//
// bash makes the file of `> new.txt` when it opens it, and the command sees it from then on
// (`ls > out.txt` lists out.txt). The interpreter writes a redirection's output out when the
// command ends (or in large pieces while a long one runs), so making the file empty at the open
// gives the filesystem an empty file first and its content later: a filesystem that keeps what
// it is given (a service) would hold an empty file if the process ended between the two. Such a
// filesystem answers Fs::defer_new_file with true: the file is then only noted here when it is
// opened, and the first write-out makes it, with its content, in one `write_file` or
// `append_file`; a redirection that writes nothing makes it empty when its command ends (and a
// run's end makes any still noted). Meanwhile `UnwrittenFilesFs` answers for it as for an empty
// regular file (mode 0644) made at the open: `stat`, `exists`, `read_file` and `read_dir` of
// its directory; removing it forgets it; any other operation on it first makes it for real.
//
// Owned by the interpreter (the table is shared with the front); one run at a time, not
// thread-safe. Calls only the wrapped Fs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fs.hpp"

namespace kivo::shell {

class UnwrittenFiles {
 public:
  // Notes `path` (absolute, normalised) as opened now.
  void add(const std::string& path);
  bool contains(std::string_view path) const;
  // Forgets `path`; whether it was noted.
  bool take(std::string_view path);
  // The noted paths, in order.
  std::vector<std::string> paths() const;
  void clear() { files_.clear(); }
  bool empty() const { return files_.empty(); }
  // What the script sees of a noted file.
  Metadata metadata(std::string_view path) const;
  // The names of the noted files directly in `dir`, with their metadata.
  std::vector<DirEntry> entries_in(std::string_view dir) const;

 private:
  std::map<std::string, SystemTime, std::less<>> files_;  // path -> when opened
};

class UnwrittenFilesFs : public Fs {
 public:
  UnwrittenFilesFs(std::shared_ptr<Fs> inner, std::shared_ptr<UnwrittenFiles> files)
      : inner_(std::move(inner)), files_(std::move(files)) {}

  Usage usage() const override { return inner_->usage(); }
  FsTask<void> mkfifo(std::string path, std::uint32_t mode) override;
  FsLimits limits() const override { return inner_->limits(); }
  std::optional<Snapshot> snapshot() override { return inner_->snapshot(); }
  bool restore(const Snapshot& s) override { return inner_->restore(s); }
  FsTask<SharedBytes> read_file(std::string path) override;
  FsTask<void> write_file(std::string path, std::string content) override;
  FsTask<void> append_file(std::string path, std::string content) override;
  FsTask<bool> defer_new_file(std::string path) override { return inner_->defer_new_file(std::move(path)); }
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
  // Makes a noted file for real (empty) before an operation that needs it to exist; nothing for
  // any other path.
  asio::awaitable<Result<void>> make_real(const std::string& path);

  std::shared_ptr<Fs> inner_;
  std::shared_ptr<UnwrittenFiles> files_;
};

}  // namespace kivo::shell
