/*
 * Keeps a table from path to open time for files that a redirection has opened but not yet
 * written, and wraps another Fs so that those paths look like empty regular files. Queries
 * (`stat`, `exists`, `read_file`, `read_dir`) check the table before the wrapped filesystem.
 * `write_file` and `append_file` drop the note and let the first real write create the file with
 * its content, and `remove` only drops the note. Other changing operations go through `make_real`,
 * which drops the note and writes an empty file before forwarding. The table is held by
 * shared_ptr, so a note taken here is gone for its other owner as well.
 */
#include "shell/exec/unwritten_files.hpp"

#include <algorithm>

namespace kivo::shell {

namespace {

// "/a/b" -> "/a", "/a" -> "/".
std::string_view parent_of(std::string_view path) {
  // The last slash decides the parent, so a path with no slash, or whose only slash leads ("/a"),
  // gets the root.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "/a/b" gives "b"; a path with no slash is its own name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void UnwrittenFiles::add(const std::string& path) {
  // Noting a path again replaces its open time with now instead of keeping the first one.
  files_.insert_or_assign(path, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

bool UnwrittenFiles::contains(std::string_view path) const { return files_.find(path) != files_.end(); }

// The bool lets callers fall through to the wrapped filesystem when the path was not noted.
bool UnwrittenFiles::take(std::string_view path) {
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  files_.erase(it);
  return true;
}

std::vector<std::string> UnwrittenFiles::paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  // The map is ordered, so the paths come out sorted by byte comparison.
  for (const auto& [path, _] : files_) out.push_back(path);
  return out;
}

Metadata UnwrittenFiles::metadata(std::string_view path) const {
  Metadata m;
  m.type = FileType::Regular;
  m.mode = 0644;
  // For a path that is not noted, the modified and changed times keep Metadata's defaults.
  if (auto it = files_.find(path); it != files_.end()) m.modified = m.changed = it->second;
  return m;
}

std::vector<DirEntry> UnwrittenFiles::entries_in(std::string_view dir) const {
  std::vector<DirEntry> out;
  for (const auto& [path, _] : files_) {
    // The directory is compared exactly, so "/tmp/x" is listed for "/tmp" but not for "/tmp/". "/"
    // is skipped because its parent is itself and it would have an empty name.
    if (path != "/" && parent_of(path) == dir) out.push_back(DirEntry{std::string(name_of(path)), metadata(path)});
  }
  return out;
}

asio::awaitable<Result<void>> UnwrittenFilesFs::make_real(const std::string& path) {
  // The note is dropped before the empty write, so if that write fails the path is no longer
  // noted.
  if (!files_->take(path)) co_return Result<void>{};
  co_return co_await inner_->write_file(path, std::string());
}

FsTask<void> UnwrittenFilesFs::mkfifo(std::string path, std::uint32_t mode) {
  if (auto made = co_await make_real(path); !made) co_return made;
  co_return co_await inner_->mkfifo(std::move(path), mode);
}

FsTask<SharedBytes> UnwrittenFilesFs::read_file(std::string path) {
  // A noted file reads as empty without asking the wrapped filesystem.
  if (files_->contains(path)) co_return SharedBytes();
  co_return co_await inner_->read_file(std::move(path));
}

// The first write makes a noted file, with this content: the wrapped filesystem creates a
// missing file whole.
FsTask<void> UnwrittenFilesFs::write_file(std::string path, std::string content) {
  // Whether or not the path was noted, the write goes through, and the wrapped filesystem creates
  // the file with this content.
  files_->take(path);
  co_return co_await inner_->write_file(std::move(path), std::move(content));
}

FsTask<void> UnwrittenFilesFs::append_file(std::string path, std::string content) {
  files_->take(path);
  co_return co_await inner_->append_file(std::move(path), std::move(content));
}

FsTask<void> UnwrittenFilesFs::mkdir(std::string path, bool recursive) {
  if (auto made = co_await make_real(path); !made) co_return made;
  co_return co_await inner_->mkdir(std::move(path), recursive);
}

// Removing a noted file removes what the script sees; nothing was ever made.
FsTask<void> UnwrittenFilesFs::remove(std::string path, bool recursive) {
  // For a noted path, remove succeeds without calling the wrapped filesystem, whatever `recursive`
  // is.
  if (files_->take(path)) co_return Result<void>{};
  co_return co_await inner_->remove(std::move(path), recursive);
}

FsTask<Metadata> UnwrittenFilesFs::stat(std::string path) {
  if (files_->contains(path)) co_return files_->metadata(path);
  co_return co_await inner_->stat(std::move(path));
}

FsTask<std::vector<DirEntry>> UnwrittenFilesFs::read_dir(std::string path) {
  std::vector<DirEntry> noted = files_->entries_in(path);
  auto listed = co_await inner_->read_dir(std::move(path));
  // An error from the wrapped listing is returned as is, so noted files never make a missing
  // directory listable.
  if (!listed || noted.empty()) co_return listed;
  std::vector<DirEntry> entries = std::move(*listed);
  for (DirEntry& e : noted) {
    // A name the wrapped filesystem already lists wins over the noted entry.
    const bool there = std::any_of(entries.begin(), entries.end(), [&](const DirEntry& d) { return d.name == e.name; });
    if (!there) entries.push_back(std::move(e));
  }
  // Sorting by name happens only when noted entries were merged; otherwise the wrapped order is
  // kept.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  co_return entries;
}

asio::awaitable<bool> UnwrittenFilesFs::exists(std::string path) {
  if (files_->contains(path)) co_return true;
  co_return co_await inner_->exists(std::move(path));
}

FsTask<void> UnwrittenFilesFs::rename(std::string from, std::string to) {
  // The source is made real first, so the wrapped rename has a file to move.
  if (auto made = co_await make_real(from); !made) co_return made;
  files_->take(to);  // replaced by what is moved there
  co_return co_await inner_->rename(std::move(from), std::move(to));
}

FsTask<void> UnwrittenFilesFs::copy(std::string from, std::string to) {
  // Copying a noted file writes an empty file at `to` through this front, which also drops any
  // note on `to`. The source stays noted.
  if (files_->contains(from)) co_return co_await write_file(std::move(to), std::string());
  files_->take(to);  // made by the copy, with its content
  co_return co_await inner_->copy(std::move(from), std::move(to));
}

FsTask<void> UnwrittenFilesFs::symlink(std::string target, std::string link) {
  if (auto made = co_await make_real(link); !made) co_return made;
  co_return co_await inner_->symlink(std::move(target), std::move(link));
}

FsTask<std::string> UnwrittenFilesFs::read_link(std::string path) {
  // The error of the Result<void> is rewrapped, because this method returns a string result.
  if (auto made = co_await make_real(path); !made) co_return Unexpected(made.error());
  co_return co_await inner_->read_link(std::move(path));
}

FsTask<void> UnwrittenFilesFs::chmod(std::string path, std::uint32_t mode) {
  if (auto made = co_await make_real(path); !made) co_return made;
  co_return co_await inner_->chmod(std::move(path), mode);
}

FsTask<void> UnwrittenFilesFs::set_times(std::string path, SystemTime time) {
  if (auto made = co_await make_real(path); !made) co_return made;
  co_return co_await inner_->set_times(std::move(path), time);
}

}  // namespace kivo::shell
