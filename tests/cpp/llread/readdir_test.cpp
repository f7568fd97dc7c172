// Directory listings against the local service: the root's organisations, an organisation's
// repositories (mounted or not), and a repository directory's stored entries followed by the
// local-only children they do not name.
#include "llread/read_fixture.hpp"

#include <algorithm>
#include <set>

namespace kivo::core::ll::testing {
namespace {

class Listings : public ReadSideTest {
 protected:
  // Keeps the entries' order, so a test can compare the sequence directly or drop the order
  // through a std::set.
  static std::vector<std::string> names(const std::vector<FsEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  // Finds a listed entry by name in the handle's snapshot and fails the test when the name is not
  // there.
  static const FsEntry& entry(const DirHandle& dir, std::string_view name) {
    auto it = std::find_if(dir.entries.begin(), dir.entries.end(), [&](const FsEntry& e) { return e.name == name; });
    EXPECT_NE(it, dir.entries.end()) << name;
    return *it;
  }
};

TEST_F(Listings, TheRootListsTheOrganisationsAsTheirInodesAre) {
  auto engine = make_engine();
  auto dir = run(engine->opendir(engine->root()));
  ASSERT_TRUE(dir);
  const std::vector<std::string> listed = names(dir->entries);
  // Compared as a set: the root's order is not checked.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"acme", "other"}));
  for (const FsEntry& e : dir->entries) {
    const InodeNo addr = *engine->org_map().addr_of(e.name);
    // Each listed attribute equals what the inode table holds for that organisation's address.
    EXPECT_EQ(e.attr, *engine->itable().attr(addr)) << e.name;
  }
  // The root's listing makes no call to the service.
  EXPECT_EQ(total_calls(), 0u);
}

TEST_F(Listings, AnOrganisationListsEveryRepositoryMountedOrNot) {
  EngineConfig c = config();
  // Only "web" is mounted, yet the listing below names all four repositories, in this order.
  c.orgs[0].mounted_repos = RepoNameSet{"web"};
  auto engine = make_engine(std::move(c));
  InodeRef acme = engine->org_inode_ref("acme").value();
  const WallTime first_time = clock().now_wall();
  auto first = run(engine->opendir(acme));
  ASSERT_TRUE(first) << debug_string(first.error());
  EXPECT_EQ(names(first->entries), (std::vector<std::string>{"web", "conf", "api", "pinned"}));
  for (const FsEntry& e : first->entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.attr.parent, std::optional<InodeNo>(acme.addr()));
    EXPECT_EQ(e.attr.size, 0u);
    EXPECT_EQ(e.attr.perm, 0755);
    EXPECT_EQ(e.attr.itype, InodeType::kDirectory);
    // Both times are the injected clock's reading when opendir ran.
    EXPECT_EQ(e.attr.crtime, first_time);
    EXPECT_EQ(e.attr.mtime, first_time);
  }
  EXPECT_FALSE(engine->data()->repo_state("acme", "web")) << "listing opens no repository";

  // Ten seconds later the addresses stay the same, but each mtime follows the clock to the new
  // listing time.
  clock().advance(std::chrono::seconds(10));
  auto second = run(engine->opendir(acme));
  ASSERT_TRUE(second);
  for (std::size_t i = 0; i < second->entries.size(); ++i) {
    EXPECT_EQ(second->entries[i].attr.addr, first->entries[i].attr.addr);
    EXPECT_EQ(second->entries[i].attr.mtime, first_time + std::chrono::seconds(10));
  }
  auto web = lookup(*engine, acme, "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->inode.addr(), entry(*first, "web").attr.addr) << "lookup finds the listed number";
}

TEST_F(Listings, StoredEntriesInServiceOrderThenLocalOnesTheyDoNotShadow) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  // This local "src" has the same name as a stored entry; the stored one is listed and the local
  // one is not.
  place(*engine, "web", "", "src", EphemeralNode::new_dir(0700));
  place(*engine, "web", "", "zz-build", EphemeralNode::new_dir(0750));
  place(*engine, "web", "", "aa-notes", local_file(*engine, "1234", 0600));
  place(*engine, "web", "", "ln", local_link(*engine, "aa-notes"));

