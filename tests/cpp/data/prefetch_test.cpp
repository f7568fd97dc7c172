// The prefetcher: what a walk loads, its gates, and its weak hold on the data layer.
#include <future>
#include <thread>

#include "core/kivo_data/prefetch.hpp"
#include "data_fixture.hpp"
#include "patience.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::testing {
namespace {

namespace tracing = platform::tracing;

class DataPrefetchTest : public DataTest {
 protected:
  std::shared_ptr<Prefetcher> prefetcher(const std::shared_ptr<KivoData>& data, PrefetchConfig config = {},
                                         std::uint64_t cap = std::uint64_t{1} << 40) {
    return Prefetcher::create(data, config, cap);
  }
  // Runs one walk of `tree` to its end, as a scheduled tree would.
  void walk(Prefetcher& p, client::TreeId tree, double start_ratio = 1.0) {
    auto ctx = std::make_shared<PrefetchContext>();
    ctx->start_ratio = start_ratio;
    run(p.walk(ctx, "acme", "web", tree, 0));
  }
  bool tree_cached(KivoData& data, client::TreeId id) { return run(data.trees()->lookup(id)) != nullptr; }
  bool blob_cached(KivoData& data, client::BlobId id) { return run(data.blobs()->lookup(id)) != nullptr; }
};

TEST_F(DataPrefetchTest, WalkFillsTheCachesSoReadsAskNothing) {
  auto data = open_web();
  const auto root = root_tree("main");
  auto p = prefetcher(data);
  walk(*p, root);
  EXPECT_GT(p->total_prefetched_bytes(), 0u);
  control().reset();

  auto listing = run(data->list_tree("acme", "web", root)).value();
  auto build = run(data->list_tree("acme", "web", tree_of(entry(listing, "build")))).value();
  auto deep = run(data->list_tree("acme", "web", tree_of(entry(build, "deep")))).value();
  EXPECT_EQ(run(data->read_blob("acme", "web", blob_of(entry(deep, "y.o")), 0, 0)).value(), "obj2\n");
  EXPECT_EQ(run(data->read_blob("acme", "web", blob_of(entry(listing, "link")), 0, 0)).value(), "README.md");
  EXPECT_TRUE(control().log().empty());
  // An empty file is never loaded.
  EXPECT_FALSE(blob_cached(*data, blob_of(entry(listing, "empty.bin"))));
}

TEST_F(DataPrefetchTest, DepthLimit) {
  auto data = open_web();
  const auto root = root_tree("main");
  auto listing = run(data->list_tree("acme", "web", root)).value();
  const auto build = tree_of(entry(listing, "build"));
  auto build_listing = run(data->list_tree("acme", "web", build)).value();
  const auto deep = tree_of(entry(build_listing, "deep"));
  const auto x_o = blob_of(entry(build_listing, "x.o"));

  for (std::uint64_t depth : {0, 1}) {
    auto fresh = make_data();
    ASSERT_TRUE(run(fresh->ensure_repo_state("acme", "web", client::Revision::bookmark("main"))).has_value());
    auto p = prefetcher(fresh, PrefetchConfig{.max_depth = depth});
    walk(*p, root);
    EXPECT_TRUE(blob_cached(*fresh, blob_of(entry(listing, "README.md"))));
    EXPECT_EQ(tree_cached(*fresh, build), depth >= 1) << depth;
    EXPECT_EQ(blob_cached(*fresh, x_o), depth >= 1) << depth;
    EXPECT_FALSE(tree_cached(*fresh, deep)) << depth;
  }
}

TEST_F(DataPrefetchTest, FillThresholdAndByteCap) {
  auto data = open_web();
  const auto root = root_tree("main");
  auto listing = run(data->list_tree("acme", "web", root)).value();

  EXPECT_EQ(prefetcher(data, PrefetchConfig{.fill_threshold = 1.5})->fill_threshold(), 1.0);
  EXPECT_EQ(prefetcher(data, PrefetchConfig{.fill_threshold = -0.2})->fill_threshold(), 0.0);

  // Scheduled below a threshold of 0 that the cache is always at: no subtree is entered, the
  // tree's own blobs still load.
  {
    auto p = prefetcher(data, PrefetchConfig{.fill_threshold = 0.0});
    walk(*p, root, /*start_ratio=*/-1.0);
    EXPECT_FALSE(tree_cached(*data, tree_of(entry(listing, "src"))));
    EXPECT_TRUE(blob_cached(*data, blob_of(entry(listing, "README.md"))));
  }
  // A byte cap of 0: the tree is listed, nothing is loaded.
  auto fresh = make_data();
  ASSERT_TRUE(run(fresh->ensure_repo_state("acme", "web", client::Revision::bookmark("main"))).has_value());
  auto capped = prefetcher(fresh, {}, 0);
  walk(*capped, root);
  EXPECT_TRUE(tree_cached(*fresh, root));
  EXPECT_FALSE(blob_cached(*fresh, blob_of(entry(listing, "README.md"))));
  EXPECT_EQ(capped->total_prefetched_bytes(), 0u);
}

TEST_F(DataPrefetchTest, ConflictSidesLoadOncePerPrefetcher) {
  auto data = open_web(client::Revision::bookmark("feature"));
  const ConflictSides sides = data->conflict_map("acme", "web")->at("conflict.txt");
  // A listing holding the conflicted file twice, under an id of our own.
  client::TreeId fake;
  fake.bytes[0] = 0xfe;
  client::RepoTreeEntry conflicted{"conflict.txt", client::BackingOid{sides}, 0, 0100644, client::TreeEntryKind::kFile};
  data->trees()->insert(fake, std::make_shared<const TreeListing>(TreeListing{conflicted, conflicted}));
  control().reset();

  auto p = prefetcher(data);
  walk(*p, fake);
  EXPECT_EQ(control().count("GetBlob"), sides.adds.size() + sides.removes.size());
  for (const auto& id : sides.adds) EXPECT_TRUE(blob_cached(*data, id));
  for (const auto& id : sides.removes) EXPECT_TRUE(blob_cached(*data, id));
}

TEST_F(DataPrefetchTest, SchedulingATreeTwiceStartsOneWalk) {
  auto sink = std::make_shared<tracing::CapturingSink>(tracing::Level::Trace);
  tracing::ScopedSink scoped(sink);
  auto data = open_web();
  auto p = prefetcher(data);
  p->prefetch_tree("acme", "web", root_tree("main"));
  p->prefetch_tree("acme", "web", root_tree("main"));
  EXPECT_EQ(sink->events_matching("tree OID already seen, skipping prefetch").size(), 1u);
  while (p->walks_running() != 0) std::this_thread::yield();
  EXPECT_TRUE(tree_cached(*data, root_tree("main")));
}

// A walk does not keep the data layer alive: once its owner lets go, the walk ends at its next
// step and downloads nothing more.
TEST_F(DataPrefetchTest, WalkHoldsTheDataLayerWeakly) {
  auto data = open_web();
  std::weak_ptr<KivoData> weak = data;
  auto p = prefetcher(data);
  control().reset();
  control().close_gate("ListTree");
  auto ctx = std::make_shared<PrefetchContext>();
  ctx->start_ratio = 1.0;
  auto walking = asio::co_spawn(rt::Runtime::global().executor(), p->walk(ctx, "acme", "web", root_tree("main"), 0),
                                asio::use_future);
  ASSERT_TRUE(control().wait_held("ListTree", 1, kTestPatience));
  data.reset();  // the engine goes away while the listing is in flight
  control().open_gate("ListTree");
  walking.get();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(control().count("GetBlob"), 0u);
}

}  // namespace
}  // namespace kivo::core::testing

