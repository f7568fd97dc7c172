// Where an inode lies (organisation, repository, path) by walking up its parents, the
// repositories' shown time, and the repository helpers that reach the data layer: opening a
// repository at its configured or default revision, its current commit, and loading a
// directory's ignore files.
#include "core/kivo_ll/tables/location.hpp"
#include "engine_service_fixture.hpp"
#include "platform/tracing.hpp"
#include "local_tree_key.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

namespace tracing = platform::tracing;

// Returns the message of an internal fault; any other error is returned as a readable text, so a
// failed EXPECT_EQ shows what was actually raised.
std::string fault_message(const LlError& e) {
  const auto* fault = e.get_if<LlError::Fault>();
  // A non-fault error yields a text that no expected message matches.
  if (fault == nullptr) return "not a fault: " + debug_string(e);
  const auto* internal = std::get_if<FaultDetail::Internal>(&fault->detail.value);
  return internal ? internal->message : "not internal: " + debug_string(e);
}

// ---- walks, on engines without a service

TEST(RepoLocation, RepositoryRootAndEntriesBelowIt) {
  // acme and other take numbers 2 and 3, the parents used just below.
  auto engine = engine_with_orgs({"acme", "other"});
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  InodeRef dir = make_child(*engine, repo.addr(), "src", InodeType::kDirectory);
  InodeRef file = make_child(*engine, dir.addr(), "main.c", InodeType::kFile);
  InodeRef other_repo = make_child(*engine, 3, "web", InodeType::kDirectory);

  // A repository root has an empty path, and deeper entries join their names with '/'.
  EXPECT_EQ(engine->resolve_repo_location(repo.addr()), (RepoLocation{"acme", "web", ""}));
  EXPECT_EQ(engine->resolve_repo_location(file.addr()), (RepoLocation{"acme", "web", "src/main.c"}));
  EXPECT_EQ(engine->resolve_repo_location(other_repo.addr()), (RepoLocation{"other", "web", ""}));
  EXPECT_EQ(engine->resolve_org_repo(file.addr()), (OrgRepo{"acme", "web"}));
  // The path is relative to the repository root, so it does not include the organisation or
  // repository names.
  EXPECT_EQ(engine->repo_relative_path(dir.addr()), "src");
}

TEST(RepoLocation, WalksThatCannotReachARepositoryFail) {
  auto engine = engine_with_orgs({"acme"});
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  // The root and organisation 2 lie above every repository, so their walk runs out of parents
  // before it finds one.
  for (InodeNo addr : {kRootIno, InodeNo{2}}) {
    SCOPED_TRACE(addr);
    const char* message = "walk-up reached None parent on repo-interior inode";
    auto location = engine->resolve_repo_location(addr);
    ASSERT_FALSE(location);
    EXPECT_EQ(fault_message(location.error()), message);
    // The narrower walks hand the same error on.
    EXPECT_EQ(fault_message(engine->resolve_org_repo(addr).error()), message);
    EXPECT_EQ(fault_message(engine->repo_relative_path(addr).error()), message);
  }
}

// A record on the way up that has left the table left under the caller: a switch or a removal
// retired it (detaching what was held before evicting what was not), or nothing held it. The
// walk is Stale, as every operation on a retired inode, not an internal fault: a caller by path
// resolves its path again.
TEST(RepoLocation, WalksThroughARecordThatLeftTheTableAreStale) {
  auto engine = engine_with_orgs({"acme"});
  InodeRef repo = make_child(*engine, 2, "web", InodeType::kDirectory);
  std::optional<InodeRef> dir = make_child(*engine, repo.addr(), "src", InodeType::kDirectory);
  InodeRef detached = make_child(*engine, dir->addr(), "main.c", InodeType::kFile);
  InodeRef attached = make_child(*engine, dir->addr(), "util.c", InodeType::kFile);
  const InodeNo dir_addr = dir->addr();
  // The file is marked detached but kept in the table, as a switch does with an inode that is
  // held.
  EngineTables::records(*engine).update(detached.addr(), [](Inode& i) { i.detached = true; });
  dir.reset();  // its last count: evicted
  // No attributes are left, which proves the directory's record is gone.
  ASSERT_FALSE(engine->itable().attr(dir_addr));

  struct Case {
    const char* what;
    InodeNo addr;
  };
  for (const Case& c : {Case{"a detached inode whose directory left", detached.addr()},
                        Case{"an attached inode whose directory left", attached.addr()},
                        Case{"an inode not in the table", 999}}) {
    SCOPED_TRACE(c.what);
    // .error() is called at once, so each walk must fail for every case.
    for (const auto& walked : {engine->resolve_repo_location(c.addr).error(), engine->resolve_org_repo(c.addr).error(),
                               engine->repo_relative_path(c.addr).error()}) {
      EXPECT_EQ(to_string(walked), "inode " + std::to_string(c.addr) + " is stale (detached)");
    }
  }
}

