// The works of the path methods of `_NativeKivoFileSystem`, and the two conversions they share.
//
// Each asynchronous path method's work runs one operation of the path filesystem with owned
// copies of its arguments and a shared reference to the filesystem (never a Python object), on a
// runtime worker without the interpreter lock, and turns its result into the plain value the
// completion step makes a Python object of: file content as bytes, names as a list of str, paths
// as str, a truth value, an FsStat record, or nothing. An error becomes its exception through
// fs_error_to_py; `exists` answers false instead. The reference to the filesystem keeps the
// engine alive until the work ends, even when the Python object has gone.
//
// resolve_path is synchronous and pure: it only joins and normalises two texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kivo_ll/inode.hpp"
#include "platform/expected.hpp"
#include "platform/rt/task.hpp"
#include "python/bridge.hpp"
#include "python/epoch.hpp"
#include "python/filesystem.hpp"
#include "python/results.hpp"

namespace kivo::py {

template <class T>
using Work = platform::rt::Task<Outcome<T>>;

// The FsStat record of an entry's attributes: permission bits only, modification time as signed
// epoch milliseconds (the epoch itself is 0.0, never -0.0).
FsStatValue fs_stat_from(const core::ll::InodeAttr& attr);

// `path` when it is absolute, else `base` joined with it; then normalised with ".." stopping at
// the root. The invalid-argument errors of the normalisation come back as ValueError.
platform::Expected<std::string, PendingError> resolve_path(std::string_view base, std::string_view path);

// A point in time given as epoch seconds and nanoseconds, held in the system clock's range (times
// beyond it are pinned to its ends: the engine does not store times).
core::ll::WallTime wall_time_from(EpochTime time);

Work<FileContent> read_work(FsHandle fs, std::string path);
Work<Unit> write_work(FsHandle fs, std::string path, Bytes content);
Work<Unit> append_work(FsHandle fs, std::string path, Bytes content);
Work<bool> exists_work(FsHandle fs, std::string path);
Work<FsStatValue> stat_work(FsHandle fs, std::string path);
Work<FsStatValue> lstat_work(FsHandle fs, std::string path);
// exists, stat and lstat answered in the call when nothing has to be waited for (the path
// filesystem's *_now forms); nothing otherwise, and then the work above runs.
std::optional<Outcome<bool>> exists_now(const FsHandle& fs, std::string_view path);
std::optional<Outcome<FsStatValue>> stat_now(const FsHandle& fs, std::string_view path);
std::optional<Outcome<FsStatValue>> lstat_now(const FsHandle& fs, std::string_view path);
Work<std::vector<std::string>> readdir_work(FsHandle fs, std::string path);
Work<std::string> realpath_work(FsHandle fs, std::string path);
Work<std::string> readlink_work(FsHandle fs, std::string path);
Work<Unit> mkdir_work(FsHandle fs, std::string path, bool recursive);
Work<Unit> rm_work(FsHandle fs, std::string path, bool recursive, bool force);
Work<Unit> cp_work(FsHandle fs, std::string src, std::string dest, bool recursive);
Work<Unit> mv_work(FsHandle fs, std::string src, std::string dest);
Work<Unit> chmod_work(FsHandle fs, std::string path, std::uint32_t mode);
Work<Unit> symlink_work(FsHandle fs, std::string target, std::string link);
Work<Unit> utimes_work(FsHandle fs, std::string path, EpochTime atime, EpochTime mtime);

}  // namespace kivo::py
