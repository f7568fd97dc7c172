// Rewriting the object ids along a path after a commit: every directory from the repository root
// down takes its id in the new tree, the written entry's id is returned, a directory the service
// pruned is dropped instead of failing, and walks that cannot reach a repository fail; marking
// a path as owing its ids walks up the same way.
#include <mutex>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/tables/owed_ids.hpp"
#include "inspect.hpp"
#include "write_fixture.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

// ---- walks, on engines without a service

TEST(UpdatePathOids, WalksThatCannotReachARepositoryFailBeforeAnythingChanges) {
  auto engine = engine_with_orgs({"acme"});
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory, InodeBacking::tracked_tree(client::TreeId{}));
  // A chain one step longer than a walk may go.
  InodeNo parent = repo.addr();
  std::vector<InodeRef> chain;
  for (std::uint32_t i = 0; i < MAX_PARENT_WALK_DEPTH; ++i) {
    chain.push_back(make_child(*engine, parent, "d", InodeType::kDirectory));
    parent = chain.back().addr();
  }
  struct Case {
    InodeNo addr;
    std::string message;
  };
  for (const Case& c : {Case{99999, "not a fault: Stale { addr: 99999 }"},
                        Case{kRootIno, "walk-up reached None parent on repo-interior inode"},
                        Case{parent, "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(parent)}}) {
    SCOPED_TRACE(c.addr);
    const RepoTurn turn = run(engine->take_turn("acme", "web"));
    auto done = run(engine->update_path_oids(turn, c.addr, client::TreeId{}, std::string("x")));
    ASSERT_FALSE(done);
    EXPECT_EQ(fault_message(done.error()), c.message);
  }
  EXPECT_NE(engine->itable().backing(chain.front().addr())->get_if<InodeBacking::Synthetic>(), nullptr);
}

// Marking a path as owing its ids walks up as the location walk does, with its answers: from an
// inode a switch detached whose directory has left the table it is Stale, and nothing is marked.
TEST(OwePathOids, WalksUpAsTheLocationWalkDoes) {
  auto engine = engine_with_orgs({"acme"});
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  std::optional<InodeRef> dir = make_child(*engine, repo.addr(), "src", InodeType::kDirectory);
  InodeRef sub = make_child(*engine, dir->addr(), "lib", InodeType::kDirectory);

  const RepoTurn turn = run(engine->take_turn("acme", "web"));
  ASSERT_TRUE(owe_path_oids(*engine, turn, sub.addr(), "a.c"));
  EXPECT_TRUE(owes_name(*engine, "acme", "web", repo.addr(), "src"));
  EXPECT_TRUE(owes_name(*engine, "acme", "web", dir->addr(), "lib"));
  EXPECT_TRUE(owes_name(*engine, "acme", "web", sub.addr(), "a.c"));
  EngineTables::names(*engine).forget_owed(turn);

  EngineTables::records(*engine).update(sub.addr(), [](Inode& i) { i.detached = true; });
  dir.reset();  // its last count: evicted
  auto owed = owe_path_oids(*engine, turn, sub.addr(), "a.c");
  ASSERT_FALSE(owed);
  EXPECT_EQ(to_string(owed.error()), "inode " + std::to_string(sub.addr()) + " is stale (detached)");
  EXPECT_FALSE(engine->namespace_state().owes_any("acme", "web"));
}

// ---- against the local service

class UpdatePathOidsTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server(kWriteFixture); }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    EngineServiceTest::SetUp();
    engine_ = make_engine(config(), [this](KernelInvalidation m) {
      std::lock_guard lk(mu_);
      invalidations_.push_back(std::move(m));
    });
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(run(engine_->ensure_repo("acme", "web")));
    root_ = repo_root(*engine_, "acme", "web", "repo-web", "main");
  }

  // A stored entry below `parent` backed by its id at the bookmark "main".
  InodeRef stored(const InodeRef& parent, const std::string& path, const std::string& name) {
    auto tree = control().tree("acme", "web", devserver::Revision::of_bookmark("main"));
    const devserver::PathEntry* e = tree->find(path);
    EXPECT_NE(e, nullptr) << path;
    if (e->kind == devserver::EntryKind::kTree)
      return make_child(*engine_, parent.addr(), name, InodeType::kDirectory, InodeBacking::tracked_tree(tree_id(e->oid)));
    return make_child(*engine_, parent.addr(), name, InodeType::kFile, InodeBacking::tracked_blob(blob_id(e->oid)));
  }

  // Commits one operation through the repository's write handle; the new root tree.
  template <class Op>
  client::TreeId commit(Op op) {
    auto handle = run(engine_->data()->writeable("acme", "web"));
    EXPECT_TRUE(handle);
    auto change = run(handle->ensure_change());
    EXPECT_TRUE(change);
    auto root = run(op(*handle, *change));
    EXPECT_TRUE(root) << (root ? "" : to_string(root.error()));
    return *root;
  }
  client::TreeId commit_write(const std::string& path, const std::string& content) {
    return commit([&](WriteHandle& h, client::ChangeId c) { return h.modify_file(c, path, content); });
  }
  client::TreeId commit_delete(const std::string& path) {
    return commit([&](WriteHandle& h, client::ChangeId c) { return h.delete_path(c, path); });
  }

  // The id the service's newest tree holds at `path`.
  devserver::Oid latest(const std::string& path) {
    auto tree = control().tree("acme", "web");
    const devserver::PathEntry* e = tree->find(path);
    EXPECT_NE(e, nullptr) << path;
    return e ? e->oid : devserver::Oid{};
  }
  std::optional<client::TreeId> tree_of(const InodeRef& ino) {
    std::optional<InodeBacking> b = engine_->itable().backing(ino.addr());
    if (!b || !b->oid()) return std::nullopt;
    const auto* t = std::get_if<BackingOid::Tree>(&b->oid()->value);
    return t ? std::optional(t->id) : std::nullopt;
  }
  std::vector<KernelInvalidation> invalidations() {
    std::lock_guard lk(mu_);
    return invalidations_;
  }
  // The rewrite after a commit, in the repository's turn.
  LlResult<std::optional<client::BlobId>> update_path_oids(InodeNo parent, client::TreeId root,
                                                           std::optional<std::string> entry) {
    const RepoTurn turn = run(engine_->take_turn("acme", "web"));
    return run(engine_->update_path_oids(turn, parent, root, std::move(entry)));
  }

  std::shared_ptr<KivoLL> engine_;
  InodeRef root_;
  std::mutex mu_;
  std::vector<KernelInvalidation> invalidations_;
};

