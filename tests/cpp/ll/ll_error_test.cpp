// The engine's error texts, the text form of open flags and the inode kinds' names.
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "core/kivo_ll/ll_error.hpp"

namespace kivo::core::ll {
namespace {

// One row of the table holds an error, its display text and its kind name.
struct TextCase {
  LlError error;
  std::string display;
  std::string kind;
};

TEST(LlErrorText, EveryKindShowsItsOwnText) {
  const std::vector<TextCase> cases = {
      {LlError::not_repo_interior(5), "inode 5 is not a repo child", "NotRepoInterior"},
      {LlError::outside_repo_interior(18446744073709551615ull),
       "inode 18446744073709551615 is outside any repo interior", "OutsideRepoInterior"},
      {LlError::path_not_found(1, "x"), "'x' not found in inode 1", "PathNotFound"},
      // Names are shown as they are: a quote inside is not escaped.
      {LlError::path_not_found(1, "it's"), "'it's' not found in inode 1", "PathNotFound"},
      {LlError::not_empty(12, "src"), "'src' in inode 12 is not empty", "NotEmpty"},
      {LlError::symlink_loop(), "symlink loop", "SymlinkLoop"},
      {LlError::is_directory(3), "inode 3 is a directory", "IsDirectory"},
      {LlError::not_directory(4), "inode 4 is not a directory", "NotDirectory"},
      {LlError::unsupported("hard links"), "'hard links' is not supported", "Unsupported"},
      {LlError::not_mounted("acme", "web"),
       "repo 'acme/web' is not mounted; run `kivo repo open web --org acme` to mount", "NotMounted"},
      {LlError::stale(9), "inode 9 is stale (detached)", "Stale"},
      {LlError::invalid_argument("inode is not a symlink"), "invalid argument: inode is not a symlink",
       "InvalidArgument"},
      {LlError::data(DataError::read_only()), "mount is read-only", "Data"},
      {LlError::data(DataError::org_not_found("acme")), "org 'acme' not found", "Data"},
      // A data-layer fault keeps its place inside Data; its text is the detail's own.
      {LlError::data(DataError::system("disk on fire")), "system error: disk on fire", "Data"},
      {LlError::system("No space left on device"), "system error: No space left on device", "Fault"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    // The display text is added to the failure message, so a wrong kind points to its row.
    EXPECT_EQ(kind_name(c.error), c.kind) << c.display;
  }
}

TEST(LlErrorText, InternalFaultShowsItsMessageAndWhereItWasRaised) {
  const auto here = std::source_location::current();
  // An explicit source location is written into the text as file:line:column.
  const LlError e = LlError::fault("read called on a directory inode", here);
  EXPECT_EQ(to_string(e), "internal kivo bug: read called on a directory inode (at " + std::string(here.file_name()) +
                              ":" + std::to_string(here.line()) + ":" + std::to_string(here.column()) + ")");
  // The default location is the caller's, not the error's own source file.
  const LlError located = LlError::fault("x");
  // The default argument picks up the call site, so this test's own file name shows in the text.
  EXPECT_NE(to_string(located).find("ll_error_test.cpp:"), std::string::npos) << to_string(located);
}

TEST(LlErrorText, SystemFaultHidesItsLocation) {
  const LlError e = LlError::system(std::make_error_code(std::errc::no_space_on_device));
  // A fault built from an error_code shows the code's own message and no location.
  EXPECT_EQ(to_string(e), "system error: " + std::make_error_code(std::errc::no_space_on_device).message());
}

TEST(LlErrorText, DebugFormNamesTheKindAndItsFields) {
  // Kinds with fields print as name { field: value }, with strings quoted and inner quotes
  // escaped.
  EXPECT_EQ(debug_string(LlError::path_not_found(1, "a\"b")), R"(PathNotFound { parent: 1, name: "a\"b" })");
  EXPECT_EQ(debug_string(LlError::stale(7)), "Stale { addr: 7 }");
  // A kind with one unnamed value prints as Name(value), and a kind with no fields prints as its
  // bare name.
  EXPECT_EQ(debug_string(LlError::not_directory(7)), "NotDirectory(7)");
  EXPECT_EQ(debug_string(LlError::symlink_loop()), "SymlinkLoop");
  EXPECT_EQ(debug_string(LlError::not_mounted("o", "r")), R"(NotMounted { org: "o", repo: "r" })");
  EXPECT_EQ(debug_string(LlError::data(DataError::read_only())), "Data(" + debug_string(DataError::read_only()) + ")");
  // Only the start is compared, because the rest of a fault's debug form holds the raise location.
  EXPECT_TRUE(debug_string(LlError::fault("boom")).starts_with(R"(Fault(Internal { message: "boom")"));
}

TEST(OpenFlagsText, NamesInDeclarationOrderThenUncoveredBits) {
  const std::vector<std::pair<OpenFlags, std::string>> cases = {
      {OpenFlags::WRONLY | OpenFlags::CREAT | OpenFlags::TRUNC, "OpenFlags(WRONLY | TRUNC | CREAT)"},
      {OpenFlags::RDWR | OpenFlags(0x10), "OpenFlags(RDWR | 0x10)"},
      {OpenFlags(0x10), "OpenFlags(0x10)"},
      {OpenFlags(), "OpenFlags(0x0)"},
      {OpenFlags::RDONLY, "OpenFlags(0x0)"},
      {OpenFlags::WRONLY | OpenFlags::RDWR, "OpenFlags(WRONLY | RDWR)"},
      {OpenFlags(0x80000000u | 0x20u), "OpenFlags(0x80000020)"},
      {OpenFlags::APPEND | OpenFlags::EXCL | OpenFlags::NONBLOCK | OpenFlags::SYNC | OpenFlags::DSYNC |
           OpenFlags::NOFOLLOW | OpenFlags::CLOEXEC | OpenFlags::DIRECTORY,
       "OpenFlags(APPEND | EXCL | NONBLOCK | SYNC | DSYNC | NOFOLLOW | CLOEXEC | DIRECTORY)"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(to_string(flags), text);
}

TEST(OpenFlagsText, ValuesAreTheEnginesOwnConstants) {
  // These values are fixed here, so a change to the constants fails this test.
  EXPECT_EQ(OpenFlags::TRUNC.bits(), 0x400u);
  EXPECT_EQ(OpenFlags::CREAT.bits(), 0x200u);
  EXPECT_EQ(OpenFlags::EXCL.bits(), 0x800u);
  EXPECT_EQ(OpenFlags::DIRECTORY.bits(), 0x100000u);
  // contains is true only when every bit of the argument is set.
  EXPECT_TRUE((OpenFlags::RDWR | OpenFlags::TRUNC).contains(OpenFlags::TRUNC));
  EXPECT_FALSE(OpenFlags::RDWR.contains(OpenFlags::TRUNC));
}

TEST(InodeTypeText, NamesAreTheKinds) {
  EXPECT_EQ(to_string(InodeType::kFile), "File");
  EXPECT_EQ(to_string(InodeType::kDirectory), "Directory");
  EXPECT_EQ(to_string(InodeType::kSymlink), "Symlink");
  // The symlink kind's value is fixed at 2.
  EXPECT_EQ(static_cast<int>(InodeType::kSymlink), 2);
}

}  // namespace
}  // namespace kivo::core::ll
