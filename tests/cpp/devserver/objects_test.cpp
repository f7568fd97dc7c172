// Object ids of the local service match git's, and its path and id text rules hold.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "objects.hpp"

namespace kivo::devserver {
namespace {

// Runs a shell command and returns its standard output without the trailing newline.
std::string run(const std::string& command) {
  // Collects output across every fgets call; a failed popen returns the empty string, which
  // callers read as "no output".
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  // The exit status is ignored: a failing command is recognised only by producing no standard
  // output.
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Empty output, whether git is missing or fails, counts as no git; stderr is discarded so it does
// not clutter the test output.
bool have_git() { return !run("git --version 2>/dev/null").empty(); }

TEST(Objects, EmptyTreeHasGitsWellKnownId) {
  // This is git's well-known id for the empty tree; the constant and the hash of an empty entry
  // list must both give it.
  EXPECT_EQ(empty_tree_oid().hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(hash_tree({}).hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(Objects, BlobIdsMatchGitHashObject) {
  EXPECT_EQ(hash_blob("hello\n").hex(), "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(hash_blob("").hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // The skip comes after the fixed expectations, so those still run on machines without git.
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  // The last case is built with an explicit length of 8 so the embedded NUL byte is kept and not
  // treated as the end of the string.
  for (const std::string& content : std::vector<std::string>{"hello\n", "", "two\nlines\n", std::string("nul\0byte", 8)}) {
    auto file = std::filesystem::temp_directory_path() / "kivo_devserver_blob_test";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before git reads it.
    std::ofstream(file, std::ios::binary) << content;
    EXPECT_EQ(hash_blob(content).hex(), run("git hash-object " + file.string()));
    std::filesystem::remove(file);
  }
}

TEST(Objects, TreeIdsAndEntryOrderMatchGitMktree) {
  // "a" is a directory, so it sorts as "a/": after "a.b" and "a-c" ('.' and '-' are below '/'),
  // but before "a0" ('0' is above '/').
  std::vector<Entry> entries = {
      {"a0", kModeFile, hash_blob("x")},
      {"a", kModeTree, empty_tree_oid()},
      {"a.b", kModeExec, hash_blob("y")},
      {"a-c", kModeSymlink, hash_blob("target")},
  };
  // The expected order only holds if sorting compares a tree's name as if it ended in '/'.
  sort_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-c", "a.b", "a", "a0"}));
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  auto dir = std::filesystem::temp_directory_path() / "kivo_devserver_mktree";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A repository is created because git mktree is run inside one.
  run("git init -q " + dir.string());
  std::string listing;
  for (const auto& e : entries) {
    char mode[16];
    // Zero-padded to six octal digits, the form git's tree listings use, so a mode below 0100000
    // keeps its leading zero.
    std::snprintf(mode, sizeof(mode), "%06o", e.mode);
    // Executable files and symlinks are listed as blobs; only tree entries get the type "tree".
    const char* type = e.kind() == EntryKind::kTree ? "tree" : "blob";
    listing += std::string(mode) + " " + type + " " + e.oid.hex() + "\t" + e.name + "\n";
  }
  auto list_file = dir / "listing";
  std::ofstream(list_file) << listing;
  // --missing: the listed objects need not exist in the repository.
  EXPECT_EQ(hash_tree(entries).hex(), run("cd " + dir.string() + " && git mktree --missing < listing"));
  std::filesystem::remove_all(dir);
}

TEST(Objects, ChangeIdReverseHexRoundTrips) {
  ChangeId zero;
  // Every byte is zero and each byte takes two characters, so the result is 32 'z's.
  EXPECT_EQ(zero.reverse_hex(), std::string(32, 'z'));
  ChangeId c;
  c.bytes[0] = 0x9A;
  // The test pins the digit 9 to 'q' and 0xA to 'p', so the first byte 0x9A gives "qp".
  EXPECT_EQ(c.reverse_hex().substr(0, 2), "qp");
  auto back = ChangeId::from_reverse_hex(c.reverse_hex());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Too short a text is refused.
  EXPECT_FALSE(ChangeId::from_reverse_hex("abc"));
  // Refused even at the full 32 characters, so each character is checked, not only the length.
  EXPECT_FALSE(ChangeId::from_reverse_hex(std::string(31, 'z') + "a"));
}

TEST(Objects, PathRules) {
  struct Case {
    const char* path;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"a", true},
                                                  {"a/b/c.txt", true},
                                                  {"with space/x", true},
                                                  {"", false},
                                                  {"/a", false},
                                                  {"a/", false},
                                                  {"a//b", false},
                                                  {"./a", false},
                                                  {"a/../b", false},
                                                  {"a/.", false}}) {
    EXPECT_EQ(split_path(c.path).ok(), c.ok) << c.path;
  }
  // An explicit length keeps the NUL byte inside the path, which must make it invalid.
  EXPECT_FALSE(split_path(std::string("a\0b", 3)).ok());
  auto parts = split_path("a/b/c");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_path("/a").error().code, Code::kInvalidArgument);
}

TEST(Objects, FileModesAreNormalised) {
  // Zero is accepted and taken as a plain file.
  EXPECT_EQ(normalize_file_mode(0), kModeFile);
  EXPECT_EQ(normalize_file_mode(0100644), kModeFile);
  EXPECT_EQ(normalize_file_mode(0100755), kModeExec);
  // Only the permission bits are given, but an execute bit is enough to make the entry executable.
  EXPECT_EQ(normalize_file_mode(0755), kModeExec);
  // No execute bit is set, so the entry stays a plain file.
  EXPECT_EQ(normalize_file_mode(0600), kModeFile);
  // The directory type bits are refused even though execute bits are present.
  EXPECT_FALSE(normalize_file_mode(040755));
  // The symlink type is not a file mode this function accepts.
  EXPECT_FALSE(normalize_file_mode(0120000));
}

}  // namespace
}  // namespace kivo::devserver
