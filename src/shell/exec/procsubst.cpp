#include "shell/exec/procsubst.hpp"

namespace kivo::shell {

int ProcSubstTable::add(Entry e) {
  int fd = 63;
  while (entries_.count(fd)) --fd;
  entries_[fd] = std::move(e);
  return fd;
}

void ProcSubstTable::remove(int fd) { entries_.erase(fd); }

ProcSubstTable::Entry* ProcSubstTable::find(int fd) {
  auto it = entries_.find(fd);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<int> ProcSubstTable::fd_of(std::string_view path) const {
  constexpr std::string_view kPrefix = "/dev/fd/";
  if (entries_.empty() || path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view num = path.substr(kPrefix.size());
  if (num.empty() || num.size() > 3) return std::nullopt;
  int fd = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  if (!entries_.count(fd)) return std::nullopt;
  return fd;
}

namespace {
Error not_supported(const std::string& path) {
  return Error::io_error(IoErrorKind::Unsupported, "operation not supported on " + path);
}
// An empty path names no file (resolve_path keeps "" empty): every operation on it fails as on
// a missing file, so that `rm -rf "$unset"` never reaches the filesystem, whose own
// normalisation would read "" as the root.
Error no_such_file() { return Error::io_error(IoErrorKind::NotFound, "No such file or directory"); }
Error not_a_directory() { return Error::io_error(IoErrorKind::NotADirectory, "Not a directory"); }
Error is_a_directory() { return Error::io_error(IoErrorKind::IsADirectory, "Is a directory"); }
Error permission_denied() { return Error::io_error(IoErrorKind::PermissionDenied, "Permission denied"); }
Error already_exists() { return Error::io_error(IoErrorKind::AlreadyExists, "File exists"); }

constexpr std::string_view kNullDevice = "/dev/null";

Metadata null_device() {
  Metadata m;
  m.type = FileType::CharDevice;
  m.mode = 0666;
  return m;
}
}  // namespace

// ---------- the null device ----------
// "/dev/null" is served here when the wrapped filesystem has no such path (the mounted
// repositories have no /dev): it reads as nothing, takes every write, and stats as a character
// device, as on a real system; what a user may not do to it (remove, rename, replace) is refused.

// Awaited only for the path itself, so other paths cost nothing. (Each caller names the answer
// before it tests it: GCC 12 miscompiles some coroutines that test a co_await in an `if`.)
asio::awaitable<bool> ProcSubstFs::null_served() {
  const bool there = co_await inner_->exists(std::string(kNullDevice));
  co_return !there;
}

// ---------- names ending in "/" ----------
// The wrapped filesystem reads "d/" as "d"; a trailing slash means "a directory or a link to one",
// as the kernel resolves it, so each operation checks that first and hands on the bare path.

FsTask<Metadata> ProcSubstFs::stat_followed(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    auto st = co_await inner_->stat(path);
    if (!st || !st->is_symlink()) co_return st;
    auto target = co_await inner_->read_link(path);
    if (!target) co_return Unexpected(target.error());
    std::string parent = path;
    while (parent.size() > 1 && parent.back() != '/') parent.pop_back();
    path = resolve_path(parent, *target);
    path = without_trailing_slash(path);
  }
  co_return Unexpected(Error::io_error(IoErrorKind::InvalidInput, "Too many levels of symbolic links"));
}

FsTask<Metadata> ProcSubstFs::directory_named(const std::string& path) {
  auto m = co_await stat_followed(without_trailing_slash(path));
  if (m && !m->is_dir()) co_return Unexpected(not_a_directory());
  co_return m;
}

// The error of reaching the directory that holds `path` (a missing one, one that is no
// directory); nothing when it is there.
FsTask<void> ProcSubstFs::parent_error(const std::string& path) {
  std::string parent = without_trailing_slash(path);
  while (parent.size() > 1 && parent.back() != '/') parent.pop_back();
  auto m = co_await stat_followed(without_trailing_slash(parent));
  if (!m) co_return Unexpected(m.error());
  if (!m->is_dir()) co_return Unexpected(not_a_directory());
  co_return Result<void>{};
}

// Creating a file under a name ending in "/" fails as open(O_CREAT) does: the parent's error, else
// "Is a directory" whatever the name holds.
FsTask<void> ProcSubstFs::refuse_file_creation(const std::string& path) {
  if (auto parent = co_await parent_error(path); !parent) co_return parent;
  co_return Unexpected(is_a_directory());
}

FsTask<void> ProcSubstFs::mkfifo(std::string path, std::uint32_t mode) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (names_directory_only(path)) co_return co_await refuse_file_creation(path);
  co_return co_await inner_->mkfifo(std::move(path), mode);
}

FsTask<SharedBytes> ProcSubstFs::read_file(std::string path) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (auto fd = table_->fd_of(path)) {
    auto* e = table_->find(*fd);
    if (e->output) co_return SharedBytes();
    co_return SharedBytes(e->data);
  }
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return SharedBytes();
  }
  if (names_directory_only(path)) {
    if (auto m = co_await directory_named(path); !m) co_return Unexpected(m.error());
    path = without_trailing_slash(path);
  }
  co_return co_await inner_->read_file(std::move(path));
}

