#include "shell_adapter/kivo_vfs.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_fs/path.hpp"
#include "platform/panic.hpp"
#include "platform/rt/eager.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/task_set.hpp"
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

// Awaits `op`, run as a coroutine of its own, whatever happens to the caller meanwhile: the
// child has a completion handler without a cancellation slot, which hands the outcome on to this
// coroutine, so the caller's slot reaches neither. For a caller that is cancelled already and has
// turned throw_if_cancelled off (the end of a stopped run).
template <class T>
asio::awaitable<T> unreached_by_cancellation(asio::awaitable<T> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto initiate = [ex](auto handler, asio::awaitable<T> child) {
    asio::co_spawn(ex, std::move(child), [handler = std::move(handler)](std::exception_ptr e, T value) mutable {
      std::move(handler)(e, std::move(value));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiate), asio::use_awaitable, std::move(op));
}

// Runs `op` and hands its outcome to `answer` (nobody takes it when the caller went).
template <class T>
platform::rt::Task<void> carried(asio::awaitable<T> op, platform::rt::OneshotSender<T> answer) {
  T outcome = co_await std::move(op);
  platform::discard(answer.send(std::move(outcome)), "a caller stopped meanwhile has nobody left to tell");
}

// TaskSet::join as an awaitable with a value (what unreached_by_cancellation hands on).
platform::rt::Task<bool> joined(std::shared_ptr<platform::rt::TaskSet> ops) {
  co_await ops->join();
  co_return true;
}

// One KivoFs change, the filesystem held while it runs (its caller may be gone meanwhile).
shell::FsTask<void> change(std::shared_ptr<core::fs::KivoFs> fs, core::fs::Task<core::fs::FsResult<void>> op) {
  core::fs::FsResult<void> r = co_await std::move(op);
  fs.reset();
  co_return done(std::move(r));
}

}  // namespace

class KivoVfs::HeldWrites {
 public:
  // A file's place and path, in the order the files were first written.
  struct Held {
    core::ll::InodeNo addr;
    std::string path;
  };
  void note(const core::fs::BufferedFiles& files, const std::string& path) {
    if (files.empty()) return;
    std::lock_guard lock(mutex_);
    for (core::ll::InodeNo addr : files) {
      auto [at, added] = index_.try_emplace(addr, held_.size());
      if (added) held_.push_back(Held{addr, path});
      else held_[at->second].path = path;
    }
  }
  bool any() const {
    std::lock_guard lock(mutex_);
    return !held_.empty();
  }
  std::vector<Held> take() {
    std::lock_guard lock(mutex_);
    index_.clear();
    return std::exchange(held_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Held> held_;
  std::map<core::ll::InodeNo, std::size_t> index_;
};

namespace {

// A write (or an append) of `path`, noting the existing file it left buffered under `shown`,
// the path as the script named it.
shell::FsTask<void> write_noted(std::shared_ptr<core::fs::KivoFs> fs, std::shared_ptr<KivoVfs::HeldWrites> held,
                                bool append, std::string path, std::string content, std::string shown) {
  core::fs::BufferedFiles buffered;
  core::fs::FsResult<void> r;
  if (append) r = co_await fs->append(path, content, &buffered);
  else r = co_await fs->write(path, content, &buffered);
  held->note(buffered, shown);
  co_return done(std::move(r));
}

// A copy of `from` to `to`, noted as a write of `to`.
shell::FsTask<void> copy_noted(std::shared_ptr<core::fs::KivoFs> fs, std::shared_ptr<KivoVfs::HeldWrites> held,
                               std::string from, std::string to, std::string shown) {
  core::fs::BufferedFiles buffered;
  core::fs::FsResult<void> r = co_await fs->cp(std::move(from), std::move(to), /*recursive=*/false, &buffered);
  held->note(buffered, shown);
  co_return done(std::move(r));
}

}  // namespace

KivoVfs::KivoVfs(std::shared_ptr<core::fs::KivoFs> fs)
    : fs_(std::move(fs)), held_(std::make_shared<HeldWrites>()), ops_(std::make_shared<platform::rt::TaskSet>()) {}
KivoVfs::~KivoVfs() = default;

template <class T>
asio::awaitable<T> KivoVfs::tracked(asio::awaitable<T> op) {
  // Apart from the caller's executor: the flag the binding sets when the script's caller stops
  // waiting travels with it, and a change that saw it would not start, leaving the script's
  // command without an answer.
  const asio::any_io_executor ex = platform::rt::apart_from_caller(co_await asio::this_coro::executor);
  auto [answer, answered] = platform::rt::oneshot<T>();
  ops_->spawn(ex, carried(std::move(op), std::move(answer)));
  platform::Expected<T, platform::rt::Closed> got = co_await answered.recv();
  if (!got) throw platform::Panic("a filesystem change of the script ended without an answer");
  co_return std::move(*got);
}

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
  shell::FsTask<void> op = write_noted(fs_, held_, false, std::move(*p), std::move(content), std::move(path));
  co_return co_await tracked(std::move(op));
}

shell::FsTask<void> KivoVfs::append_file(std::string path, std::string content) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  shell::FsTask<void> op = write_noted(fs_, held_, true, std::move(*p), std::move(content), std::move(path));
  co_return co_await tracked(std::move(op));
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
  shell::FsTask<void> op = change(fs_, fs_->mkdir(std::move(*p), recursive));
  co_return co_await tracked(std::move(op));
}

