// mkdir and rmdir against the local service: directories made by mkdir live in the local-only
// tree whatever the ignore rules say and never reach the service; rmdir removes a local-only
// directory locally and a stored one by one delete and a snapshot; the parent's modification
// time moves with each.
#include <set>
#include <thread>

#include "ns_fixture.hpp"
#include "patience.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class DirsTest : public NamespaceTest {};

TEST_F(DirsTest, MkdirMakesLocalOnlyDirectoriesWithoutTheService) {
  struct Case {
    const char* name;
    bool ignored;
  };
  auto e = engine();
  Repo repo = open_repo(*e);
  const auto stored = service_tree();
  for (const Case& c : {Case{"build", true}, Case{"newdir", false}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t calls = total_calls();
    const WallTime crtime = e->itable().attr(repo.root.addr())->crtime;
    clock().advance(5s);
    auto made = run(e->mkdir(repo.root.addr(), c.name, 040755));
    ASSERT_TRUE(made) << why(made);
    EXPECT_EQ(total_calls(), calls);
    EXPECT_EQ(made->attr.perm, 0755);
    EXPECT_EQ(made->attr.itype, InodeType::kDirectory);
    EXPECT_EQ(made->attr.parent, repo.root.addr());
    EXPECT_EQ(made->attr.addr, made->inode.addr());
    NodeRef node = local_node(*e, c.name);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->is_dir());
    EXPECT_EQ(node->stat().mode, 0755);
    auto backing = e->itable().backing(made->inode.addr());
    if (c.ignored) {
      ASSERT_NE(backing->get_if<InodeBacking::LocalOnly>(), nullptr);
      EXPECT_EQ(backing->get_if<InodeBacking::LocalOnly>()->node, node);
    } else {
      EXPECT_NE(backing->get_if<InodeBacking::Synthetic>(), nullptr);
    }
    EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
    EXPECT_EQ(e->itable().attr(repo.root.addr())->crtime, crtime);
  }
  EXPECT_EQ(service_tree(), stored);
  EXPECT_EQ(mutation_calls(), 0u);
}

// Each mkdir into the directory the last one made (a recursive mkdir going down) decides from
// what the rules said of that directory and the new name alone; the rules still decide as they do
// for the whole path, and rules stored since then are not missed.
TEST_F(DirsTest, MkdirGoingDownDecidesEachLevelAsTheRulesSay) {
  struct Step {
    const char* name;
    bool ignored;
    const char* rules_first = nullptr;  // stored for the parent before this level is made
  };
  const std::vector<std::vector<Step>> chains = {
      {{"newdir", false}, {"build", true}, {"x", true}, {"y.log", true}},
      {{"gen", false}, {"keep", false}, {"deep", true, "deep/\n"}, {"z", true}},
      {{"tmp", false}, {"a.log", true}, {"inner", true}},
  };
  auto e = engine();
  Repo repo = open_repo(*e);
  std::shared_ptr<IgnoreTracker> rules = e->data()->ignore_tracker(repo.org, repo.name);
  ASSERT_TRUE(rules);
  for (const auto& chain : chains) {
    InodeNo parent = repo.root.addr();
    std::vector<InodeRef> held;
    std::string path;
    for (const Step& step : chain) {
      if (step.rules_first) rules->load_dir(path, step.rules_first);
      path += (path.empty() ? "" : "/") + std::string(step.name);
      SCOPED_TRACE(path);
      auto made = run(e->mkdir(parent, step.name, 0755));
      ASSERT_TRUE(made) << why(made);
      auto backing = e->itable().backing(made->inode.addr());
      EXPECT_EQ(backing->get_if<InodeBacking::LocalOnly>() != nullptr, step.ignored);
      EXPECT_EQ(rules->is_ignored(path, true), step.ignored);
      EXPECT_TRUE(local_node(*e, path));
      parent = made->inode.addr();
      held.push_back(std::move(made->inode));
    }
  }
}

