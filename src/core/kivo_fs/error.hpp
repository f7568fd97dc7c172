// FsError: the one error type of the path filesystem.
//
// Nine kinds: the failures the path layer finds itself (a missing name, an entry already there,
// a directory or non-directory where the other was needed, a symbolic-link loop, an invalid
// argument, a name too long, a mount point a removal may not take) and `Ll`, which carries the inode engine's LlError unchanged. The
// display texts live in one table (error.cpp). An `Ll` error shows the engine's text with nothing
// added: callers may match it. It also keeps the path of the call's entry it is about, when the
// call gave it (`at`), for `text_by_path`: the shell's messages name what the engine refused by
// that path, since inode numbers mean nothing to a script. Paths are owned byte strings, shown as
// UTF-8 with U+FFFD in place of each invalid sequence.
//
// Plain values: own their texts, move between threads, hold nothing of the filesystem. Building
// one never fails and logs nothing. Light header (the Python binding and the shell adapter map
// these errors): no Asio, no gRPC.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "core/kivo_ll/ll_error.hpp"
#include "platform/expected.hpp"

namespace kivo::core::fs {

struct FsError {
  struct NotFound {
    std::string path;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct AlreadyExists {
    std::string path;
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
  };
  struct IsDirectory {
    std::string path;
    friend bool operator==(const IsDirectory&, const IsDirectory&) = default;
  };
  struct NotDirectory {
    std::string path;
    friend bool operator==(const NotDirectory&, const NotDirectory&) = default;
  };
  struct SymlinkLoop {
    std::string path;
    friend bool operator==(const SymlinkLoop&, const SymlinkLoop&) = default;
  };
  struct InvalidArgument {
    std::string message;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  struct NameTooLong {
    std::uint64_t len;
    std::uint64_t max;
    friend bool operator==(const NameTooLong&, const NameTooLong&) = default;
  };
  // The root, an organisation or a repository root, which a removal never takes (it would empty
  // what it then could not remove).
  struct MountPoint {
    std::string path;
    friend bool operator==(const MountPoint&, const MountPoint&) = default;
  };
  // An engine failure passed on unchanged, with the path of the call's entry it is about when
  // the call knows it (empty otherwise; only `text_by_path` shows it).
  struct Ll {
    ll::LlError error;
    std::string path;
  };

  using Value = std::variant<NotFound, AlreadyExists, IsDirectory, NotDirectory, SymlinkLoop, InvalidArgument,
                             NameTooLong, MountPoint, Ll>;
  Value value;

  // The conversion from the engine's error: wrapped whole in `Ll`.
  FsError(ll::LlError error) : value(Ll{std::move(error)}) {}  // NOLINT: implicit on purpose
  FsError(Value v) : value(std::move(v)) {}                    // NOLINT

  static FsError not_found(std::string path) { return Value{NotFound{std::move(path)}}; }
  static FsError already_exists(std::string path) { return Value{AlreadyExists{std::move(path)}}; }
  static FsError is_directory(std::string path) { return Value{IsDirectory{std::move(path)}}; }
  static FsError not_directory(std::string path) { return Value{NotDirectory{std::move(path)}}; }
  static FsError symlink_loop(std::string path) { return Value{SymlinkLoop{std::move(path)}}; }
  static FsError invalid_argument(std::string message) { return Value{InvalidArgument{std::move(message)}}; }
  static FsError name_too_long(std::uint64_t len, std::uint64_t max) { return Value{NameTooLong{len, max}}; }
  static FsError mount_point(std::string path) { return Value{MountPoint{std::move(path)}}; }
  // The engine's error of a call by path, about the entry at `path`.
  static FsError at(ll::LlError error, std::string path) { return Value{Ll{std::move(error), std::move(path)}}; }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

// The result of every path-level operation.
template <class T>
using FsResult = platform::Expected<T, FsError>;

// The messages of InvalidArgument that the path layer raises.
namespace invalid {
inline constexpr std::string_view kAboveRoot = "cannot navigate above root directory";
inline constexpr std::string_view kComponentNotUtf8 = "invalid UTF-8 in path component";
inline constexpr std::string_view kNulInPath = "path contains a NUL byte";
inline constexpr std::string_view kNulInBookmark = "bookmark name contains a NUL byte";
inline constexpr std::string_view kNoParent = "path has no parent directory";
inline constexpr std::string_view kNoFileName = "path has no file name component";
inline constexpr std::string_view kTargetNotUtf8 = "invalid UTF-8 in symlink target";
inline constexpr std::string_view kNotSymlink = "not a symlink";
// "path must be absolute, got '{path}'" (the path shown as UTF-8, lossily).
std::string not_absolute(std::string_view path);
// A recursive copy whose destination lies inside its source (it would copy what it makes).
std::string copy_into_itself(std::string_view src, std::string_view dest);
std::string move_into_itself(std::string_view src, std::string_view dest);
}  // namespace invalid

// The display text of each kind (the one table of path-layer texts); an `Ll` error's is the
// engine's own.
std::string to_string(const FsError& e);
// The text the shell shows: the display text, except that an `Ll` error naming an entry by inode
// numbers (not found, not empty, a directory or not, stale, outside every repository's interior)
// is told by the path it carries: "directory not empty: PATH", "path is not an entry inside a
// repository: PATH", "path is stale (detached): PATH".
std::string text_by_path(const FsError& e);
// The variant name with its fields, for logs: NotFound("/a"), Ll(PathNotFound { ... }).
std::string debug_string(const FsError& e);
// The variant's name alone: "NotFound", "Ll".
std::string_view kind_name(const FsError& e);
std::ostream& operator<<(std::ostream& os, const FsError& e);

}  // namespace kivo::core::fs
