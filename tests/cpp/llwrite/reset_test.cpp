// Resetting a repository after a revision switch: its roots take the new root tree, everything
// below them loses its name and is evicted (unheld) or detached (held), the invalidation
// callback hears of each in order, and the repository's ignore rules and local-only tree go.
#include <mutex>

#include "core/kivo_data/kivo_data.hpp"
#include "inspect.hpp"
#include "platform/tracing.hpp"
#include "write_fixture.hpp"
#include "local_tree_key.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

namespace tracing = platform::tracing;

// Fixture for the reset tests. Each test gets a fresh engine whose invalidation callback records
// every KernelInvalidation it receives, and acme/web is ensured before the test body runs.
class ResetRepoStateTest : public EngineServiceTest {
 protected:
  // The fixture server starts once per suite and is shared by every test in it.
  static void SetUpTestSuite() { start_server(kWriteFixture); }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    EngineServiceTest::SetUp();
    // The callback can fire from engine threads, so appends happen under mu_. invalidations()
    // copies the vector under the same lock, so tests always compare a stable snapshot.
    engine_ = make_engine(config(), [this](KernelInvalidation m) {
      std::lock_guard lk(mu_);
      invalidations_.push_back(std::move(m));
    });
    ASSERT_TRUE(engine_);
    // Only acme/web is ensured here, which is why the failure test can use "never-opened" as a
    // repository with no state.
    ASSERT_TRUE(run(engine_->ensure_repo("acme", "web")));
  }

  // Switches the data layer's revision of acme/web to the bookmark.
  void switch_to(const std::string& bookmark) {
    ASSERT_TRUE(run(engine_->data()->edit_change("acme", "web", client::Revision::bookmark(bookmark))));
  }
  std::vector<KernelInvalidation> invalidations() {
    std::lock_guard lk(mu_);
    return invalidations_;
  }
  // Gives the tree id an inode's backing points at. It returns nullopt when the inode is not in
  // the table, has no stored object, or is backed by something other than a tree, such as a blob.
  std::optional<client::TreeId> tree_of(InodeNo addr) {
    std::optional<InodeBacking> b = engine_->itable().backing(addr);
    if (!b || !b->oid()) return std::nullopt;
    const auto* t = std::get_if<BackingOid::Tree>(&b->oid()->value);
    return t ? std::optional(t->id) : std::nullopt;
  }
  // Returns the first value under key among events matching message. std::get throws if that field
  // holds a type other than uint64.
  std::optional<std::uint64_t> field(const tracing::CapturingSink& sink, std::string_view message, std::string_view key) {
    for (const auto& e : sink.events_matching(message)) {
      for (const auto& [k, v] : e.fields)
        if (k == key) return std::get<std::uint64_t>(v);
    }
    return std::nullopt;
  }

  std::shared_ptr<KivoLL> engine_;
  std::mutex mu_;
  std::vector<KernelInvalidation> invalidations_;
};

TEST_F(ResetRepoStateTest, RootTakesTheNewTreeAndEveryDescendantIsDroppedInOrder) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  // The root is held through `root` for the whole test and starts on repo-web's "main" tree.
  InodeRef root = repo_root(*engine_, "acme", "web", "repo-web", "main");
  // "src" is in the table but unheld (as opendir's children are): evicted by the reset.
  const InodeNo src_addr = engine_->child_addr(root.addr(), "src");
  // Inserting the record directly, without an InodeRef, leaves src in the table with nothing
  // holding it.
  EngineTables::records(*engine_).insert_or_read(
      make_record(src_addr, root.addr(), "src", InodeType::kDirectory, InodeBacking::tracked_tree(client::TreeId{})));
  // a.c is held through `held`, so the reset cannot evict it and must detach it instead.
  InodeRef held = make_child(*engine_, src_addr, "a.c", InodeType::kFile, InodeBacking::tracked_blob(client::BlobId{}));
  const std::uint64_t epoch = engine_->repo_epochs().current("acme", "web");

  // Only the data layer moves to "next" here; the engine's inodes still reflect main until the
  // reset runs.
  switch_to("next");
  ASSERT_TRUE(run(engine_->reset_repo_state("acme", "web")));

  EXPECT_EQ(tree_of(root.addr()), root_tree("repo-web", "next"));
  EXPECT_FALSE(engine_->itable().contains(src_addr));
  EXPECT_EQ(engine_->itable().detached(held.addr()), true);
  // Each inode's invalidation comes before the invalidation of the name below it, walking root,
  // then src, then a.c. The held file has no names below it, so it gets an inode invalidation
  // only.
  EXPECT_EQ(invalidations(), (std::vector<KernelInvalidation>{
                                 KernelInvalidation::inode(root.addr()), KernelInvalidation::entry(root.addr(), "src"),
                                 KernelInvalidation::inode(src_addr), KernelInvalidation::entry(src_addr, "a.c"),
                                 KernelInvalidation::inode(held.addr())}));
  // One root, two descendants (src and a.c), and three, which matches the three inode
  // invalidations in the list above.
  EXPECT_EQ(field(*sink, "resetting repo state after switch", "repo_root_count"), 1u);
  EXPECT_EQ(field(*sink, "evicting stale descendant inodes", "descendant_count"), 2u);
  EXPECT_EQ(field(*sink, "invalidated FUSE kernel cache entries", "invalidated_count"), 3u);
  EXPECT_GT(engine_->repo_epochs().current("acme", "web"), epoch);
  // The names are forgotten: the same name gets a fresh number, the root keeps its own.
  EXPECT_NE(engine_->child_addr(root.addr(), "src"), src_addr);
  // The root's number is looked up again through acme's address and the name "web", and it must be
  // unchanged.
  EXPECT_EQ(engine_->child_addr(*engine_->org_map().addr_of("acme"), "web"), root.addr());
}