TEST_F(DirsTest, MkdirBelowAStoredDirectoryMakesItsLocalCounterparts) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  InodeRef lib = child(*e, repo, src, "lib");
  auto made = run(e->mkdir(lib.addr(), "gen", 0700));
  ASSERT_TRUE(made) << why(made);
  for (const char* path : {"src", "src/lib", "src/lib/gen"}) EXPECT_TRUE(local_node(*e, path)) << path;
  EXPECT_EQ(local_node(*e, "src/lib/gen")->stat().mode, 0700);
  EXPECT_EQ(e->resolve_repo_location(made->inode.addr())->path, "src/lib/gen");
}

// Making a name that is already a local directory keeps it and what is in it, under one number.
TEST_F(DirsTest, MkdirOfAnExistingLocalDirectoryKeepsItsContent) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeNo addr = 0;
  NodeRef node;
  {
    auto first = run(e->mkdir(repo.root.addr(), "build", 0755));
    ASSERT_TRUE(first);
    addr = first->inode.addr();
    auto file = run(e->create(first->inode, "out.o", 0644));
    ASSERT_TRUE(file) << why(file);
    node = local_node(*e, "build");

    auto again = run(e->mkdir(repo.root.addr(), "build", 0700));
    ASSERT_TRUE(again) << why(again);
    EXPECT_EQ(again->inode.addr(), addr);
    EXPECT_EQ(local_node(*e, "build"), node);
    EXPECT_TRUE(local_node(*e, "build/out.o"));
  }
  // Once the first record is gone the new one stands for the same directory of the tree.
  ASSERT_FALSE(e->itable().contains(addr));
  auto third = run(e->mkdir(repo.root.addr(), "build", 0755));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->inode.addr(), addr);
  EXPECT_EQ(e->itable().backing(addr)->get_if<InodeBacking::LocalOnly>()->node, node);
  EXPECT_EQ(local_node(*e, "build"), node);
  EXPECT_TRUE(local_node(*e, "build/out.o"));
}

TEST_F(DirsTest, ConcurrentMkdirOfOneNameMakesOneDirectory) {
  auto e = engine();
  Repo repo = open_repo(*e);
  constexpr int kMakers = 16;
  std::vector<std::future<LlResult<EntryRef>>> futures;
  for (int i = 0; i < kMakers; ++i)
    futures.push_back(start(e->mkdir(repo.root.addr(), "build", 0755)));
  std::set<InodeNo> addrs;
  std::vector<EntryRef> made;
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r) << why(r);
    addrs.insert(r->inode.addr());
    made.push_back(std::move(*r));
  }
  EXPECT_EQ(addrs.size(), 1u);
  EXPECT_EQ(e->itable().refcount(*addrs.begin()), std::uint64_t{kMakers});
  NodeRef node = local_node(*e, "build");
  ASSERT_TRUE(node);
  EXPECT_EQ(e->itable().backing(*addrs.begin())->get_if<InodeBacking::LocalOnly>()->node, node);
  EXPECT_EQ(e->ephemeral()->repo_root("acme", "web")->list_children().size(), 1u);
}

TEST_F(DirsTest, RmdirOfALocalDirectoryNeedsItEmptyAndNoService) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto dir = run(e->mkdir(repo.root.addr(), "build", 0755));
  ASSERT_TRUE(dir);
  const InodeNo old_addr = dir->inode.addr();
  auto file = run(e->create(dir->inode, "x.o", 0644));
  ASSERT_TRUE(file) << why(file);

  auto full = run(e->rmdir(repo.root.addr(), "build"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(is_error(full.error(), LlError::NotEmpty{repo.root.addr(), "build"})) << to_string(full.error());
  EXPECT_TRUE(local_node(*e, "build/x.o"));

  ASSERT_TRUE(run(e->unlink(dir->inode, "x.o")));
  clock().advance(3s);
  auto removed = run(e->rmdir(repo.root.addr(), "build"));
  ASSERT_TRUE(removed) << why(removed);
  EXPECT_FALSE(local_node(*e, "build"));
  EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
  EXPECT_EQ(mutation_calls(), 0u);
  // The held inode no longer names anything; the name gets a fresh number.
  EXPECT_EQ(e->itable().detached(old_addr), true);
  auto remade = run(e->mkdir(repo.root.addr(), "build", 0755));
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->inode.addr(), old_addr);
}