TEST_F(UpdatePathOidsTest, AncestorsTakeTheirNewTreeIdsAndTheEntryItsNewId) {
  InodeRef src = stored(root_, "src", "src");
  InodeRef deep = stored(src, "src/deep", "deep");
  const client::TreeId new_root = commit_write("src/deep/x.txt", "changed\n");

  struct Case {
    const char* what;
    const InodeRef& parent;
    std::optional<std::string> entry;
    std::optional<client::BlobId> expected;
  };
  const client::BlobId x = blob_id(latest("src/deep/x.txt"));
  for (const Case& c : {
           Case{"a file", deep, "x.txt", x},
           Case{"no entry name", deep, std::nullopt, std::nullopt},
           Case{"a name the tree lacks", deep, "nope.txt", std::nullopt},
           Case{"a directory", src, "deep", std::nullopt},
           Case{"the repository root as parent", root_, "README.md", blob_id(latest("README.md"))},
       }) {
    SCOPED_TRACE(c.what);
    auto id = update_path_oids(c.parent.addr(), new_root, c.entry);
    ASSERT_TRUE(id) << to_string(id.error());
    EXPECT_EQ(*id, c.expected);
  }
  EXPECT_EQ(tree_of(root_), new_root);
  EXPECT_EQ(tree_of(src), tree_id(latest("src")));
  EXPECT_EQ(tree_of(deep), tree_id(latest("src/deep")));
}

