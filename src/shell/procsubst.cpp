/*
 * Serves process-substitution paths of the form /dev/fd/N from an in-memory table and passes every
 * other path to an inner filesystem. ProcSubstTable owns the entries by number: add gives each new
 * entry the highest free number at or below 63, and fd_of turns a path into a number only when
 * that number is in the table. ProcSubstFs checks each path against the table first. Reads return
 * an entry's buffered data, or nothing for an entry marked output, while writes and appends add to
 * the buffer. stat reports a FIFO, and removing or renaming one fails as unsupported. While the
 * table is not empty, /dev and /dev/fd also read as existing directories.
 */
#include "shell/procsubst.hpp"

namespace kivo::shell {

int ProcSubstTable::add(Entry e) {
  // Numbers are handed out downward from 63, taking the first free one: with 63 and 62 in use the
  // new entry gets 61, and after 62 is removed the next add reuses 62.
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
  // With no live entry nothing can match, so the parse is skipped; any path not starting with
  // /dev/fd/ is likewise not a substitution.
  if (entries_.empty() || path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view num = path.substr(kPrefix.size());
  // At most three decimal digits are read, so the number stays below 1000 and cannot overflow;
  // leading zeros are allowed, so /dev/fd/063 names the same entry as /dev/fd/63.
  if (num.empty() || num.size() > 3) return std::nullopt;
  int fd = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  // A well-formed path whose number is not in the table, such as /dev/fd/5 with no entry 5, is not
  // claimed and goes to the inner filesystem.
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
}  // namespace

FsTask<void> ProcSubstFs::mkfifo(std::string path, std::uint32_t mode) {
  if (path.empty()) co_return no_such_file();
  co_return co_await inner_->mkfifo(std::move(path), mode);
}

FsTask<SharedBytes> ProcSubstFs::read_file(std::string path) {
  if (path.empty()) co_return no_such_file();
  if (auto fd = table_->fd_of(path)) {
    auto* e = table_->find(*fd);
    // An entry marked output reads as empty; only the other entries hand back their buffered data.
    if (e->output) co_return SharedBytes();
    co_return SharedBytes(e->data);
  }
  co_return co_await inner_->read_file(std::move(path));
}

FsTask<void> ProcSubstFs::write_file(std::string path, std::string content) {
  if (path.empty()) co_return no_such_file();
  // a pipe cannot be truncated: writing appends
  if (auto fd = table_->fd_of(path)) {
    table_->find(*fd)->data += content;
    co_return Result<void>{};
  }
  co_return co_await inner_->write_file(std::move(path), std::move(content));
}

FsTask<void> ProcSubstFs::append_file(std::string path, std::string content) {
  if (path.empty()) co_return no_such_file();
  if (auto fd = table_->fd_of(path)) {
    table_->find(*fd)->data += content;
    co_return Result<void>{};
  }
  co_return co_await inner_->append_file(std::move(path), std::move(content));
}

FsTask<bool> ProcSubstFs::defer_new_file(std::string path) {
  if (path.empty()) co_return no_such_file();
  co_return co_await inner_->defer_new_file(std::move(path));
}

FsTask<void> ProcSubstFs::mkdir(std::string path, bool recursive) {
  if (path.empty()) co_return no_such_file();
  co_return co_await inner_->mkdir(std::move(path), recursive);
}

FsTask<void> ProcSubstFs::remove(std::string path, bool recursive) {
  if (path.empty()) co_return no_such_file();
  // A substitution path is never passed to the inner filesystem for removal; it fails as
  // unsupported instead.
  if (table_->fd_of(path)) co_return not_supported(path);
  co_return co_await inner_->remove(std::move(path), recursive);
}

FsTask<Metadata> ProcSubstFs::stat(std::string path) {
  if (path.empty()) co_return no_such_file();
  if (auto fd = table_->fd_of(path)) {
    Metadata m;
    m.type = FileType::Fifo;
    m.mode = 0600;
    auto* e = table_->find(*fd);
    // The reported size is the buffered byte count, or 0 for an output entry, matching what
    // read_file would return.
    m.size = e->output ? 0 : e->data.size();
    co_return m;
  }
  // Decided before path is moved into the inner call below, since it cannot be read afterwards.
  const bool dev_dir = !table_->empty() && (path == "/dev" || path == "/dev/fd");
  auto r = co_await inner_->stat(std::move(path));
  // The inner result is replaced only when it failed for one of these two directories; a
  // successful inner stat is returned as it is.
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
  if (path.empty()) co_return no_such_file();
  co_return co_await inner_->read_dir(std::move(path));
}

asio::awaitable<bool> ProcSubstFs::exists(std::string path) {
  if (path.empty()) co_return false;
  if (table_->fd_of(path)) co_return true;
  // Mirrors stat: both /dev directories exist while the table holds an entry, whatever the inner
  // filesystem says.
  if (!table_->empty() && (path == "/dev" || path == "/dev/fd")) co_return true;
  co_return co_await inner_->exists(std::move(path));
}

FsTask<void> ProcSubstFs::rename(std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return no_such_file();
  // A substitution path on either side refuses the rename; the error names the source path.
  if (table_->fd_of(from) || table_->fd_of(to)) co_return not_supported(from);
  co_return co_await inner_->rename(std::move(from), std::move(to));
}

FsTask<void> ProcSubstFs::copy(std::string from, std::string to) {
  if (from.empty() || to.empty()) co_return no_such_file();
  if (auto fd = table_->fd_of(from)) {
    // The copy goes through this class's own write_file, so a destination that is itself a
    // substitution path gets the data appended to its buffer; an output source copies as empty.
    std::string data = table_->find(*fd)->output ? std::string() : table_->find(*fd)->data;
    co_return co_await write_file(std::move(to), std::move(data));
  }
  co_return co_await inner_->copy(std::move(from), std::move(to));
}

FsTask<void> ProcSubstFs::symlink(std::string target, std::string link) {
  // Only the link is checked for emptiness; the target is passed on as given.
  if (link.empty()) co_return no_such_file();
  co_return co_await inner_->symlink(std::move(target), std::move(link));
}

FsTask<std::string> ProcSubstFs::read_link(std::string path) {
  if (path.empty()) co_return no_such_file();
  co_return co_await inner_->read_link(std::move(path));
}

FsTask<void> ProcSubstFs::chmod(std::string path, std::uint32_t mode) {
  if (path.empty()) co_return no_such_file();
  // Changing the mode of a substitution path succeeds without effect; stat keeps reporting 0600
  // for it.
  if (table_->fd_of(path)) co_return Result<void>{};
  co_return co_await inner_->chmod(std::move(path), mode);
}

FsTask<void> ProcSubstFs::set_times(std::string path, SystemTime time) {
  if (path.empty()) co_return no_such_file();
  // Setting times on a substitution path likewise succeeds and changes nothing.
  if (table_->fd_of(path)) co_return Result<void>{};
  co_return co_await inner_->set_times(std::move(path), time);
}

}  // namespace kivo::shell
