/*
 * Implements the path methods' works and their in-call forms. Each coroutine first checks the
 * handle: a null one gives an internal error, except in exists, which answers false. It then
 * awaits the matching path-filesystem operation and converts the result, errors through
 * fs_error_to_py and attributes through fs_stat_from. The *_now forms reuse the same conversions
 * without awaiting anything. wall_time_from bounds the times given to utimes.
 */
#include "python/fs_works.hpp"

#include <chrono>
#include <limits>
#include <source_location>
#include <utility>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_fs/path.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::py {

namespace {

using platform::Unexpected;
using core::fs::FsResult;

// Wraps the conversion in Unexpected so the same value can be returned as the error of any Outcome
// type.
Unexpected<PendingError> raised(core::fs::FsError error) { return Unexpected(fs_error_to_py(std::move(error))); }

// Only an object made without connect (the test hooks make such) has no filesystem.
Unexpected<PendingError> no_filesystem(std::source_location where = std::source_location::current()) {
  // The default argument is evaluated at each call site, so the internal error records the work
  // that found the null handle, not this helper.
  return raised(core::ll::LlError::internal("filesystem object has no engine", where));
}

// Maps a void filesystem result to an empty success or to its converted error.
Outcome<Unit> done(const FsResult<void>& result) {
  if (!result) return raised(result.error());
  return Unit{};
}

// Reinterprets the bytes as chars without copying. Because `content` is a by-value coroutine
// parameter, it lives in the frame until the awaited write or append has ended.
std::string_view view_of(const Bytes& content) {
  return {reinterpret_cast<const char*>(content.data()), content.size()};
}

}  // namespace

// Splits the distance from the epoch into whole seconds and nanoseconds before applying the sign,
// so duration_cast and % never see a negative duration. Example: 1.5 s before the epoch gives d =
// 1.5 s, seconds 1, nanos 500000000, sign -1000, and so -1500.0.
FsStatValue fs_stat_from(const core::ll::InodeAttr& attr) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  const bool after = attr.mtime >= epoch;
  const auto d = after ? attr.mtime - epoch : epoch - attr.mtime;
  const auto seconds = static_cast<std::uint64_t>(duration_cast<std::chrono::seconds>(d).count());
  const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(d % std::chrono::seconds(1)).count());
  const double sign = after ? 1000.0 : -1000.0;
  return FsStatValue{
      .is_file = attr.itype == core::ll::InodeType::kFile,
      .is_directory = attr.itype == core::ll::InodeType::kDirectory,
      .is_symbolic_link = attr.itype == core::ll::InodeType::kSymlink,
      .mode = static_cast<std::uint32_t>(attr.perm),
      .size = attr.size,
      .mtime_ms = sign * (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9),
  };
}

platform::Expected<std::string, PendingError> resolve_path(std::string_view base, std::string_view path) {
  FsResult<std::string> resolved = core::fs::resolve_clamped(base, path);
  if (!resolved) return raised(std::move(resolved.error()));
  return std::move(*resolved);
}

// kMaxSeconds is the largest whole-second count the clock holds, less one, leaving a second of
// room for the nanoseconds added after. Example: kMaxSeconds + 1 seconds returns
// time_point::max(), and anything in range becomes the epoch plus seconds plus nanos at the
// clock's tick.
core::ll::WallTime wall_time_from(EpochTime time) {
  using namespace std::chrono;
  using Clock = system_clock;
  constexpr auto kMaxSeconds = duration_cast<seconds>(Clock::duration::max()).count() - 1;
  if (time.seconds > kMaxSeconds) return Clock::time_point::max();
  if (time.seconds < -kMaxSeconds) return Clock::time_point::min();
  return Clock::time_point{} + duration_cast<Clock::duration>(seconds(time.seconds) + nanoseconds(time.nanos));
}

Work<FileContent> read_work(FsHandle fs, std::string path) {
  if (!fs) co_return no_filesystem();
  FsResult<core::fs::FileContent> content = co_await fs.path_fs()->read_content(std::move(path));
  if (!content) co_return raised(std::move(content.error()));
  co_return FileContent{std::move(*content)};
}

Work<Unit> write_work(FsHandle fs, std::string path, Bytes content) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->write(std::move(path), view_of(content)));
}

Work<Unit> append_work(FsHandle fs, std::string path, Bytes content) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->append(std::move(path), view_of(content)));
}