namespace kivo::core::testing {
namespace {

class DataPrefetchCancelTest : public DataTest {};

// Blob loads cancelled with their walk are reported like failed ones.
TEST_F(DataPrefetchCancelTest, CancelledBlobLoadsAreLogged) {
  auto sink = std::make_shared<platform::tracing::CapturingSink>(platform::tracing::Level::Debug);
  platform::tracing::ScopedSink scoped(sink);
  auto data = open_web();
  auto p = Prefetcher::create(data, {}, std::uint64_t{1} << 40);
  auto every_permit = p->limiter().try_acquire(p->limiter().available_permits());
  ASSERT_TRUE(every_permit.has_value());  // the walk's blob loads wait for a permit

  auto ctx = std::make_shared<PrefetchContext>();
  ctx->start_ratio = 1.0;
  std::promise<void> ended;
  auto walk = rt::spawn_cancellable(rt::Runtime::global().executor(),
                                    p->walk(ctx, "acme", "web", root_tree("main"), 0),
                                    [&ended](std::exception_ptr) { ended.set_value(); });
  while (p->limiter().waiters() == 0) std::this_thread::yield();
  walk.cancel();
  ASSERT_EQ(ended.get_future().wait_for(kTestPatience), std::future_status::ready);
  // The cancelled loads unwind on their own workers and report there.
  ASSERT_TRUE(wait_for_state([&] { return !sink->events_matching("prefetch task panicked").empty(); }));
  const auto reported = sink->events_matching("prefetch task panicked");
  EXPECT_EQ(reported[0].target, "kivo_core::prefetch");
  // Subtree walks whose listing was in flight end on their own; they must not outlive the test.
  while (p->walks_running() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace kivo::core::testing
