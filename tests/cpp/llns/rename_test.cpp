// rename against the local service: refused across repositories, local moves of ignored
// entries and of directories only the local-only tree holds, service moves of stored entries
// (their buffered content stored first), and the names and records that follow a move.
#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class RenameTest : public NamespaceTest {};

TEST_F(RenameTest, AcrossRepositoriesOrOrganisationsIsRefusedBeforeAnythingIsSent) {
  auto e = engine();
  Repo web = open_repo(*e);
  Repo api = open_repo(*e, "acme", "api");
  Repo other = open_repo(*e, "other", "web");
  auto local = run(e->create(web.root, "x.log", 0644));
  ASSERT_TRUE(local);
  const std::uint64_t calls = total_calls();
  struct Case {
    const char* name;
    const InodeRef* to;
  };
  for (const Case& c : {Case{"other repository", &api.root}, Case{"other organisation", &other.root}}) {
    for (const char* source : {"README.md", "x.log"}) {
      SCOPED_TRACE(std::string(c.name) + " " + source);
      auto r = run(e->rename(web.root, source, *c.to, source));
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_error(r.error(), LlError::Unsupported{"rename across repositories"}));
      EXPECT_EQ(to_string(r.error()), "'rename across repositories' is not supported");
    }
  }
  EXPECT_EQ(total_calls(), calls);
  EXPECT_TRUE(local_node(*e, "x.log"));
  EXPECT_FALSE(local_node(*e, "x.log", "acme", "api"));
  EXPECT_EQ(e->child_addr_map().get(web.root.addr(), "x.log"), local->attr.addr);
}

// An ignored entry moves inside the local-only tree, making the destination's local
// directories; it keeps its number, and its record, its name and both parents follow.
TEST_F(RenameTest, IgnoredEntryMovesLocallyIntoMissingDirectories) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  InodeRef lib = child(*e, repo, src, "lib");
  auto made = run(e->create(repo.root, "x.log", 0644));
  ASSERT_TRUE(made);
  NodeRef node = local_node(*e, "x.log");
  ASSERT_FALSE(local_node(*e, "src/lib"));
  clock().advance(4s);
  auto moved = run(e->rename(repo.root, "x.log", lib, "y.log"));
  ASSERT_TRUE(moved) << why(moved);
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_FALSE(local_node(*e, "x.log"));
  EXPECT_EQ(local_node(*e, "src/lib/y.log"), node);
  EXPECT_EQ(e->child_addr_map().get(lib.addr(), "y.log"), made->attr.addr);
  EXPECT_FALSE(e->child_addr_map().get(repo.root.addr(), "x.log"));
  EXPECT_EQ(e->resolve_repo_location(made->attr.addr)->path, "src/lib/y.log");
  EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
  EXPECT_EQ(e->itable().attr(lib.addr())->mtime, clock().now_wall());
}

// Onto a local name that exists: that entry is replaced, and an inode still held on it no
// longer names anything.
TEST_F(RenameTest, IgnoredEntryReplacesTheDestination) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto a = run(e->create(repo.root, "a.log", 0644));
  auto b = run(e->create(repo.root, "b.log", 0644));
  ASSERT_TRUE(a && b);
  NodeRef a_node = local_node(*e, "a.log");
  ASSERT_TRUE(run(e->rename(repo.root, "a.log", repo.root, "b.log")));
  EXPECT_EQ(local_node(*e, "b.log"), a_node);
  EXPECT_EQ(e->child_addr_map().get(repo.root.addr(), "b.log"), a->attr.addr);
  EXPECT_EQ(e->itable().detached(b->attr.addr), true);
  EXPECT_EQ(e->itable().detached(a->attr.addr), false);
}

TEST_F(RenameTest, IgnoredSourceMissingFromTheLocalTreeStillMovesItsName) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const InodeNo addr = e->child_addr(repo.root.addr(), "ghost.log");
  ASSERT_TRUE(run(e->rename(repo.root, "ghost.log", repo.root, "moved.log")));
  EXPECT_EQ(e->child_addr_map().get(repo.root.addr(), "moved.log"), addr);
  EXPECT_EQ(mutation_calls(), 0u);
}

// A directory made by mkdir that nothing stored is below yet exists only locally: it moves
// there, with what is in it.
TEST_F(RenameTest, DirectoryMadeByMkdirMovesLocally) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto gen = run(e->mkdir(repo.root.addr(), "gen", 0755));
  ASSERT_TRUE(gen);
  auto inner = run(e->mkdir(gen->inode.addr(), "inner", 0755));
  ASSERT_TRUE(inner);
  auto moved = run(e->rename(repo.root, "gen", repo.root, "out"));
  ASSERT_TRUE(moved) << why(moved);
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_FALSE(local_node(*e, "gen"));
  EXPECT_TRUE(local_node(*e, "out/inner"));
  EXPECT_EQ(e->resolve_repo_location(inner->inode.addr())->path, "out/inner");
}

}  // namespace
}  // namespace kivo::core::ll::testing