FsTask<void> ProcSubstFs::write_file(std::string path, std::string content) {
  if (path.empty()) co_return Unexpected(no_such_file());
  // a pipe cannot be truncated: writing appends
  if (auto fd = table_->fd_of(path)) {
    table_->find(*fd)->data += content;
    co_return Result<void>{};
  }
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Result<void>{};
  }
  if (names_directory_only(path)) co_return co_await refuse_file_creation(path);
  co_return co_await inner_->write_file(std::move(path), std::move(content));
}

FsTask<void> ProcSubstFs::append_file(std::string path, std::string content) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (auto fd = table_->fd_of(path)) {
    table_->find(*fd)->data += content;
    co_return Result<void>{};
  }
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Result<void>{};
  }
  if (names_directory_only(path)) co_return co_await refuse_file_creation(path);
  co_return co_await inner_->append_file(std::move(path), std::move(content));
}

FsTask<bool> ProcSubstFs::defer_new_file(std::string path) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return false;  // nothing to make: it is there
  }
  co_return co_await inner_->defer_new_file(std::move(path));
}

FsTask<void> ProcSubstFs::mkdir(std::string path, bool recursive) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (without_trailing_slash(path) == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(already_exists());
  }
  co_return co_await inner_->mkdir(without_trailing_slash(path), recursive);
}

FsTask<void> ProcSubstFs::remove(std::string path, bool recursive) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (table_->fd_of(path)) co_return Unexpected(not_supported(path));
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(permission_denied());
  }
  if (names_directory_only(path)) {
    path = without_trailing_slash(path);
    auto own = co_await inner_->stat(path);
    if (!own) co_return Unexpected(own.error());
    if (own->is_symlink()) {
      // "link/" reaches the directory the link names, which is not the link being removed
      auto target = co_await stat_followed(path);
      if (!target) co_return Unexpected(target.error());
      if (target->is_dir() && !recursive) co_return Unexpected(is_a_directory());
      co_return Unexpected(not_a_directory());
    }
    if (!own->is_dir()) co_return Unexpected(not_a_directory());
  }
  co_return co_await inner_->remove(std::move(path), recursive);
}

FsTask<Metadata> ProcSubstFs::stat(std::string path) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (auto fd = table_->fd_of(path)) {
    Metadata m;
    m.type = FileType::Fifo;
    m.mode = 0600;
    auto* e = table_->find(*fd);
    m.size = e->output ? 0 : e->data.size();
    co_return m;
  }
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return null_device();
  }
  if (names_directory_only(path)) co_return co_await directory_named(path);
  const bool dev_dir = !table_->empty() && (path == "/dev" || path == "/dev/fd");
  auto r = co_await inner_->stat(std::move(path));
  if (!r && dev_dir) {
    // the folders of the /dev/fd paths exist while substitutions do
    Metadata m;
    m.type = FileType::Directory;
    m.mode = 0755;
    co_return m;
  }
  co_return r;
}

FsTask<std::vector<DirEntry>> ProcSubstFs::read_dir(std::string path) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (without_trailing_slash(path) == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(not_a_directory());
  }
  if (names_directory_only(path)) {
    if (auto m = co_await directory_named(path); !m) co_return Unexpected(m.error());
    path = without_trailing_slash(path);
  }
  co_return co_await inner_->read_dir(std::move(path));
}

asio::awaitable<bool> ProcSubstFs::exists(std::string path) {
  if (path.empty()) co_return false;
  if (table_->fd_of(path)) co_return true;
  if (!table_->empty() && (path == "/dev" || path == "/dev/fd")) co_return true;
  if (path == kNullDevice) co_return true;
  if (names_directory_only(path)) co_return (co_await directory_named(path)).has_value();
  co_return co_await inner_->exists(std::move(path));
}