Work<bool> exists_work(FsHandle fs, std::string path) {
  // A null handle answers false, like a missing path; the awaited exists yields a plain bool, so
  // this work has no error path.
  if (!fs) co_return false;
  co_return co_await fs.path_fs()->exists(std::move(path));
}

Work<FsStatValue> stat_work(FsHandle fs, std::string path) {
  if (!fs) co_return no_filesystem();
  FsResult<core::ll::InodeAttr> attr = co_await fs.path_fs()->stat(std::move(path));
  if (!attr) co_return raised(std::move(attr.error()));
  co_return fs_stat_from(*attr);
}

Work<FsStatValue> lstat_work(FsHandle fs, std::string path) {
  if (!fs) co_return no_filesystem();
  FsResult<core::ll::InodeAttr> attr = co_await fs.path_fs()->lstat(std::move(path));
  if (!attr) co_return raised(std::move(attr.error()));
  co_return fs_stat_from(*attr);
}

std::optional<Outcome<bool>> exists_now(const FsHandle& fs, std::string_view path) {
  // Answered in the call, so no work is built for a null handle.
  if (!fs) return Outcome<bool>(false);
  std::optional<bool> found = fs.path_fs()->exists_now(path);
  if (!found) return std::nullopt;
  return Outcome<bool>(*found);
}

namespace {

// Has three outcomes: nothing (the work must run), the converted error, or the stat record.
std::optional<Outcome<FsStatValue>> stat_value(std::optional<FsResult<core::ll::InodeAttr>> attr) {
  if (!attr) return std::nullopt;
  if (!*attr) return Outcome<FsStatValue>(raised(std::move(attr->error())));
  return Outcome<FsStatValue>(fs_stat_from(**attr));
}

}  // namespace

std::optional<Outcome<FsStatValue>> stat_now(const FsHandle& fs, std::string_view path) {
  if (!fs) return std::nullopt;  // the work reports it
  return stat_value(fs.path_fs()->stat_now(path));
}

std::optional<Outcome<FsStatValue>> lstat_now(const FsHandle& fs, std::string_view path) {
  if (!fs) return std::nullopt;
  return stat_value(fs.path_fs()->lstat_now(path));
}

Work<std::vector<std::string>> readdir_work(FsHandle fs, std::string path) {
  if (!fs) co_return no_filesystem();
  FsResult<std::vector<std::string>> names = co_await fs.path_fs()->readdir(std::move(path));
  if (!names) co_return raised(std::move(names.error()));
  co_return std::move(*names);
}

Work<std::string> realpath_work(FsHandle fs, std::string path) {
  if (!fs) co_return no_filesystem();
  FsResult<std::string> real = co_await fs.path_fs()->realpath(std::move(path));
  if (!real) co_return raised(std::move(real.error()));
  co_return std::move(*real);
}

Work<std::string> readlink_work(FsHandle fs, std::string path) {
  if (!fs) co_return no_filesystem();
  FsResult<std::string> target = co_await fs.path_fs()->readlink(std::move(path));
  if (!target) co_return raised(std::move(target.error()));
  co_return std::move(*target);
}

Work<Unit> mkdir_work(FsHandle fs, std::string path, bool recursive) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->mkdir(std::move(path), recursive));
}

// `recursive` and `force` pass through unchanged; the path filesystem decides what a missing path
// or a non-empty directory does.
Work<Unit> rm_work(FsHandle fs, std::string path, bool recursive, bool force) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->rm(std::move(path), recursive, force));
}

Work<Unit> cp_work(FsHandle fs, std::string src, std::string dest, bool recursive) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->cp(std::move(src), std::move(dest), recursive));
}

Work<Unit> mv_work(FsHandle fs, std::string src, std::string dest) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->mv(std::move(src), std::move(dest)));
}

Work<Unit> chmod_work(FsHandle fs, std::string path, std::uint32_t mode) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->chmod(std::move(path), mode));
}

Work<Unit> symlink_work(FsHandle fs, std::string target, std::string link) {
  if (!fs) co_return no_filesystem();
  co_return done(co_await fs.path_fs()->symlink(std::move(target), std::move(link)));
}

Work<Unit> utimes_work(FsHandle fs, std::string path, EpochTime atime, EpochTime mtime) {
  if (!fs) co_return no_filesystem();
  // Both times are bounded to the system clock's range before the call, so an extreme epoch value
  // reaches utimes as the clock's end rather than overflowing.
  co_return done(co_await fs.path_fs()->utimes(std::move(path), wall_time_from(atime), wall_time_from(mtime)));
}

}  // namespace kivo::py
