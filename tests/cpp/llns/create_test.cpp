// create and symlink against the local service: ignored paths become local-only nodes and send
// nothing; other paths become one operation and a snapshot of the working change; the new inode,
// its handles and the parent's modification time either way.
#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class CreateTest : public NamespaceTest {};

TEST_F(CreateTest, IgnoredFileIsMadeLocallyWithNoRequest) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const auto stored = service_tree();
  const std::uint64_t calls = total_calls();
  clock().advance(2s);
  auto made = run(e->create(repo.root, "debug.log", 0755));
  ASSERT_TRUE(made) << why(made);
  EXPECT_EQ(total_calls(), calls);  // no working change is made for it either
  EXPECT_EQ(made->attr.itype, InodeType::kFile);
  EXPECT_EQ(made->attr.size, 0u);
  EXPECT_EQ(made->attr.perm, 0755);
  EXPECT_EQ(made->attr.parent, repo.root.addr());
  EXPECT_EQ(made->entry.addr(), made->attr.addr);
  EXPECT_EQ(made->open.addr(), made->attr.addr);
  EXPECT_EQ(e->itable().refcount(made->attr.addr), 2u);  // the entry's handle and the open file's
  NodeRef node = local_node(*e, "debug.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->stat().size, 0u);
  EXPECT_EQ(e->itable().backing(made->attr.addr)->get_if<InodeBacking::LocalOnly>()->node, node);
  EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
  EXPECT_EQ(service_tree(), stored);

  auto second = run(e->create(repo.root, "other.log", 0644));
  ASSERT_TRUE(second);
  EXPECT_GT(second->fh, made->fh);
}

TEST_F(CreateTest, IgnoredNameThatExistsLocallyIsReplacedByAnEmptyFile) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto first = run(e->create(repo.root, "debug.log", 0644));
  ASSERT_TRUE(first);
  const std::string text = "old text";
  ASSERT_TRUE(local_node(*e, "debug.log")->write_at(e->ephemeral()->heap(), 0, std::as_bytes(std::span(text))));
  auto again = run(e->create(repo.root, "debug.log", 0644));
  ASSERT_TRUE(again);
  EXPECT_EQ(local_node(*e, "debug.log")->stat().size, 0u);
}

TEST_F(CreateTest, IgnoredSymlinkIsMadeLocally) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const std::uint64_t calls = total_calls();
  auto made = run(e->symlink(repo.root, "latest.log", "logs/2024/today.txt"));
  ASSERT_TRUE(made) << why(made);
  EXPECT_EQ(total_calls(), calls);
  EXPECT_EQ(made->attr.itype, InodeType::kSymlink);
  EXPECT_EQ(made->attr.perm, 0777);
  EXPECT_EQ(made->attr.size, std::string("logs/2024/today.txt").size());
  NodeRef node = local_node(*e, "latest.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->read_link(), "logs/2024/today.txt");
}

TEST_F(CreateTest, ReadOnlyMountCreatesOnlyIgnoredEntries) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  ASSERT_TRUE(run(e->create(repo.root, "debug.log", 0644)));
  ASSERT_TRUE(run(e->symlink(repo.root, "l.log", "x")));
  auto file = run(e->create(repo.root, "new.txt", 0644));
  ASSERT_FALSE(file);
  EXPECT_EQ(to_string(file.error()), "mount is read-only");
  auto link = run(e->symlink(repo.root, "new-link", "x"));
  ASSERT_FALSE(link);
  EXPECT_EQ(to_string(link.error()), "mount is read-only");
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_FALSE(e->child_addr_map().get(repo.root.addr(), "new.txt").has_value());
}

}  // namespace
}  // namespace kivo::core::ll::testing