// An entry made in a local directory while rmdir of it runs is never lost with it: the create
// comes first (rmdir finds the directory not empty) or finds the directory removed (Stale).
TEST_F(DirsTest, RmdirAndACreateInsideNeverBothSucceed) {
  EngineConfig c = config();
  c.cache_memory = MemorySetting::explicit_bytes(0);  // every listing asks the service
  auto e = make_engine(std::move(c));
  Repo repo = open_repo(*e);
  InodeRef docs = child(*e, repo, repo.root, "docs");
  auto dir = run(e->mkdir(docs.addr(), "scratch", 0755));
  ASSERT_TRUE(dir) << why(dir);

  // rmdir reads the parent's stored tree (is the name stored too?) between its look at the
  // directory's content and the removal: held there.
  control().close_gate("ListTree");
  auto removing = start(e->rmdir(docs.addr(), "scratch"));
  ASSERT_TRUE(control().wait_held("ListTree", 1, kTestPatience));
  auto creating = start(e->create(dir->inode, "x.log", 0644, "kept\n"));
  // The create waits for the repository's turn, which rmdir holds.
  ASSERT_TRUE(wait_for_state([&] { return queued_ops(*e, "acme", "web") == 1; }));
  control().open_gate("ListTree");
  auto removed = removing.get();
  auto created = creating.get();

  ASSERT_FALSE(removed && created) << "the new file went with its directory";
  if (created) {
    EXPECT_TRUE(is_error(removed.error(), LlError::NotEmpty{docs.addr(), "scratch"})) << to_string(removed.error());
    EXPECT_TRUE(local_node(*e, "docs/scratch/x.log"));
  } else {
    EXPECT_TRUE(removed) << why(removed);
    EXPECT_TRUE(is_error(created.error(), LlError::Stale{dir->inode.addr()})) << to_string(created.error());
    EXPECT_FALSE(local_node(*e, "docs/scratch"));
  }
}

TEST_F(DirsTest, RmdirOfANameNowhereIsNotFound) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto missing = run(e->rmdir(repo.root.addr(), "nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_error(missing.error(), LlError::PathNotFound{repo.root.addr(), "nothing"})) << to_string(missing.error());
  EXPECT_EQ(mutation_calls(), 0u);
}

TEST_F(DirsTest, ReadOnlyMountMakesAndRemovesLocalDirectoriesButNoStoredOnes) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  auto made = run(e->mkdir(repo.root.addr(), "scratch", 0755));
  ASSERT_TRUE(made) << why(made);
  ASSERT_TRUE(run(e->rmdir(repo.root.addr(), "scratch")));
  auto stored = run(e->rmdir(repo.root.addr(), "empty"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(to_string(stored.error()), "mount is read-only");
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_TRUE(service_tree().contains("empty"));
}

// A repository "ign" beside the suite's: x.txt, and logs/ holding only a file the ignore rules
// keep local although the service stores it.
class HiddenDirsTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    const nlohmann::json repo = {
        {"name", "ign"},
        {"default_bookmark", "main"},
        {"commits",
         {{{"id", "i1"}, {"message", "seed"}, {"files", {{".gitignore", "*.log\n"}, {"x.txt", "x\n"}, {"logs/a.log", "a\n"}}}}}},
        {"bookmarks", {{"main", "i1"}}}};
    auto added = control().add_repo("acme", repo);
    ASSERT_TRUE(added) << added.error().message;
  }

  // Opens "ign" and removes logs/a.log here (it stays on the service, hidden).
  Repo open_and_hide(KivoLL& e) {
    Repo repo = open_repo(e, "acme", "ign");
    InodeRef logs = child(e, repo, repo.root, "logs");
    auto hidden = run(e.unlink(logs, "a.log"));
    EXPECT_TRUE(hidden) << why(hidden);
    EXPECT_EQ(listed(e, logs), std::vector<std::string>{});
    return repo;
  }
};