  auto dir = run(engine->opendir(repo.last().inode));
  ASSERT_TRUE(dir) << debug_string(dir.error());
  EXPECT_EQ(engine->itable().size(), 4u) << "a listing makes no inodes (root, organisations, repository root)";
  // Stored names, in the order the service gives them.
  const std::vector<std::string> stored = {".gitignore", "README.md", "debug.log", "link", "run.sh",
                                           "src",        "ten.txt",   "vendor"};
  const std::vector<std::string> listed = names(dir->entries);
  // The three extra entries are the local children whose names no stored entry uses.
  ASSERT_EQ(listed.size(), stored.size() + 3);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + stored.size()), stored);
  EXPECT_EQ(std::set<std::string>(listed.begin() + stored.size(), listed.end()),
            (std::set<std::string>{"zz-build", "aa-notes", "ln"}))
      << "local children after the stored ones, the local src shadowed";

  struct Case {
    const char* name;
    std::uint16_t perm;
    InodeType itype;
    std::uint64_t size;
  };
  // src shows 0755, not the local 0700, so the stored entry's attributes win. ln's size 8 is the
  // length of its target "aa-notes".
  for (const Case& c : {Case{"src", 0755, InodeType::kDirectory, 0}, Case{"run.sh", 0755, InodeType::kFile, 10},
                        Case{"link", 0777, InodeType::kSymlink, 9}, Case{"README.md", 0644, InodeType::kFile, 12},
                        Case{"aa-notes", 0600, InodeType::kFile, 4}, Case{"zz-build", 0750, InodeType::kDirectory, 0},
                        Case{"ln", 0777, InodeType::kSymlink, 8}}) {
    SCOPED_TRACE(c.name);
    const FsEntry& e = entry(*dir, c.name);
    EXPECT_EQ(e.attr.perm, c.perm);
    EXPECT_EQ(e.attr.itype, c.itype);
    EXPECT_EQ(e.attr.size, c.size);
    EXPECT_EQ(e.attr.parent, std::optional<InodeNo>(repo.addr()));
    // Stored and local entries alike take the repository inode's mtime.
    EXPECT_EQ(e.attr.mtime, repo.last().attr.mtime) << "the repository's time";
    auto found = lookup(*engine, repo.last().inode, c.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode.addr(), e.attr.addr) << "lookup finds the listed number";
  }
}

TEST_F(Listings, ASnapshotTakenAtOpendir) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto dir = run(engine->opendir(repo.last().inode));
  ASSERT_TRUE(dir);
  place(*engine, "web", "", "later", local_file(*engine, "x"));
  // readdir returns the snapshot taken at opendir, so "later", placed afterwards, is missing, and
  // repeated calls agree.
  EXPECT_EQ(engine->readdir(*dir), dir->entries);
  EXPECT_EQ(engine->readdir(*dir), engine->readdir(*dir));
  auto again = run(engine->opendir(repo.last().inode));
  ASSERT_TRUE(again);
  // A fresh opendir sees the new child, listed last because local entries follow the stored ones.
  EXPECT_EQ(again->entries.size(), dir->entries.size() + 1);
  EXPECT_EQ(again->entries.back().name, "later");
}

TEST_F(Listings, DirectoriesWithoutAStoredTree) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  place(*engine, "web", "", "made", EphemeralNode::new_dir(0755));
  // The second argument is the directory's path relative to the repository: the file goes into
  // "made".
  place(*engine, "web", "made", "one.txt", local_file(*engine, "1"));
  auto made = lookup(*engine, repo.last().inode, "made");
  auto readme = lookup(*engine, repo.last().inode, "README.md");
  ASSERT_TRUE(made && readme);

  auto local = run(engine->opendir(made->inode));
  ASSERT_TRUE(local) << debug_string(local.error());
  // A directory with no stored tree lists only its local children.
  EXPECT_EQ(names(local->entries), (std::vector<std::string>{"one.txt"}));
  auto file = run(engine->opendir(readme->inode));
  ASSERT_TRUE(file) << "a stored file lists as empty";
  EXPECT_TRUE(file->entries.empty());

  // A failed opendir uses up its number all the same.
  auto failed = run(engine->opendir(engine->inode_ref(987654)));
  ASSERT_FALSE(failed);
  auto next = run(engine->opendir(made->inode));
  ASSERT_TRUE(next);
  // Handle numbers run file's, then the failed opendir's, then this one's, hence +2.
  EXPECT_EQ(next->fh, file->fh + 2);
}

}  // namespace
}  // namespace kivo::core::ll::testing