TEST(RepoLocation, WalkVisitsAtMost4096Inodes) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  auto engine = engine_with_orgs({"acme"});
  const InodeNo repo = engine->child_addr(2, "web");
  // Records are inserted without handles, so none of them is counted, and nothing evicts them
  // during the test.
  EngineTables::records(*engine).insert_new(make_record(repo, 2, "web", InodeType::kDirectory));
  // 4095 levels below the repository root: 4096 inodes on the way up, the root included.
  InodeNo parent = repo;
  // MAX_PARENT_WALK_DEPTH levels of "d" are built, one below the other, under the repository root.
  for (std::uint32_t level = 1; level <= MAX_PARENT_WALK_DEPTH; ++level) {
    const InodeNo addr = engine->child_addr(parent, "d");
    EngineTables::records(*engine).insert_new(make_record(addr, parent, "d", InodeType::kDirectory));
    parent = addr;
    if (level == MAX_PARENT_WALK_DEPTH - 1) {
      auto deepest = engine->resolve_repo_location(addr);
      ASSERT_TRUE(deepest) << to_string(deepest.error());
      // At level 4095 the path is 4095 "d" names joined by 4094 slashes, so its length is 8189,
      // which is 2 * 4095 - 1.
      EXPECT_EQ(deepest->path.size(), 2 * (MAX_PARENT_WALK_DEPTH - 1) - 1);
    }
  }
  const InodeNo too_deep = parent;  // 4096 levels below
  // One more level makes the walk exceed the limit.
  auto failed = engine->resolve_repo_location(too_deep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fault_message(failed.error()),
            "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " + std::to_string(too_deep));
  auto events = sink->events_matching("parent chain exceeded MAX_PARENT_WALK_DEPTH");
  // Exactly one trace event is expected, carrying a single field, addr.
  ASSERT_EQ(events.size(), 1u);
  // Debug: the call that met it raises the fault; Python's logging is not told as well.
  EXPECT_EQ(events[0].level, tracing::Level::Debug);
  EXPECT_EQ(events[0].message, "parent chain exceeded MAX_PARENT_WALK_DEPTH");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "addr");
  EXPECT_EQ(tracing::to_string(events[0].fields[0].second), std::to_string(too_deep));
}

TEST(RepoLocation, ParentLoopEndsAtTheWalkLimit) {
  auto engine = engine_with_orgs({"acme"});
  // 100 and 101 are each other's parent, so the walk never reaches a repository.
  EngineTables::records(*engine).insert_new(make_record(100, 101, "a", InodeType::kDirectory));
  EngineTables::records(*engine).insert_new(make_record(101, 100, "b", InodeType::kDirectory));
  auto failed = engine->resolve_repo_location(100);
  ASSERT_FALSE(failed);
  // The cycle is caught only by the depth limit, which reports the starting inode.
  EXPECT_EQ(fault_message(failed.error()), "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode 100");
}

TEST(RepoTime, FirstSeenTimeOrNowWithoutStoringIt) {
  auto clock = std::make_shared<platform::ManualClock>();
  auto engine = engine_with_orgs({"acme"}, KivoLL::Parts{.clock = clock});
  const WallTime t0 = clock->now_wall();
  // A repository never seen shows the clock's current time.
  EXPECT_EQ(engine->repo_time("acme", "web"), t0);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(engine->repo_time("acme", "web"), t0 + std::chrono::seconds(5)) << "an unseen repository shows now";
  // Reading the time does not store it.
  EXPECT_EQ(engine->repo_times().size(), 0u);

  // The key has the form org/repo, matching repo_key.
  engine->repo_times().insert_if_absent("acme/web", t0);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(engine->repo_time("acme", "web"), t0);
  // "we" is only a prefix of "web", so it misses the stored time and gets the current time.
  EXPECT_EQ(engine->repo_time("acme", "we"), clock->now_wall()) << "keys are org/repo exactly";
}