shell::FsTask<void> KivoVfs::remove(std::string path, bool recursive) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  shell::FsTask<void> op = change(fs_, fs_->rm(std::move(*p), recursive, /*force=*/false));
  co_return co_await tracked(std::move(op));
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
  shell::FsTask<void> op = change(fs_, fs_->mv(std::move(p->first), std::move(p->second)));
  co_return co_await tracked(std::move(op));
}

shell::FsTask<void> KivoVfs::copy(std::string from, std::string to) {
  auto p = normalize_pair(from, to);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  shell::FsTask<void> op = copy_noted(fs_, held_, std::move(p->first), std::move(p->second), std::move(to));
  co_return co_await tracked(std::move(op));
}

shell::FsTask<void> KivoVfs::symlink(std::string target, std::string link) {
  auto p = normalize_vfs_path(link);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  shell::FsTask<void> op = change(fs_, fs_->symlink(std::move(target), std::move(*p)));
  co_return co_await tracked(std::move(op));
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
  shell::FsTask<void> op = change(fs_, fs_->chmod(std::move(*p), mode));
  co_return co_await tracked(std::move(op));
}

shell::FsTask<void> KivoVfs::set_times(std::string path, shell::SystemTime time) {
  auto p = normalize_vfs_path(path);
  if (!p) co_return shell::Unexpected(std::move(p).error());
  const auto t = std::chrono::time_point_cast<core::ll::WallTime::duration>(time);
  shell::FsTask<void> op = change(fs_, fs_->utimes(std::move(*p), t, t));
  co_return co_await tracked(std::move(op));
}

bool KivoVfs::holds_writes() const { return held_->any(); }

namespace {

// The held files, taken now, stored together; each one that stays unstored, by the path it was
// written under, in the order the files were written.
asio::awaitable<std::vector<shell::UnstoredWrite>> store_held(std::shared_ptr<core::fs::KivoFs> fs,
                                                              std::shared_ptr<KivoVfs::HeldWrites> held) {
  std::vector<KivoVfs::HeldWrites::Held> taken = held->take();
  core::fs::BufferedFiles files;
  files.reserve(taken.size());
  for (const auto& h : taken) files.push_back(h.addr);
  std::vector<core::fs::Unstored> unstored = co_await fs->store_buffered(std::move(files));
  std::map<core::ll::InodeNo, core::fs::FsError> why;
  for (core::fs::Unstored& u : unstored) why.emplace(u.addr, std::move(u.error));
  std::vector<shell::UnstoredWrite> told;
  for (const auto& h : taken) {
    auto failed = why.find(h.addr);
    if (failed != why.end()) told.push_back(shell::UnstoredWrite{h.path, fs_error_to_io(std::move(failed->second))});
  }
  co_return told;
}

// The same where nobody is left to tell: a file left unstored stays buffered, and the sweeper tries
// it again (and warns when it cannot).
platform::rt::Task<void> stored_quietly(std::shared_ptr<core::fs::KivoFs> fs,
                                        std::shared_ptr<KivoVfs::HeldWrites> held) {
  platform::discard(co_await store_held(std::move(fs), std::move(held)),
                    "the run that wrote them has ended; the write buffer keeps what stays unstored");
}

}  // namespace

asio::awaitable<std::vector<shell::UnstoredWrite>> KivoVfs::store_writes() {
  if (!held_->any()) co_return std::vector<shell::UnstoredWrite>{};
  // A run that is stopped or out of time ends now: its store goes on alone (settle waits for it).
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    ops_->spawn(platform::rt::apart_from_caller(co_await asio::this_coro::executor),
                stored_quietly(fs_, held_));
    co_return std::vector<shell::UnstoredWrite>{};
  }
  asio::awaitable<std::vector<shell::UnstoredWrite>> op = store_held(fs_, held_);
  co_return co_await tracked(std::move(op));
}

asio::awaitable<void> KivoVfs::settle() {
  if (held_->any()) {
    ops_->spawn(platform::rt::apart_from_caller(co_await asio::this_coro::executor),
                stored_quietly(fs_, held_));
  }
  platform::rt::Task<bool> all_ended = joined(ops_);
  platform::discard(co_await unreached_by_cancellation(std::move(all_ended)), "joined answers true");
}

}  // namespace kivo::shell_adapter
