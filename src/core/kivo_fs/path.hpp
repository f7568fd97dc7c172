// Path texts of the path filesystem: the two normalisations, a path's parent and final name,
// and the joining rule the symbolic-link expansion and the tree operations build paths with.
//
// A path is a byte string. Its components follow the usual rules for slash-separated paths: a
// leading "/" is the root, runs of "/" count as one, a trailing "/" is ignored, and "." is
// dropped (except as the first component of a relative path, where it names the current
// directory). Normalised, a path is its list of names: valid UTF-8, none "." or "..", ".."
// applied lexically (before any symbolic link is read).
//
// Pure functions on values: thread-safe, no state, no I/O, no logging. Results that are views
// borrow from the caller's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_fs/error.hpp"

namespace kivo::core::fs {

// The longest name a directory holds, in bytes. The service refuses longer ones (and its
// refusal, which quotes the path, can outgrow what its status may carry): they are refused here.
inline constexpr std::uint64_t kMaxNameBytes = 255;

// The longest repository-relative path the service takes, in bytes. A path whose names below
// its repository are longer (joined by "/") is refused here, before anything is made: the service
// would refuse it later (a buffered file could then never be stored). It also keeps every tree
// well within the depth the engine walks up (4096 levels): a name takes two bytes at least, with
// its separator.
inline constexpr std::uint64_t kMaxRepoPathBytes = 4096;
// The longest path an error text shows whole: an organisation, a repository and the longest
// repository-relative path, each after its "/". Longer ones are cut (their length is said).
inline constexpr std::uint64_t kMaxShownPathBytes = 3 + 2 * kMaxNameBytes + kMaxRepoPathBytes;

// NameTooLong (with the length and kMaxRepoPathBytes) when the names of a normalised absolute
// path below its first two (the organisation and the repository) are longer than
// kMaxRepoPathBytes joined by "/".
FsResult<void> check_path_length(const std::vector<std::string_view>& names);

// Whether `name` can be a name in a directory: no NUL byte (InvalidArgument "path contains a NUL
// byte"), at most kMaxNameBytes bytes (NameTooLong with the length and kMaxNameBytes), valid
// UTF-8 (InvalidArgument "invalid UTF-8 in path component").
FsResult<void> check_name(std::string_view name);

// Whether the service could take `name` as a bookmark name (the last name of a reference): no
// NUL byte (InvalidArgument "bookmark name contains a NUL byte"), at most kMaxNameBytes bytes
// (NameTooLong). The service judges the rest.
FsResult<void> check_bookmark_name(std::string_view name);

// The names of an absolute path. Fails with InvalidArgument: "path must be absolute, got
// '{path}'" (empty or not starting with "/"), "path contains a NUL byte" (anywhere in it),
// "cannot navigate above root directory" (".." at the root), "invalid UTF-8 in path component";
// with NameTooLong for a component longer than kMaxNameBytes (one that ".." takes back too).
FsResult<std::vector<std::string_view>> normalize_path(std::string_view path);
// The same, except that ".." at the root stays at the root.
FsResult<std::vector<std::string_view>> normalize_path_clamped(std::string_view path);
// "/", owned.
std::string root_path();
// `path` when it is absolute, else `base` joined with it ("/" between them unless `base` is empty
// or ends in one), normalised with ".." stopping at the root and written back as "/" followed by
// the names joined by "/" ("/" for none). Fails as normalize_path_clamped does (so a relative
// result of the join is refused).
FsResult<std::string> resolve_clamped(std::string_view base, std::string_view path);

// The path without its final component, as written (trailing separators and dropped "."
// components before it trimmed): "/a/b" -> "/a", "/a" -> "/", "a" -> "", "/a/b/.." -> "/a/b".
// None for the root and the empty path.
std::optional<std::string_view> parent_of(std::string_view path);
// The final component when it is a name; none when the path is empty, the root, or ends in
// ".." (or is ".").
std::optional<std::string_view> file_name_of(std::string_view path);

// Whether two paths have the same components ("/a/b", "/a//b/" and "/a/./b" do; ".." is not
// applied).
bool same_components(std::string_view a, std::string_view b);
// Whether the normalised path `inner` is `outer` or lies below it (both absolute; false when
// either does not normalise).
bool is_within(std::string_view outer, std::string_view inner);

// Appends `right` to `left`: an absolute `right` replaces `left`; otherwise "/" is added when
// `left` is not empty and does not end in "/", then `right` (so an empty `right` leaves a
// trailing "/").
void push_path(std::string& left, std::string_view right);
// "/" followed by the names joined by "/"; "/" for none.
std::string path_of(const std::vector<std::string>& names);
// `dir` and one name: "/" + name under the root, else dir + "/" + name.
std::string child_path(std::string_view dir, std::string_view name);

}  // namespace kivo::core::fs