FsTask<void> ProcSubstFs::rename(std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return Unexpected(no_such_file());
  if (table_->fd_of(from) || table_->fd_of(to)) co_return Unexpected(not_supported(from));
  if (from == kNullDevice || to == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(permission_denied());
  }
  if (names_directory_only(from) || names_directory_only(to)) {
    // as rename(2): a slash after either name asks for a directory to move
    auto source = co_await inner_->stat(without_trailing_slash(from));
    if (!source) co_return Unexpected(source.error());
    if (names_directory_only(from) && !source->is_dir()) {
      if (auto m = co_await directory_named(from); !m) co_return Unexpected(m.error());
      co_return Unexpected(not_a_directory());
    }
    if (!source->is_dir()) {
      // rename(2) looks the destination's directory up first: a missing one is named as such
      if (auto parent = co_await parent_error(to); !parent) co_return parent;
      co_return Unexpected(not_a_directory());
    }
    if (names_directory_only(to)) {
      auto target = co_await inner_->stat(without_trailing_slash(to));
      if (target && !target->is_dir()) co_return Unexpected(not_a_directory());
    }
    from = without_trailing_slash(from);
    to = without_trailing_slash(to);
  }
  co_return co_await inner_->rename(std::move(from), std::move(to));
}

FsTask<void> ProcSubstFs::copy(std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return Unexpected(no_such_file());
  if (names_directory_only(from)) {
    if (auto m = co_await directory_named(from); !m) co_return Unexpected(m.error());
    co_return Unexpected(is_a_directory());
  }
  if (names_directory_only(to)) co_return co_await refuse_file_creation(to);
  if (auto fd = table_->fd_of(from)) {
    std::string data = table_->find(*fd)->output ? std::string() : table_->find(*fd)->data;
    co_return co_await write_file(std::move(to), std::move(data));
  }
  if (from == kNullDevice || to == kNullDevice) {
    const bool served = co_await null_served();
    if (served && from == kNullDevice) co_return co_await write_file(std::move(to), std::string());
    if (served) {
      // the content goes nowhere, once it could be read
      auto content = co_await read_file(std::move(from));
      if (!content) co_return Unexpected(content.error());
      co_return Result<void>{};
    }
  }
  co_return co_await inner_->copy(std::move(from), std::move(to));
}

FsTask<void> ProcSubstFs::symlink(std::string target, std::string link) {
  if (link.empty()) co_return Unexpected(no_such_file());
  if (link == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(already_exists());
  }
  if (names_directory_only(link)) {
    // symlink(2) makes no link under a name ending in "/"
    auto own = co_await inner_->stat(without_trailing_slash(link));
    if (own) co_return Unexpected(Error::io_error(IoErrorKind::AlreadyExists, "File exists"));
    co_return Unexpected(no_such_file());
  }
  co_return co_await inner_->symlink(std::move(target), std::move(link));
}

FsTask<std::string> ProcSubstFs::read_link(std::string path) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(Error::io_error(IoErrorKind::InvalidInput, "Invalid argument"));
  }
  if (names_directory_only(path)) {
    // "link/" names the directory the link reaches, which is no link
    if (auto m = co_await directory_named(path); !m) co_return Unexpected(m.error());
    co_return Unexpected(Error::io_error(IoErrorKind::InvalidInput, "Invalid argument"));
  }
  co_return co_await inner_->read_link(std::move(path));
}

FsTask<void> ProcSubstFs::chmod(std::string path, std::uint32_t mode) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (table_->fd_of(path)) co_return Result<void>{};
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Unexpected(permission_denied());
  }
  if (names_directory_only(path)) {
    if (auto m = co_await directory_named(path); !m) co_return Unexpected(m.error());
    path = without_trailing_slash(path);
  }
  co_return co_await inner_->chmod(std::move(path), mode);
}

FsTask<void> ProcSubstFs::set_times(std::string path, SystemTime time) {
  if (path.empty()) co_return Unexpected(no_such_file());
  if (table_->fd_of(path)) co_return Result<void>{};
  if (path == kNullDevice) {
    const bool served = co_await null_served();
    if (served) co_return Result<void>{};
  }
  if (names_directory_only(path)) {
    if (auto m = co_await directory_named(path); !m) co_return Unexpected(m.error());
    path = without_trailing_slash(path);
  }
  co_return co_await inner_->set_times(std::move(path), time);
}

}  // namespace kivo::shell
