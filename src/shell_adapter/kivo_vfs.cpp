#include "shell_adapter/kivo_vfs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_fs/path.hpp"
#include "platform/text/utf8.hpp"

namespace kivo::shell_adapter {

namespace {

using shell::IoErrorKind;

shell::Metadata metadata_of(const core::ll::InodeAttr& attr) {
  shell::Metadata m;
  switch (attr.itype) {
    case core::ll::InodeType::kFile: m.type = shell::FileType::Regular; break;
    case core::ll::InodeType::kDirectory: m.type = shell::FileType::Directory; break;
    case core::ll::InodeType::kSymlink: m.type = shell::FileType::Symlink; break;
  }
  m.size = attr.size;
  m.mode = attr.perm;
  m.modified = std::chrono::time_point_cast<std::chrono::nanoseconds>(attr.mtime);
  m.changed = m.modified;
  return m;
}

// Both paths of a two-path operation, or the first refusal.
shell::Result<std::pair<std::string, std::string>> normalize_pair(std::string_view a, std::string_view b) {
  auto from = normalize_vfs_path(a);
  if (!from) return shell::Unexpected(std::move(from).error());
  auto to = normalize_vfs_path(b);
  if (!to) return shell::Unexpected(std::move(to).error());
  return std::pair{std::move(*from), std::move(*to)};
}

shell::Result<void> done(core::fs::FsResult<void> r) {
  if (!r) return shell::Unexpected(fs_error_to_io(std::move(r.error())));
  return {};
}

}  // namespace

KivoVfs::KivoVfs(std::shared_ptr<core::fs::KivoFs> fs) : fs_(std::move(fs)) {}
KivoVfs::~KivoVfs() = default;

shell::FsTask<shell::SharedBytes> KivoVfs::read_file(std::string path) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  core::fs::FsResult<core::fs::FileContent> content = co_await fs_->read_content(std::move(*p));
  if (!content) co_return shell::Unexpected(fs_error_to_io(std::move(content.error())));
  // The file (one piece, read in one step) reaches the script as a view of the engine's bytes.
  shell::SharedBytes bytes = content->shared();
  if (!platform::validate_utf8(bytes.view())) {
    co_return shell::Unexpected(shell::Error::io_error(IoErrorKind::InvalidData, std::string(kNotUtf8Content)));
  }
  co_return bytes;
}

shell::FsTask<void> KivoVfs::write_file(std::string path, std::string content) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->write(std::move(*p), content));
}

shell::FsTask<void> KivoVfs::append_file(std::string path, std::string content) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->append(std::move(*p), content));
}

shell::FsTask<bool> KivoVfs::defer_new_file(std::string path) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  core::fs::FsResult<void> allowed = co_await fs_->check_create(std::move(*p));
  if (!allowed) co_return shell::Unexpected(fs_error_to_io(std::move(allowed.error())));
  co_return true;
}

shell::FsTask<void> KivoVfs::mkdir(std::string path, bool recursive) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->mkdir(std::move(*p), recursive));
}

shell::FsTask<void> KivoVfs::remove(std::string path, bool recursive) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->rm(std::move(*p), recursive, /*force=*/false));
}

shell::FsTask<shell::Metadata> KivoVfs::stat(std::string path) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  core::fs::FsResult<core::ll::InodeAttr> attr = co_await fs_->lstat(std::move(*p));
  if (!attr) co_return shell::Unexpected(fs_error_to_io(std::move(attr.error())));
  co_return metadata_of(*attr);
}

// The entries with their metadata as `stat` (an lstat) gives them: a symbolic link is reported as
// one. The path filesystem looks each entry up in the listed directory once.
shell::FsTask<std::vector<shell::DirEntry>> KivoVfs::read_dir(std::string path) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  core::fs::FsResult<std::vector<core::fs::DirEntryStat>> listed = co_await fs_->readdir_stat(*p);
  if (!listed) co_return shell::Unexpected(fs_error_to_io(std::move(listed.error())));
  std::vector<shell::DirEntry> entries;
  entries.reserve(listed->size());
  for (core::fs::DirEntryStat& entry : *listed) entries.push_back(shell::DirEntry{std::move(entry.name), metadata_of(entry.attr)});
  std::sort(entries.begin(), entries.end(),
            [](const shell::DirEntry& a, const shell::DirEntry& b) { return a.name < b.name; });
  co_return entries;
}

asio::awaitable<bool> KivoVfs::exists(std::string path) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return false;
  co_return co_await fs_->exists(std::move(*p));
}

shell::FsTask<void> KivoVfs::rename(std::string from, std::string to) {
  auto p = normalize_pair(from, to);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->mv(std::move(p->first), std::move(p->second)));
}

shell::FsTask<void> KivoVfs::copy(std::string from, std::string to) {
  auto p = normalize_pair(from, to);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->cp(std::move(p->first), std::move(p->second), /*recursive=*/false));
}

shell::FsTask<void> KivoVfs::symlink(std::string target, std::string link) {
  auto p = normalize_vfs_path(link);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->symlink(std::move(target), std::move(*p)));
}

shell::FsTask<std::string> KivoVfs::read_link(std::string path) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  core::fs::FsResult<std::string> target = co_await fs_->readlink(std::move(*p));
  if (!target) co_return shell::Unexpected(fs_error_to_io(std::move(target.error())));
  co_return std::move(*target);
}

shell::FsTask<void> KivoVfs::chmod(std::string path, std::uint32_t mode) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  co_return done(co_await fs_->chmod(std::move(*p), mode));
}

shell::FsTask<void> KivoVfs::set_times(std::string path, shell::SystemTime time) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  const auto t = std::chrono::time_point_cast<core::ll::WallTime::duration>(time);
  co_return done(co_await fs_->utimes(std::move(*p), t, t));
}

}  // namespace kivo::shell_adapter