TEST(RepoPaths, ChildPathsAndKeys) {
  // An empty parent path gives the bare name, with no leading slash.
  EXPECT_EQ(child_path("", "a"), "a");
  EXPECT_EQ(child_path("a/b", "c"), "a/b/c");
  EXPECT_EQ(repo_key("acme", "web"), "acme/web");
}

// ---- against the local service

class RepoServiceTest : public EngineServiceTest {
 protected:
  // One local service serves the whole suite, started from the fixture file and stopped after the
  // last test.
  static void SetUpTestSuite() { start_server("tests/cpp/ll/fixtures/engine.json"); }
  static void TearDownTestSuite() { stop_server(); }

  // The engine's configuration is replaced so that it holds only the given acme organisation.
  std::shared_ptr<KivoLL> engine_with(OrgConfig acme) {
    EngineConfig c = config();
    std::vector<OrgConfig> orgs;
    orgs.push_back(std::move(acme));
    return make_engine(std::move(c).with_orgs(std::move(orgs)));
  }
  client::CommitId current_commit(KivoLL& engine, const std::string& repo) {
    // run waits for the engine's asynchronous call to finish.
    auto commit = run(engine.current_commit_oid("acme", repo));
    EXPECT_TRUE(commit) << (commit ? "" : to_string(commit.error()));
    // On failure a default commit is returned, so the comparison that follows fails and the test
    // does not crash.
    return commit ? *commit : client::CommitId{};
  }
};

TEST_F(RepoServiceTest, ConfiguredRevisionOpensTheRepositoryWithoutListingRepositories) {
  // The revision is set in the configuration, so no listing is needed to find a default.
  auto engine = engine_with(org("acme", {{"web", client::Revision::change(bookmark_change("repo-web", "feature"))}}));
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  EXPECT_EQ(control().count("list_repos"), 0u);
  EXPECT_EQ(current_commit(*engine, "web"), bookmark_commit("repo-web", "feature"));

  // Open already: nothing more is asked.
  const auto calls = total_calls();
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  EXPECT_EQ(total_calls(), calls);
}

TEST_F(RepoServiceTest, UnconfiguredRevisionOpensAtTheDefaultBookmark) {
  // "web" is listed without a revision; "api" is not listed (and its default is not "main").
  auto engine = engine_with(org("acme", {{"web", std::nullopt}}));
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  ASSERT_TRUE(run(engine->ensure_repo("acme", "api")));
  // The default bookmark comes from listing the repositories.
  EXPECT_GT(control().count("list_repos"), 0u);
  EXPECT_EQ(current_commit(*engine, "web"), bookmark_commit("repo-web", "main"));
  // api's default bookmark is "trunk", which shows the default is read from the service, not
  // assumed to be main.
  EXPECT_EQ(current_commit(*engine, "api"), bookmark_commit("repo-api", "trunk"));
}

TEST_F(RepoServiceTest, RepositoryTheServiceLacksIsNotFoundAndTheMountFilterIsNotConsulted) {
  // The organisation is configured with a name set holding only "web".
  auto engine = engine_with(org("acme", {}, RepoNameSet{"web"}));
  auto missing = run(engine->ensure_repo("acme", "nope"));
  ASSERT_FALSE(missing);
  const auto* data = missing.error().get_if<LlError::Data>();
  ASSERT_NE(data, nullptr) << debug_string(missing.error());
  // A repository the service does not have is reported as the data layer's RepoNotFound.
  EXPECT_TRUE(std::holds_alternative<DataError::RepoNotFound>(data->error.value)) << debug_string(missing.error());

  EXPECT_TRUE(run(engine->ensure_repo("acme", "api"))) << "filtered out of lookups, still openable";
}

TEST_F(RepoServiceTest, CurrentCommitNeedsAnOpenRepository) {
  auto engine = make_engine();
  // No ensure_repo was called first, so there is no repository state to read.
  auto unopened = run(engine->current_commit_oid("acme", "web"));
  ASSERT_FALSE(unopened);
  ASSERT_TRUE(unopened.error().is<LlError::Data>());
  EXPECT_NE(to_string(unopened.error()).find("repo state not initialized"), std::string::npos);
}

