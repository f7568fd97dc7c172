// The path filesystem's error texts, and the engine's errors passing through unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kivo_fs/error.hpp"
#include "core/kivo_fs/fs_internal.hpp"

namespace kivo::core::fs {
namespace {

using ll::LlError;

struct TextCase {
  FsError error;
  std::string display;
  std::string kind;
};

TEST(FsErrorText, EveryKindShowsItsOwnText) {
  const std::vector<TextCase> cases = {
      {FsError::not_found("/acme/web/missing.txt"), "path not found: /acme/web/missing.txt", "NotFound"},
      {FsError::already_exists("/acme/web/d"), "path already exists: /acme/web/d", "AlreadyExists"},
      {FsError::is_directory("/acme/web"), "path is a directory: /acme/web", "IsDirectory"},
      {FsError::not_directory("/acme/web/f"), "path is not a directory: /acme/web/f", "NotDirectory"},
      {FsError::symlink_loop("/acme/web/loop"), "symlink loop resolving /acme/web/loop", "SymlinkLoop"},
      {FsError::invalid_argument(std::string(invalid::kNotSymlink)), "invalid argument: not a symlink",
       "InvalidArgument"},
      {FsError::invalid_argument(invalid::not_absolute("a/b")), "invalid argument: path must be absolute, got 'a/b'",
       "InvalidArgument"},
      {FsError::name_too_long(5000, 4096), "name too long: 5000 > 4096", "NameTooLong"},
      {FsError::mount_point("/acme/web"), "cannot remove a mount point: /acme/web", "MountPoint"},
      // Paths are shown as they are: no quotes, no escaping.
      {FsError::not_found("/it's here"), "path not found: /it's here", "NotFound"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(kind_name(c.error), c.kind) << c.display;
  }
}

TEST(FsErrorText, BytesThatAreNotUtf8ShowAsReplacementCharacters) {
  // Each maximal invalid sequence becomes one U+FFFD; valid text around it stays.
  EXPECT_EQ(to_string(FsError::not_found("/a/\xff\xfe" "b")), "path not found: /a/\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_string(FsError::is_directory("/\xe2\x82" "x")), "path is a directory: /\xEF\xBF\xBD" "x");
  EXPECT_EQ(to_string(FsError::symlink_loop("/caf\xc3\xa9")), "symlink loop resolving /caf\xc3\xa9");
  EXPECT_EQ(invalid::not_absolute("\xff"), "path must be absolute, got '\xEF\xBF\xBD'");
}

TEST(FsErrorText, AnEngineErrorIsCarriedWholeAndShownUnchanged) {
  const std::vector<LlError> engine = {
      LlError::path_not_found(3, "x"),
      LlError::not_empty(3, "d"),
      LlError::not_mounted("acme", "web"),
      LlError::data(DataError::read_only()),
      LlError::fault("broken"),
  };
  for (const auto& e : engine) {
    const FsError wrapped = e;  // the conversion from the engine's error
    ASSERT_TRUE(wrapped.is<FsError::Ll>());
    EXPECT_EQ(kind_name(wrapped), "Ll");
    EXPECT_EQ(to_string(wrapped), ll::to_string(e));
    EXPECT_EQ(ll::kind_name(wrapped.get_if<FsError::Ll>()->error), ll::kind_name(e));
  }
}

// A path call keeps the path of what the engine refused: its display text (what Python callers
// read) stays the engine's own, and the shell's text (text_by_path) names the path, never the
// engine's inode numbers: an error about an entry (its directory's number and its name) by that
// entry's path, one about a directory (its number) by the path of the directory holding the
// entry, one about a place outside every repository's interior by the entry the call was about
// there. The kind, and so the caller's error class, stays the engine's.
TEST(FsErrorText, AnEngineErrorOfAPathCallKeepsTheEnginesTextAndIsToldByPathInTheShell) {
  struct Case {
    LlError error;
    std::string by_path;
  };
  // mv /acme/web/d/a -> /acme/web/e/b, with d numbered 7 and e numbered 8.
  const std::vector<Case> cases = {
      {LlError::path_not_found(7, "a"), "path not found: /acme/web/d/a"},
      {LlError::not_empty(8, "b"), "directory not empty: /acme/web/e/b"},
      {LlError::not_empty(9, "b"), "directory not empty: /acme/web/d/a"},  // no entry of the call: the first
      {LlError::stale(8), "path is stale (detached): /acme/web/e"},
      {LlError::not_directory(7), "path is not a directory: /acme/web/d"},
      {LlError::is_directory(8), "path is a directory: /acme/web/e"},
      {LlError::outside_repo_interior(8), "path is not an entry inside a repository: /acme/web/e/b"},
      {LlError::unsupported("rename across repositories"), "'rename across repositories' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by_path);
    const FsError told = told_by_path(c.error, {{7, "a", "/acme/web/d/a"}, {8, "b", "/acme/web/e/b"}});
    ASSERT_TRUE(told.is<FsError::Ll>());
    EXPECT_EQ(ll::kind_name(told.get_if<FsError::Ll>()->error), ll::kind_name(c.error));
    EXPECT_EQ(to_string(told), ll::to_string(c.error));
    EXPECT_EQ(text_by_path(told), c.by_path);
  }
  const FsError root = told_by_path(LlError::not_repo_interior(1), "/");
  EXPECT_EQ(to_string(root), "inode 1 is not a repo child");
  EXPECT_EQ(text_by_path(root), "path is not an entry inside a repository: /");
  const FsError org = told_by_path(LlError::outside_repo_interior(2), {{2, "x", "/acme/x"}});
  EXPECT_EQ(to_string(org), "inode 2 is outside any repo interior");
  EXPECT_EQ(text_by_path(org), "path is not an entry inside a repository: /acme/x");
  // Without a path the shell shows the engine's text too; a path-layer error is the same in both.
  EXPECT_EQ(text_by_path(FsError(LlError::not_empty(3, "d"))), "'d' in inode 3 is not empty");
  EXPECT_EQ(text_by_path(FsError::not_found("/a")), "path not found: /a");
  EXPECT_EQ(debug_string(FsError::at(LlError::not_empty(3, "d"), "/a/d")),
            "Ll(NotEmpty { parent: 3, name: \"d\" } at \"/a/d\")");
}

TEST(FsErrorText, DebugFormsNameTheKindAndFields) {
  EXPECT_EQ(debug_string(FsError::not_found("/a")), "NotFound(\"/a\")");
  EXPECT_EQ(debug_string(FsError::name_too_long(5000, 4096)), "NameTooLong { len: 5000, max: 4096 }");
  EXPECT_EQ(debug_string(FsError(LlError::symlink_loop())), "Ll(SymlinkLoop)");
}

}  // namespace
}  // namespace kivo::core::fs
