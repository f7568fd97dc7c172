// Path texts: the normalisations, a path's parent and final name, and the joining rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/kivo_fs/path.hpp"

namespace kivo::core::fs {
namespace {

// The names, or the display text of the error.
std::string shown(const FsResult<std::vector<std::string_view>>& r) {
  // Produces one comparable string per result: on failure "error: " plus the error's display text,
  // otherwise the names joined by commas in brackets, so {"a","b"} becomes "[a,b]" and the root's
  // empty list becomes "[]".
  if (!r) return "error: " + to_string(r.error());
  std::string out = "[";
  for (std::size_t i = 0; i < r->size(); ++i) out += (i ? "," : "") + std::string((*r)[i]);
  return out + "]";
}

// One input path with the shown text expected from the strict and from the clamped normalisation.
struct NormalizeCase {
  std::string path;
  std::string strict;
  std::string clamped;
};

TEST(PathNormalization, StrictRefusesClimbingAboveTheRootWhereClampedStaysThere) {
  const std::string above = "error: invalid argument: cannot navigate above root directory";
  const std::string bad_utf8 = "error: invalid argument: invalid UTF-8 in path component";
  const std::string nul = "error: invalid argument: path contains a NUL byte";
  const std::string too_long = "error: name too long: 256 > 255";
  // The two columns differ only where ".." climbs past the root: "/a/../.." is an error for strict
  // but "[]" for clamped. Every other error (not absolute, bad UTF-8, NUL, length) is the same for
  // both. A 255-byte name passes and a 256-byte one fails with "256 > 255" even when a following
  // ".." would drop it, so names are checked before ".." is applied.
  const std::vector<NormalizeCase> cases = {
      {"/", "[]", "[]"},
      {"/a//b/./c/", "[a,b,c]", "[a,b,c]"},
      {"///a", "[a]", "[a]"},
      {"/a/b/../c", "[a,c]", "[a,c]"},
      {"/a/link/..", "[a]", "[a]"},  // lexical: the link is never read
      {"/a/../..", above, "[]"},
      {"/..", above, "[]"},
      {"/../a", above, "[a]"},
      {"", "error: invalid argument: path must be absolute, got ''",
       "error: invalid argument: path must be absolute, got ''"},
      {"a/b", "error: invalid argument: path must be absolute, got 'a/b'",
       "error: invalid argument: path must be absolute, got 'a/b'"},
      {"./x", "error: invalid argument: path must be absolute, got './x'",
       "error: invalid argument: path must be absolute, got './x'"},
      {"\xff/x", "error: invalid argument: path must be absolute, got '\xEF\xBF\xBD/x'",
       "error: invalid argument: path must be absolute, got '\xEF\xBF\xBD/x'"},
      {"/ok/\xff/x", bad_utf8, bad_utf8},
      {"/caf\xc3\xa9", "[caf\xc3\xa9]", "[caf\xc3\xa9]"},
      // names no directory holds: a NUL byte anywhere, more than 255 bytes (even where ".." takes
      // the name back)
      {std::string("/a/b\0c", 6), nul, nul},
      {std::string("/a\0/..", 6), nul, nul},
      {"/" + std::string(255, 'n'), "[" + std::string(255, 'n') + "]", "[" + std::string(255, 'n') + "]"},
      {"/a/" + std::string(256, 'n') + "/b", too_long, too_long},
      {"/" + std::string(256, 'n') + "/..", too_long, too_long},
  };
  // Each case runs through both functions, with the input path streamed as context on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(normalize_path(c.path)), c.strict) << c.path;
    EXPECT_EQ(shown(normalize_path_clamped(c.path)), c.clamped) << c.path;
  }
  EXPECT_EQ(root_path(), "/");
}

// resolve_clamped joins path onto base, then normalises with clamping. An absolute path ignores
// the base, even a non-absolute base such as "ignored". An empty path yields the normalised base.
TEST(PathResolve, JoinsARelativePathToItsBaseAndClampsAtTheRoot) {
  struct Case {
    std::string base, path, want;
  };
  // The quoted text after this prefix is the joined path, so base "a" plus "b" reports 'a/b': the
  // absolute check runs on the joined text, not on base alone.
  const std::string not_absolute = "error: invalid argument: path must be absolute, got ";
  // Trace: "/a/b" + "../../../../x" pops b and a, then clamps the remaining climbs at the root,
  // giving "/x". The "\xff/.." case fails even though ".." would remove the bad component, because
  // each component is validated first.
  const std::vector<Case> cases = {
      {"/a/b", "../c", "/a/c"},
      {"/a", "/x/./y", "/x/y"},
      {"ignored", "/abs", "/abs"},
      {"/", "..", "/"},
      {"/a/b", "../../../../x", "/x"},
      {"/a//b/", "./c//", "/a/b/c"},
      {"/a", "", "/a"},
      {"/", "", "/"},
      {"a", "b", not_absolute + "'a/b'"},
      {"", "rel", not_absolute + "'rel'"},
      {"", "", not_absolute + "''"},
      {"/a", "\xff/..", "error: invalid argument: invalid UTF-8 in path component"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_clamped(c.base, c.path);
    // Builds the same "error: ..." form as shown() so good and bad results compare against one
    // expected string.
    EXPECT_EQ(r ? *r : "error: " + to_string(r.error()), c.want) << c.base << " + " << c.path;
  }
}

// std::nullopt in either field means the function is expected to return no value for that path.
struct SplitCase {
  std::string path;
  std::optional<std::string> parent;
  std::optional<std::string> name;
};

// The cases show a purely textual split: trailing slashes and final "." are skipped and repeated
// slashes collapse, but ".." stays in the parent text and is not applied. A final ".." gives a
// parent but no file name. "/", "" and "//" give neither. A bare relative name has the empty
// parent "".
TEST(PathParent, TakesTheTextBeforeTheFinalComponentWithoutNormalising) {
  const std::vector<SplitCase> cases = {
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"//", std::nullopt, std::nullopt},
      {"/a", "/", "a"},
      {"//a", "/", "a"},
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"/a//b", "/a", "b"},
      {"/a/./b", "/a", "b"},
      {"/a/b/.", "/a", "b"},
      {"/a/b/../c", "/a/b/..", "c"},
      {"/a/b/..", "/a/b", std::nullopt},
      {"/..", "/", std::nullopt},
      {"a", "", "a"},
      {"a/b", "a", "b"},
      {"./x", ".", "x"},
      {"..", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parent = parent_of(c.path);
    const auto name = file_name_of(c.path);
    // The results are converted to optional<string> so they compare directly with the expected
    // optionals.
    EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
  }
}

TEST(PathJoin, AddsOneSeparatorAndLetsAnAbsoluteRightSideReplace) {
  struct Case {
    std::string left, right, joined;
  };
  // push_path edits left in place. It adds a "/" only when left does not already end in one, so
  // "/" + "b" gives "/b". An absolute right side replaces left outright. An empty right still adds
  // the separator ("/a" gives "/a/"). An empty left yields right unchanged. ".." is kept as text.
  const std::vector<Case> cases = {
      {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},     {"/", "b", "/b"},   {"/a", "", "/a/"},
      {"/", "", "/"},        {"/a", "/x/y", "/x/y"},   {"", "b", "b"},     {"/a", "../b", "/a/../b"},
  };
  for (const auto& c : cases) {
    std::string left = c.left;
    push_path(left, c.right);
    EXPECT_EQ(left, c.joined) << c.left << " + " << c.right;
  }
  // path_of puts each component under the root, so an empty list is "/" itself.
  EXPECT_EQ(path_of({}), "/");
  EXPECT_EQ(path_of({"org", "repo", "f"}), "/org/repo/f");
  // child_path gives one separator whether or not the parent ends in "/".
  EXPECT_EQ(child_path("/", "x"), "/x");
  EXPECT_EQ(child_path("/a", "x"), "/a/x");
  EXPECT_EQ(child_path("/a/", "x"), "/a/x");
}

// same_components compares the split component lists. Empty and "." components drop out, ".." is
// kept, and an absolute path never equals a relative one. is_within holds for equal paths and for
// descendants by whole components only. The root contains any absolute path, and a relative path
// is never within.
TEST(PathCompare, ComparesComponentsAndContainment) {
  EXPECT_TRUE(same_components("/a/b", "/a//b/"));
  EXPECT_TRUE(same_components("/a/./b", "/a/b"));
  EXPECT_FALSE(same_components("/a/b/..", "/a"));  // ".." is a component, not applied
  EXPECT_FALSE(same_components("/a/b", "/a/bc"));
  EXPECT_FALSE(same_components("/a", "a"));

  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/c/d"));
  EXPECT_TRUE(is_within("/", "/x"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));  // a sibling sharing a prefix of its name
  EXPECT_FALSE(is_within("/a/b", "/a"));
  EXPECT_FALSE(is_within("/a/b", "relative"));
}

}  // namespace
}  // namespace kivo::core::fs