TEST_F(RepoServiceTest, ParentIgnoresAreLoadedOnlyForStoredDirectories) {
  auto engine = make_engine();
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  InodeRef root = repo_root(*engine, "acme", "web", "repo-web", "main");
  // The root tree is listed to find the ids of the src tree and the README blob.
  auto listing = run(engine->data()->list_tree("acme", "web", root_tree("repo-web", "main")));
  ASSERT_TRUE(listing);
  client::TreeId src_tree;
  client::BlobId readme;
  for (const auto& e : *listing) {
    if (e.name == "src") src_tree = std::get<BackingOid::Tree>(e.oid.value).id;
    if (e.name == "README.md") readme = std::get<BackingOid::Blob>(e.oid.value).id;
  }
  // This directory lives only in local ephemeral storage and has no tree on the service.
  InodeRef local = make_child(*engine, root.addr(), "made", InodeType::kDirectory,
                              InodeBacking::local_only(engine->ephemeral()->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", "made")));
  InodeRef file = make_child(*engine, root.addr(), "README.md", InodeType::kFile, InodeBacking::tracked_blob(readme));
  InodeRef src = make_child(*engine, root.addr(), "src", InodeType::kDirectory, InodeBacking::tracked_tree(src_tree));

  EXPECT_FALSE(engine->data()->is_ignored("acme", "web", "src/x.o", false));
  // Before anything is loaded, no path is ignored.
  EXPECT_FALSE(engine->data()->is_ignored("acme", "web", "x.log", false));
  ASSERT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "src", src.addr())));
  EXPECT_TRUE(engine->data()->is_ignored("acme", "web", "src/x.o", false));
  // Loading for src also loads the root's rules, which is where x.log is decided.
  EXPECT_TRUE(engine->data()->is_ignored("acme", "web", "x.log", false)) << "the directories above are loaded too";

  // Requests are counted here, so that any further tree listing would show.
  const auto listed = control().count("ListTree");
  EXPECT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "made", local.addr())));
  EXPECT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "README.md", file.addr())));
  // 9999 is not in the table, so there is nothing to load for it.
  EXPECT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "gone", 9999)));
  // src was loaded above, so it is not read again.
  EXPECT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "src", src.addr())));
  EXPECT_EQ(control().count("ListTree"), listed) << "nothing to load for these, nor again";
}

// A rule file whose read was refused fails the call with the read's error (nothing below may be
// decided without it) and leaves its directory unprobed: the next decision below it, however deep,
// reads it again.
TEST_F(RepoServiceTest, ParentIgnoresReadARefusedRuleFileAgain) {
  auto engine = make_engine();
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  InodeRef root = repo_root(*engine, "acme", "web", "repo-web", "main");
  auto listing = run(engine->data()->list_tree("acme", "web", root_tree("repo-web", "main")));
  ASSERT_TRUE(listing);
  client::TreeId src_tree;
  for (const auto& e : *listing) {
    if (e.name == "src") src_tree = std::get<BackingOid::Tree>(e.oid.value).id;
  }
  InodeRef src = make_child(*engine, root.addr(), "src", InodeType::kDirectory, InodeBacking::tracked_tree(src_tree));
  // Only the next GetBlob request fails, which refuses the root's rule file.
  control().add_fault({.method = "GetBlob", .times = 1, .status = 9});
  auto refused = run(engine->ensure_parent_ignores("acme", "web", "", root.addr()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LlError::Data>()) << to_string(refused.error());
  // The refused rules were not kept, so x.log is not ignored.
  EXPECT_FALSE(engine->data()->is_ignored("acme", "web", "x.log", false));
  // Loading below the root reads the root's rule file again, and this time the read succeeds.
  ASSERT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "src", src.addr())));
  EXPECT_TRUE(engine->data()->is_ignored("acme", "web", "x.log", false));
  EXPECT_TRUE(engine->data()->is_ignored("acme", "web", "src/x.o", false));
}

TEST_F(RepoServiceTest, ParentIgnoresSwallowAFailedListing) {
  auto engine = make_engine();
  ASSERT_TRUE(run(engine->ensure_repo("acme", "web")));
  InodeRef root = repo_root(*engine, "acme", "web", "repo-web", "main");
  // Only the next ListTree request fails.
  control().add_fault({.method = "ListTree", .times = 1, .status = 5});
  // The failed listing does not fail the call.
  EXPECT_TRUE(run(engine->ensure_parent_ignores("acme", "web", "", root.addr())));
  // Since nothing was loaded, no rule applies.
  EXPECT_FALSE(engine->data()->is_ignored("acme", "web", "x.log", false));
}

}  // namespace
}  // namespace kivo::core::ll::testing
