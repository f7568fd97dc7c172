// Mutations that empty a stored directory, with the service pruning emptied directories and
// without: the operation succeeds either way, the service holds exactly what it should, and
// the engine goes on working in what is left.
#include <functional>

#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

class PruningTest : public NamespaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    control().set_prune_empty_dirs(GetParam());
  }
};

TEST_P(PruningTest, EmptyingAStoredDirectoryWorks) {
  const bool prune = GetParam();
  struct Case {
    const char* name;
    // parent chain (directories below the root), the operation's name, and what it does
    std::vector<std::string> dirs;
    std::string entry;
    bool is_rename;
    std::string to_name;  // rename: into the first directory of `dirs`
    std::vector<std::string> removed;  // always
    std::vector<std::string> pruned;   // with pruning
    std::string added;                 // rename: the new path
  };
  const Case cases[] = {
      {"unlink last file", {"src", "lib"}, "util.c", false, "", {"src/lib/util.c"}, {"src/lib"}, ""},
      {"rmdir last directory", {"nest"}, "inner", false, "", {"nest/inner"}, {"nest"}, ""},
      {"rename last file up", {"src", "lib"}, "util.c", true, "util.c", {"src/lib/util.c"}, {"src/lib"}, "src/util.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset(true);
    control().set_prune_empty_dirs(prune);
    auto e = engine();
    Repo repo = open_repo(*e);
    std::vector<InodeRef> dirs;
    for (const auto& d : c.dirs) dirs.push_back(child(*e, repo, dirs.empty() ? repo.root : dirs.back(), d));
    InodeRef entry = child(*e, repo, dirs.back(), c.entry);
    auto want = service_tree();
    const std::string moved_what = c.is_rename ? want[c.removed[0]] : "";
    for (const auto& p : c.removed) want.erase(p);
    if (prune)
      for (const auto& p : c.pruned) want.erase(p);
    if (c.is_rename) want[c.added] = moved_what;

    LlResult<void> done;
    if (c.is_rename) done = run(e->rename(dirs.back(), c.entry, dirs.front(), c.to_name));
    else if (c.entry == "inner") done = run(e->rmdir(dirs.back().addr(), c.entry));
    else done = run(e->unlink(dirs.back(), c.entry));
    ASSERT_TRUE(done) << why(done);
    EXPECT_EQ(service_tree(), want);
    if (c.is_rename) {
      EXPECT_EQ(e->itable().detached(entry.addr()), false);
      EXPECT_EQ(e->resolve_repo_location(entry.addr())->path, c.added);
    }
    // What is left still takes mutations: a new file next to the emptied directory.
    auto made = run(e->create(repo.root, "after.txt", 0644));
    ASSERT_TRUE(made) << why(made);
    EXPECT_TRUE(service_tree().contains("after.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Pruning, PruningTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace kivo::core::ll::testing