TEST_F(ResetRepoStateTest, NamesBelowEvictedInodesAreForgottenAndUnreachedInodesDetached) {
  InodeRef root = repo_root(*engine_, "acme", "web", "repo-web", "main");
  // "docs" was evicted; "guide" below it is still held, out of reach of the table's walk.
  const InodeNo docs = engine_->child_addr(root.addr(), "docs");
  // guide is held, but its parent docs is not in the table, so a walk down from the root never
  // reaches it.
  InodeRef guide = make_child(*engine_, docs, "guide", InodeType::kFile, InodeBacking::tracked_blob(client::BlobId{}));
  // gone gets a name-to-number mapping but no inode at all.
  const InodeNo gone = engine_->child_addr(docs, "gone");

  ASSERT_TRUE(run(engine_->reset_repo_state("acme", "web")));
  EXPECT_EQ(engine_->namespace_state().number_if_known(root.addr(), "docs"), std::nullopt);
  EXPECT_EQ(engine_->namespace_state().number_if_known(docs, "guide"), std::nullopt);
  EXPECT_EQ(engine_->namespace_state().number_if_known(docs, "gone"), std::nullopt);
  // guide is detached even though the walk never reached it.
  EXPECT_EQ(engine_->itable().detached(guide.addr()), true);
  (void)gone;
}

// No repo_root is made in this test, so the reset finds no root inodes at all.
TEST_F(ResetRepoStateTest, ARepositoryWithoutRootsLosesItsIgnoreRulesAndLocalTree) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  // Ignore rules loaded from the root's ".gitignore", and a local-only directory.
  auto listing = run(engine_->data()->list_tree("acme", "web", root_tree("repo-web", "main")));
  ASSERT_TRUE(listing);
  // An empty path probes ignore files at the repository's top level, using the listing of main's
  // root tree.
  ASSERT_TRUE(run(engine_->data()->probe_ignore_files("acme", "web", "", *listing)));
  ASSERT_TRUE(engine_->data()->is_ignored("acme", "web", "x.log", false));
  // Creates the local-only directory "made" in acme/web's local tree, which the reset must remove.
  ASSERT_TRUE(engine_->ephemeral()->ensure_dirs(LocalTreeKeyForTests::key(), "acme", "web", std::string_view("made")));

  ASSERT_TRUE(run(engine_->reset_repo_state("acme", "web")));
  EXPECT_TRUE(invalidations().empty());
  EXPECT_EQ(field(*sink, "resetting repo state after switch", "repo_root_count"), 0u);
  // With zero roots, the "all evicted" event is logged exactly once, and no invalidations are
  // sent.
  EXPECT_EQ(sink->events_matching("no repo root inodes to update (all evicted)").size(), 1u);
  EXPECT_EQ(field(*sink, "invalidated FUSE kernel cache entries", "invalidated_count"), 0u);
  EXPECT_FALSE(engine_->data()->is_ignored("acme", "web", "x.log", false));
  EXPECT_EQ(engine_->ephemeral()->resolve_path("acme", "web", std::string_view("made")), nullptr);
}

TEST_F(ResetRepoStateTest, ARootThatIsNotADirectoryIsReportedAndUpdatedAnyway) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  const InodeNo org = *engine_->org_map().addr_of("acme");
  // The "web" entry under acme is made a file with a blob backing, breaking the expectation that a
  // repository root is a directory.
  InodeRef odd = make_child(*engine_, org, "web", InodeType::kFile, InodeBacking::tracked_blob(client::BlobId{}));
  ASSERT_TRUE(run(engine_->reset_repo_state("acme", "web")));
  EXPECT_EQ(sink->events_matching("repo root inode is not a directory \u2014 invariant violated").size(), 1u);
  // The reset still gives the inode main's root tree; no revision switch ran, so the data layer is
  // still on main.
  EXPECT_EQ(tree_of(odd.addr()), root_tree("repo-web", "main"));
}

TEST_F(ResetRepoStateTest, FailuresBeforeTheResetChangeNothing) {
  InodeRef root = repo_root(*engine_, "acme", "web", "repo-web", "main");
  InodeRef file = make_child(*engine_, root.addr(), "README.md", InodeType::kFile, InodeBacking::tracked_blob(client::BlobId{}));
  struct Case {
    const char* org;
    const char* repo;
    const char* text;
  };
  // An unknown org, and a repository that ensure_repo never ran for. Both must fail as Data errors
  // whose text starts with the given prefix.
  for (const Case& c : {Case{"nobody", "web", "org 'nobody' not found"},
                        Case{"acme", "never-opened", "internal kivo bug: repo state not initialized"}}) {
    SCOPED_TRACE(c.org);
    auto reset = run(engine_->reset_repo_state(c.org, c.repo));
    ASSERT_FALSE(reset);
    ASSERT_NE(reset.error().get_if<LlError::Data>(), nullptr) << debug_string(reset.error());
    EXPECT_TRUE(to_string(reset.error()).starts_with(c.text)) << to_string(reset.error());
  }
  // After both failures, acme/web is untouched: the file is still attached, its name is still
  // mapped, the epoch is still 0, and nothing was invalidated.
  EXPECT_EQ(engine_->itable().detached(file.addr()), false);
  EXPECT_EQ(engine_->namespace_state().number_if_known(root.addr(), "README.md"), file.addr());
  EXPECT_EQ(engine_->repo_epochs().current("acme", "web"), 0u);
  EXPECT_TRUE(invalidations().empty());
}

}  // namespace
}  // namespace kivo::core::ll::testing