TEST_F(UpdatePathOidsTest, ConflictedEntryGivesItsFirstAddedSide) {
  auto tree = control().tree("acme", "web", devserver::Revision::of_bookmark("conflicted"));
  const client::TreeId conflicted_root = tree_id(tree->tree);
  auto id = update_path_oids(root_.addr(), conflicted_root, std::string("two.txt"));
  ASSERT_TRUE(id);
  for (const auto& c : tree->conflicts) {
    if (c.path == "two.txt") {
      EXPECT_EQ(*id, blob_id(c.adds.front()));
    }
  }
}

TEST_F(UpdatePathOidsTest, AFileWhereTheWalkNeedsADirectoryStopsIt) {
  // An inode that believes README.md is a directory, with a directory below it.
  InodeRef odd = make_child(*engine_, root_.addr(), "README.md", InodeType::kDirectory,
                            InodeBacking::tracked_tree(client::TreeId{}));
  InodeRef inner = make_child(*engine_, odd.addr(), "inner", InodeType::kDirectory);
  const client::TreeId new_root = commit_write("src/a.c", "int a2;\n");
  auto id = update_path_oids(inner.addr(), new_root, std::string("f"));
  ASSERT_FALSE(id);
  EXPECT_EQ(fault_message(id.error()), "update_path_oids: expected directory entry, found file");
  // What was rewritten before the fault stays.
  EXPECT_EQ(tree_of(root_), new_root);
  EXPECT_EQ(tree_of(odd), client::TreeId{});
}

// Runs with the service pruning emptied directories, as git-based services do, and without.
class UpdatePathOidsPruningTest : public UpdatePathOidsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UpdatePathOidsTest::SetUp();
    control().set_prune_empty_dirs(GetParam());
  }
};

TEST_P(UpdatePathOidsPruningTest, ADirectoryLeftEmptyIsDroppedWhenTheServicePrunesIt) {
  InodeRef solo = stored(root_, "solo", "solo");
  InodeRef only = stored(solo, "solo/only.txt", "only.txt");
  // A name below whose inode was evicted long ago.
  engine_->child_addr(solo.addr(), "ghost");

  const client::TreeId new_root = commit_delete("solo/only.txt");
  auto id = update_path_oids(solo.addr(), new_root, std::nullopt);
  ASSERT_TRUE(id) << to_string(id.error());
  EXPECT_EQ(*id, std::nullopt);
  EXPECT_EQ(tree_of(root_), new_root);
  if (!GetParam()) {
    // The empty directory stays, with the empty tree's id.
    EXPECT_EQ(tree_of(solo), EMPTY_TREE_OID);
    EXPECT_EQ(engine_->namespace_state().number_if_known(root_.addr(), "solo"), solo.addr());
    EXPECT_TRUE(invalidations().empty());
    return;
  }
  EXPECT_EQ(engine_->namespace_state().number_if_known(root_.addr(), "solo"), std::nullopt);
  EXPECT_EQ(engine_->namespace_state().number_if_known(solo.addr(), "only.txt"), std::nullopt);
  EXPECT_EQ(engine_->namespace_state().number_if_known(solo.addr(), "ghost"), std::nullopt);
  // Both are still held here: detached, not gone.
  EXPECT_EQ(engine_->itable().detached(solo.addr()), true);
  EXPECT_EQ(engine_->itable().detached(only.addr()), true);
  EXPECT_EQ(invalidations(),
            (std::vector<KernelInvalidation>{KernelInvalidation::entry(root_.addr(), "solo"), KernelInvalidation::inode(solo.addr()),
                                             KernelInvalidation::entry(solo.addr(), "only.txt"),
                                             KernelInvalidation::inode(only.addr())}));
}

INSTANTIATE_TEST_SUITE_P(Pruning, UpdatePathOidsPruningTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace kivo::core::ll::testing
