#include "core/kivo_fs/error.hpp"

#include <array>
#include <optional>
#include <ostream>

#include "client/errors.hpp"
#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/path.hpp"
#include "platform/text/utf8.hpp"

namespace kivo::core::fs {
namespace {

// A path as an error text shows it: whole up to the longest path there can be, else cut there
// and followed by its length, so that no text grows with what a caller passed.
std::string shown(std::string_view path) {
  if (path.size() <= kMaxShownPathBytes) return platform::utf8_lossy(path);
  return platform::utf8_lossy(path.substr(0, kMaxShownPathBytes)) + "... (" + std::to_string(path.size()) + " bytes)";
}

struct Display {
  std::string operator()(const FsError::NotFound& e) const { return "path not found: " + shown(e.path); }
  std::string operator()(const FsError::AlreadyExists& e) const { return "path already exists: " + shown(e.path); }
  std::string operator()(const FsError::IsDirectory& e) const { return "path is a directory: " + shown(e.path); }
  std::string operator()(const FsError::NotDirectory& e) const {
    return "path is not a directory: " + shown(e.path);
  }
  std::string operator()(const FsError::SymlinkLoop& e) const { return "symlink loop resolving " + shown(e.path); }
  std::string operator()(const FsError::InvalidArgument& e) const { return "invalid argument: " + e.message; }
  std::string operator()(const FsError::NameTooLong& e) const {
    return "name too long: " + std::to_string(e.len) + " > " + std::to_string(e.max);
  }
  std::string operator()(const FsError::MountPoint& e) const {
    return "cannot remove a mount point: " + shown(e.path);
  }
  std::string operator()(const FsError::Ll& e) const { return ll::to_string(e.error); }
};

// An engine error told by the path of the entry it is about (the shell's text); nothing when the
// error names no entry by inode numbers or the call gave no path.
std::optional<std::string> told_by(const FsError::Ll& e) {
  if (e.path.empty()) return std::nullopt;
  using L = ll::LlError;
  const std::string at = shown(e.path);
  if (e.error.is<L::PathNotFound>()) return "path not found: " + at;
  if (e.error.is<L::NotEmpty>()) return "directory not empty: " + at;
  if (e.error.is<L::IsDirectory>()) return "path is a directory: " + at;
  if (e.error.is<L::NotDirectory>()) return "path is not a directory: " + at;
  // "is stale (detached)" as the engine says it: what a caller may look for.
  if (e.error.is<L::Stale>()) return "path is stale (detached): " + at;
  if (e.error.is<L::NotRepoInterior>() || e.error.is<L::OutsideRepoInterior>())
    return "path is not an entry inside a repository: " + at;
  return std::nullopt;
}

struct Debug {
  std::string operator()(const FsError::NotFound& e) const { return "NotFound(" + client::quoted(shown(e.path)) + ")"; }
  std::string operator()(const FsError::AlreadyExists& e) const {
    return "AlreadyExists(" + client::quoted(shown(e.path)) + ")";
  }
  std::string operator()(const FsError::IsDirectory& e) const {
    return "IsDirectory(" + client::quoted(shown(e.path)) + ")";
  }
  std::string operator()(const FsError::NotDirectory& e) const {
    return "NotDirectory(" + client::quoted(shown(e.path)) + ")";
  }
  std::string operator()(const FsError::SymlinkLoop& e) const {
    return "SymlinkLoop(" + client::quoted(shown(e.path)) + ")";
  }
  std::string operator()(const FsError::InvalidArgument& e) const {
    return "InvalidArgument(" + client::quoted(e.message) + ")";
  }
  std::string operator()(const FsError::NameTooLong& e) const {
    return "NameTooLong { len: " + std::to_string(e.len) + ", max: " + std::to_string(e.max) + " }";
  }
  std::string operator()(const FsError::MountPoint& e) const {
    return "MountPoint(" + client::quoted(shown(e.path)) + ")";
  }
  std::string operator()(const FsError::Ll& e) const {
    if (e.path.empty()) return "Ll(" + ll::debug_string(e.error) + ")";
    return "Ll(" + ll::debug_string(e.error) + " at " + client::quoted(shown(e.path)) + ")";
  }
};

// Indexed by the variant's index; keep in declaration order.
constexpr std::array<std::string_view, std::variant_size_v<FsError::Value>> kKindNames = {
    "NotFound", "AlreadyExists", "IsDirectory", "NotDirectory", "SymlinkLoop", "InvalidArgument", "NameTooLong", "MountPoint", "Ll"};

}  // namespace

std::string invalid::not_absolute(std::string_view path) { return "path must be absolute, got '" + shown(path) + "'"; }

std::string invalid::copy_into_itself(std::string_view src, std::string_view dest) {
  return "cannot copy a directory into itself: " + shown(src) + " -> " + shown(dest);
}

std::string invalid::move_into_itself(std::string_view src, std::string_view dest) {
  return "cannot move a directory into itself: " + shown(src) + " -> " + shown(dest);
}

FsError told_by_path(ll::LlError error, std::initializer_list<EntryAt> entries) {
  using L = ll::LlError;
  std::optional<std::string_view> path;
  // An entry by its directory and name: that entry's path.
  const auto by_entry = [&](ll::InodeNo parent, std::string_view name) {
    for (const EntryAt& e : entries)
      if (e.dir == parent && e.name == name) path = e.path;
  };
  if (const auto* gone = error.get_if<L::PathNotFound>()) by_entry(gone->parent, gone->name);
  if (const auto* full = error.get_if<L::NotEmpty>()) by_entry(full->parent, full->name);
  // A directory by its number: the path of the entry's directory.
  std::optional<ll::InodeNo> addr;
  if (const auto* e = error.get_if<L::Stale>()) addr = e->addr;
  if (const auto* e = error.get_if<L::IsDirectory>()) addr = e->addr;
  if (const auto* e = error.get_if<L::NotDirectory>()) addr = e->addr;
  for (const EntryAt& e : entries) {
    if (addr && e.dir == *addr && !path) path = parent_of(e.path).value_or(e.path);
  }
  // A directory outside every repository's interior (the root, an organisation) holds no entry a
  // call may make, move or remove: told by the path of the entry the call was about there.
  std::optional<ll::InodeNo> outside;
  if (const auto* e = error.get_if<L::NotRepoInterior>()) outside = e->addr;
  if (const auto* e = error.get_if<L::OutsideRepoInterior>()) outside = e->addr;
  for (const EntryAt& e : entries) {
    if (outside && e.dir == *outside && !path) path = e.path;
  }
  // Anything else is told by the first entry's path.
  if (!path && entries.size() > 0) path = entries.begin()->path;
  return FsError::at(std::move(error), std::string(path.value_or("")));
}

std::string to_string(const FsError& e) { return std::visit(Display{}, e.value); }
std::string text_by_path(const FsError& e) {
  if (const auto* ll = e.get_if<FsError::Ll>()) {
    if (std::optional<std::string> told = told_by(*ll)) return std::move(*told);
  }
  return to_string(e);
}
std::string debug_string(const FsError& e) { return std::visit(Debug{}, e.value); }
std::string_view kind_name(const FsError& e) { return kKindNames[e.value.index()]; }
std::ostream& operator<<(std::ostream& os, const FsError& e) { return os << to_string(e); }

}  // namespace kivo::core::fs
