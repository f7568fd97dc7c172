/*
 * Tests the in-memory filesystem on its own, without an interpreter. It covers lexical path
 * normalisation and resolution, file and directory operations with their IoErrorKind failures,
 * sorted listings, read buffers that later writes do not change, symlinks and rename. Async calls
 * are driven with block_on, while put_file, put_dir and get_file seed and inspect the tree
 * synchronously.
 */
#include "shell/memory_fs.hpp"

#include <gtest/gtest.h>

#include "platform/rt/runtime.hpp"

namespace kivo::shell {
namespace {

using platform::rt::block_on;

// For "/a/../../b", the first .. pops a, the second stays at the root, and b is appended, giving
// /b.
TEST(PathNormalisation, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/../../b", "/b"}, {"/..", "/"}, {"", "/"}, {"a/b", "/a/b"},
               {"/a//b/./c/", "/a/b/c"}, {"///", "/"}};
  for (auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
  // A relative path is joined onto the cwd and then normalised. An absolute one ignores the cwd.
  EXPECT_EQ(resolve_path("/home/user", "x/../y"), "/home/user/y");
  EXPECT_EQ(resolve_path("/home/user", "/etc"), "/etc");
}

TEST(MemoryFs, FilesDirectoriesAndErrors) {
  MemoryFs fs;
  // The write creates the missing /a and /a/b, as the IsADirectory read of /a/b shows.
  ASSERT_TRUE(block_on(fs.write_file("/a/b/f.txt", "hi")));
  EXPECT_EQ(*block_on(fs.read_file("/a/b/f.txt")), "hi");
  ASSERT_TRUE(block_on(fs.append_file("/a/b/f.txt", "!")));
  EXPECT_EQ(fs.get_file("/a/b/f.txt"), "hi!");
  EXPECT_EQ(block_on(fs.read_file("/a/b")).error().io.kind, IoErrorKind::IsADirectory);
  EXPECT_EQ(block_on(fs.read_file("/zz")).error().io.kind, IoErrorKind::NotFound);
  // Without the recursive flag, removing a directory fails.
  EXPECT_EQ(block_on(fs.remove("/a", false)).error().io.kind, IoErrorKind::IsADirectory);
  ASSERT_TRUE(block_on(fs.write_file("/a-b", "x")));
  ASSERT_TRUE(block_on(fs.write_file("/B", "x")));
  ASSERT_TRUE(block_on(fs.write_file("/ab", "x")));
  auto entries = block_on(fs.read_dir("/"));
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  // Names sort by byte value: 'B' comes before 'a', and '-' before 'b', so a-b comes ahead of ab.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-b", "ab"}));
  ASSERT_TRUE(block_on(fs.remove("/a", true)));
  EXPECT_FALSE(block_on(fs.exists("/a/b/f.txt")));
  EXPECT_TRUE(block_on(fs.exists("/a-b")));
  EXPECT_EQ(block_on(fs.mkfifo("/p", 0644)).error().to_string(), "mkfifo not supported");
  EXPECT_EQ(fs.limits().max_file_size, kNoLimit);
  EXPECT_FALSE(fs.snapshot().has_value());
}

TEST(MemoryFs, ReadBytesAreSharedAndNeverChangeUnderTheReader) {
  MemoryFs fs;
  ASSERT_TRUE(fs.put_file("/f", "one"));
  auto first = block_on(fs.read_file("/f"));
  auto second = block_on(fs.read_file("/f"));
  ASSERT_TRUE(first && second);
  // Equal data pointers show both reads share one buffer.
  EXPECT_EQ(first->data(), second->data());  // the same bytes, not two copies
  ASSERT_TRUE(block_on(fs.append_file("/f", " two")));
  ASSERT_TRUE(block_on(fs.write_file("/f", "three")));
  // The append and the write replaced the file's bytes but left the first reader's buffer as it
  // was.
  EXPECT_EQ(first->view(), "one");
  EXPECT_EQ(block_on(fs.read_file("/f"))->view(), "three");
  // With no reader left, appends grow the file in place.
  first = second = SharedBytes();
  ASSERT_TRUE(block_on(fs.append_file("/f", "!")));
  EXPECT_EQ(fs.get_file("/f"), "three!");
}

TEST(MemoryFs, SymlinksAndRename) {
  MemoryFs fs;
  ASSERT_TRUE(fs.put_file("/d/f", "x"));
  // Fails because /e does not exist yet.
  ASSERT_TRUE(block_on(fs.symlink("../d", "/e/l")).has_value() == false);  // parent missing
  ASSERT_TRUE(fs.put_dir("/e"));
  ASSERT_TRUE(block_on(fs.symlink("../d", "/e/l")));
  EXPECT_EQ(*block_on(fs.read_link("/e/l")), "../d");
  // The relative target is resolved from the link's directory /e, so it reaches /d.
  EXPECT_EQ(*block_on(fs.read_file("/e/l/f")), "x");
  EXPECT_TRUE(block_on(fs.stat("/e/l"))->is_symlink());
  ASSERT_TRUE(block_on(fs.symlink("/nowhere", "/dangling")));
  // exists follows the link, and a dangling target counts as absent.
  EXPECT_FALSE(block_on(fs.exists("/dangling")));
  // Renaming a directory moves its whole subtree.
  ASSERT_TRUE(block_on(fs.rename("/d", "/d2")));
  EXPECT_EQ(fs.get_file("/d2/f"), "x");
  EXPECT_FALSE(fs.get_file("/d/f"));
}

}  // namespace
}  // namespace kivo::shell