// Ignored entries never reach the service: a directory that holds nothing else is removed here
// only, as each of its files was, on a read-only mount too.
TEST_F(HiddenDirsTest, ADirectoryHoldingOnlyHiddenEntriesIsRemovedHereOnly) {
  for (const client::AccessMode mode : {client::AccessMode::kReadWrite, client::AccessMode::kReadOnly}) {
    SCOPED_TRACE(mode == client::AccessMode::kReadOnly ? "read-only" : "read-write");
    auto e = engine(mode);
    Repo repo = open_and_hide(*e);
    const auto before = service_tree("acme", "ign");
    auto removed = run(e->rmdir(repo.root.addr(), "logs"));
    ASSERT_TRUE(removed) << why(removed);
    EXPECT_EQ(mutation_calls(), 0u);
    EXPECT_EQ(service_tree("acme", "ign"), before);
    EXPECT_EQ(listed(*e, repo.root), (std::vector<std::string>{".gitignore", "x.txt"}));
    auto gone = run(e->lookup(repo.root, "logs"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is_error(gone.error(), LlError::PathNotFound{repo.root.addr(), "logs"})) << to_string(gone.error());
  }
}

// A write holds the repository's turn; a move of x.txt into logs queues behind it, and rmdir of logs
// (empty as listed before the move) behind that. Under its turn rmdir finds x.txt there: the
// service is asked, non-recursively, and refuses; nothing of logs is deleted.
TEST_F(HiddenDirsTest, ADirectoryAFileWasMovedIntoMeanwhileIsLeftToTheService) {
  auto e = engine();
  Repo repo = open_and_hide(*e);
  InodeRef logs = child(*e, repo, repo.root, "logs");
  control().close_gate("ApplyOps");
  auto writing = start(e->create(repo.root, "w.txt", 0644, "w\n"));
  ASSERT_TRUE(control().wait_held("ApplyOps", 1, kTestPatience));
  auto moving = start(e->rename(repo.root, "x.txt", logs, "x.txt"));
  ASSERT_TRUE(wait_for_state([&] { return queued_ops(*e, "acme", "ign") == 1; }));
  auto removing = start(e->rmdir(repo.root.addr(), "logs"));
  ASSERT_TRUE(wait_for_state([&] { return queued_ops(*e, "acme", "ign") == 2; }));
  control().open_gate("ApplyOps");
  auto written = writing.get();
  auto moved = moving.get();
  auto removed = removing.get();

  const auto tree = service_tree("acme", "ign");
  EXPECT_EQ(tree.count("logs/x.txt"), 1u);
  EXPECT_EQ(tree.count("logs/a.log"), 1u);
  EXPECT_TRUE(written) << why(written);
  EXPECT_TRUE(moved) << why(moved);
  ASSERT_FALSE(removed);
  EXPECT_NE(to_string(removed.error()).find("not empty"), std::string::npos) << to_string(removed.error());
  EXPECT_EQ(listed(*e, logs), std::vector<std::string>{"x.txt"});
}

// Two engines write into one change: the first removed logs/a.log here, the second stored
// logs/b.txt since. The first one's older tree shows logs holding only what it hid; the
// service's newest tree does not, and the removal is left to the service.
TEST_F(HiddenDirsTest, AFileAnotherEngineStoredInTheDirectoryIsNotDeleted) {
  auto first = engine();
  auto second = engine();
  auto change = run(first->new_change("acme", "ign", client::Revision::bookmark("main")));
  ASSERT_TRUE(change) << why(change);
  ASSERT_TRUE(run(second->edit_change("acme", "ign", client::Revision::change(*change))));
  Repo repo = open_and_hide(*first);
  Repo other = open_repo(*second, "acme", "ign");
  InodeRef their_logs = child(*second, other, other.root, "logs");
  auto stored = run(second->create(their_logs, "b.txt", 0644, "b\n"));
  ASSERT_TRUE(stored) << why(stored);

  auto removed = run(first->rmdir(repo.root.addr(), "logs"));
  const auto tree = service_tree("acme", "ign");
  EXPECT_EQ(tree.count("logs/b.txt"), 1u);
  EXPECT_EQ(tree.count("logs/a.log"), 1u);
  ASSERT_FALSE(removed);
  EXPECT_NE(to_string(removed.error()).find("not empty"), std::string::npos) << to_string(removed.error());
}

}  // namespace
}  // namespace kivo::core::ll::testing
