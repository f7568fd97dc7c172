// The inode table and counted handles: numbering, eviction, protected inodes, handles that
// counted nothing or outlive their engine, names, the organisation map and the table walk.
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "core/kivo_data/cache/bundle.hpp"
#include "engine_fixture.hpp"
#include "platform/tracing.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

namespace tracing = platform::tracing;

class InodeTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<KivoLL> engine = engine_with_orgs({"acme", "beta"});
  // The fixture's organisations take these numbers in the order they are listed, acme then beta,
  // and every test below builds on them.
  static constexpr InodeNo kAcme = 2;
  static constexpr InodeNo kBeta = 3;
};

TEST_F(InodeTableTest, NumbersComeInSequenceAndAreNeverReused) {
  auto fresh = KivoLL::assemble({});
  // An engine assembled with no parts starts its address counter at 1, and each take_addr moves it
  // on by one.
  EXPECT_EQ(fresh->take_addr(), 1u);
  EXPECT_EQ(fresh->take_addr(), 2u);
  // File handles have their own counter, which starts at 0 and is not moved by the two addresses
  // taken just before.
  EXPECT_EQ(fresh->take_fh(), 0u);
  EXPECT_EQ(fresh->take_fh(), 1u);
  // Names draw from the same counter as everything else.
  EXPECT_EQ(engine->child_addr(kAcme, "web"), 4u);
  // Numbers 1 to 3 are already in use by the root and the two organisations, so "web" gets 4 and
  // "api" gets 5.
  EXPECT_EQ(engine->child_addr(kAcme, "api"), 5u);
  // Asking for "web" again under the same parent returns its remembered 4 and takes nothing from
  // the counter.
  EXPECT_EQ(engine->child_addr(kAcme, "web"), 4u);
}

TEST_F(InodeTableTest, LastHandleEvictsAndTheNameKeepsItsNumber) {
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  InodeRef file = make_child(*engine, repo.addr(), "f.txt", InodeType::kFile);
  const InodeNo addr = file.addr();
  // Bytes are attached to the address so the test can see that they leave together with the
  // record.
  engine->synthetic_contents().insert(addr, "bytes");
  // make_child's handle and this one each hold a count, which gives 2.
  InodeRef second = engine->inode_ref(addr);
  EXPECT_EQ(engine->itable().refcount(addr), 2u);

  // A release drops the count by one and marks the handle uncounted, so it can never give the same
  // count back twice.
  file.release();
  EXPECT_EQ(engine->itable().refcount(addr), 1u);
  EXPECT_FALSE(file.counted());
  file.release();  // a second release of the same handle gives nothing back
  EXPECT_EQ(engine->itable().refcount(addr), 1u);

  second = InodeRef();  // the last handle goes: evicted with its synthetic bytes
  EXPECT_FALSE(engine->itable().contains(addr));
  EXPECT_FALSE(engine->synthetic_contents().contains(addr));

  // The name map still holds the file's number after the record is evicted, so making the same
  // name again brings back the old address with a new record.
  InodeRef again = make_child(*engine, repo.addr(), "f.txt", InodeType::kFile);
  EXPECT_EQ(again.addr(), addr) << "the name keeps its number across the eviction";
  EXPECT_EQ(engine->itable().refcount(addr), 1u) << "a fresh record";

  // A repository root is evicted like anything below the organisations.
  const InodeNo repo_addr = repo.addr();
  // The repository root is evicted here even though `again` still holds a file below it, because a
  // held child does not keep its parent's record alive.
  repo = InodeRef();
  EXPECT_FALSE(engine->itable().contains(repo_addr));

  // Once the name is forgotten (in its repository's turn) it gets a new number.
  const RepoTurn turn = turn_of(*engine, "acme", "web");
  // Forgetting takes the name out of the repository's turn, so child_addr must draw a new number
  // from the counter.
  EngineTables::names(*engine).forget(turn, repo_addr, "f.txt");
  // child_addr still works under a parent whose record has been evicted.
  EXPECT_NE(engine->child_addr(repo_addr, "f.txt"), addr);
}

TEST_F(InodeTableTest, RootAndOrganisationsAreNeverEvicted) {
  for (InodeNo addr : {kRootIno, kAcme}) {
    { InodeRef h = engine->inode_ref(addr); EXPECT_TRUE(h.counted()); }
    // The handle above counted the record while it lived, yet when it goes the count only returns
    // to zero and the record stays.
    EXPECT_EQ(engine->itable().refcount(addr), 0u);
    EXPECT_TRUE(engine->itable().contains(addr));
  }
  // A count already at zero stays there and nothing is evicted.
  const auto underflow = EngineTables::records(*engine).uncount(kAcme, true);
  EXPECT_EQ(underflow.outcome, InodeTable::Uncount::kUnderflow);
  EXPECT_TRUE(engine->itable().contains(kAcme));
  EXPECT_EQ(engine->itable().refcount(kAcme), 0u);
  // The root keeps its number even after an attempted underflow on an organisation.
  EXPECT_EQ(engine->root().addr(), kRootIno);
}

TEST_F(InodeTableTest, AHandleThatCountedNothingReleasesNothing) {
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  // child_addr only reserves a number and makes no record, so the handle taken next has nothing to
  // count.
  const InodeNo addr = engine->child_addr(repo.addr(), "dirty.txt");
  InodeRef early = engine->inode_ref(addr);  // before the record exists
  EXPECT_FALSE(early.counted());
  // Now the file is made and held (say, pinned by its unflushed writes).
  EngineTables::records(*engine).insert_or_read(make_record(addr, repo.addr(), "dirty.txt", InodeType::kFile));
  InodeRef pin = engine->inode_ref(addr);
  // If this uncounted handle gave back a count, the pin's 1 would drop to 0 and the record would
  // be evicted.
  early = InodeRef();
  EXPECT_TRUE(engine->itable().contains(addr)) << "the uncounted handle must not take the pin's count";
  EXPECT_EQ(engine->itable().refcount(addr), 1u);
  // from_weak behaves the same way.
  InodeRef missing = InodeRef::from_weak(engine, 999);
  EXPECT_FALSE(missing.counted());
}

TEST_F(InodeTableTest, HandlesOutlivingTheEngineReleaseNothing) {
  // The sink captures events at its default level, so the check at the end fails if the late
  // releases trace anything.
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  InodeRef file = make_child(*engine, repo.addr(), "f", InodeType::kFile);
  std::weak_ptr<KivoLL> weak = engine;
  // Both handles are still alive when the engine goes.
  engine.reset();
  EXPECT_TRUE(weak.expired()) << "handles do not keep the engine alive";
  file = InodeRef();
  repo.release();
  // Even the root cannot be counted once the weak pointer has expired.
  EXPECT_FALSE(InodeRef::from_weak(weak, kRootIno).counted());
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(InodeTableTest, OrganisationHandlesByName) {
  auto acme = engine->org_inode_ref("acme");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->addr(), kAcme);
  // A handle taken by organisation name counts the record like any other handle does.
  EXPECT_EQ(engine->itable().refcount(kAcme), 1u);
  auto missing = engine->org_inode_ref("nope");
  ASSERT_FALSE(missing);
  // An unknown organisation is a Data error, not a fault, and its text is the data layer's own.
  EXPECT_TRUE(missing.error().is<LlError::Data>());
  EXPECT_EQ(to_string(missing.error()), "org 'nope' not found");
}

TEST_F(InodeTableTest, RepoInteriorIsEverythingBelowARepositoryRoot) {
  InodeRef repo = make_child(*engine, kBeta, "web", InodeType::kDirectory);
  InodeRef dir = make_child(*engine, repo.addr(), "src", InodeType::kDirectory);
  InodeRef file = make_child(*engine, dir.addr(), "main.c", InodeType::kFile);
  // Root, organisations and repository root are not interior, while anything deeper is; 12345 was
  // never assigned, yet it is still treated as interior.
  const std::pair<InodeNo, bool> cases[] = {
      {kRootIno, false}, {kAcme, false}, {kBeta, false}, {repo.addr(), false},
      {dir.addr(), true}, {file.addr(), true}, {12345, true},
  };
  for (const auto& [addr, interior] : cases) EXPECT_EQ(engine->is_repo_interior(addr), interior) << addr;
}

TEST_F(InodeTableTest, ChildNumbersUnderConcurrency) {
  constexpr int kThreads = 8;
  // The barrier makes all eight threads call child_addr at once, so that the lookups overlap.
  std::barrier start(kThreads);
  std::vector<InodeNo> same(kThreads), own(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      same[t] = engine->child_addr(kAcme, "shared");
      own[t] = engine->child_addr(kAcme, "own" + std::to_string(t));
    });
  for (auto& t : threads) t.join();
  // Every thread must get the one number for "shared".
  EXPECT_EQ(std::set<InodeNo>(same.begin(), same.end()).size(), 1u);
  std::set<InodeNo> distinct(own.begin(), own.end());
  distinct.insert(same[0]);
  // Eight own names plus the one shared name make 9 distinct numbers, with no number handed out
  // twice.
  EXPECT_EQ(distinct.size(), kThreads + 1u);
}

TEST_F(InodeTableTest, RacingLookupsOfOneNameMakeOneRecordCountedTwice) {
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  // Each of the 50 rounds uses a new name, so that every round races on a name with no record yet.
  for (int round = 0; round < 50; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::barrier start(2);
    InodeRef got[2];
    InodeAttr seen[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const InodeNo addr = engine->child_addr(repo.addr(), name);
        Inode offered = make_record(addr, repo.addr(), name, InodeType::kFile);
        // Sizes 100 and 101 differ, so if the losing offer replaced the winner, the two threads
        // would see different attributes.
        offered.attr.size = 100 + t;  // tells the two offers apart
        // .first holds the attributes of whichever record the table kept, whether this thread's
        // offer or the other one's.
        seen[t] = EngineTables::records(*engine).insert_or_read(std::move(offered)).first;
        got[t] = engine->inode_ref(addr);
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(got[0].addr(), got[1].addr());
    EXPECT_EQ(seen[0], seen[1]) << "both callers see the one record that won";
    // Each thread's handle counts the single record once, which gives exactly 2.
    EXPECT_EQ(engine->itable().refcount(got[0].addr()), 2u);
  }
}

TEST_F(InodeTableTest, CollectWalksBreadthFirstAndStopsAtAnEvictedDirectory) {
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  InodeRef a = make_child(*engine, repo.addr(), "a", InodeType::kDirectory);
  InodeRef d = make_child(*engine, repo.addr(), "d", InodeType::kFile);
  InodeRef b = make_child(*engine, a.addr(), "b", InodeType::kDirectory);
  InodeRef c = make_child(*engine, b.addr(), "c", InodeType::kFile);
  // This directory lies under beta, outside the walked root; the size of 4 shows that it is left
  // out and that the root itself is not returned.
  InodeRef other = make_child(*engine, kBeta, "elsewhere", InodeType::kDirectory);

  const InodeNo roots[] = {repo.addr()};
  auto found = engine->itable_collect(roots);
  ASSERT_EQ(found.size(), 4u);
  // Siblings at one level come back in no fixed order, so the first level is compared as a set.
  const std::set<std::string> first_level{found[0].name, found[1].name};
  EXPECT_EQ(first_level, (std::set<std::string>{"a", "d"}));
  EXPECT_EQ(found[2], (CollectedInode{"b", b.addr(), a.addr()}));
  // Each entry carries its name, its own number and its parent's number; b comes before c because
  // the walk finishes a level before going deeper.
  EXPECT_EQ(found[3], (CollectedInode{"c", c.addr(), b.addr()}));

  b = InodeRef();  // the middle directory is evicted; its child is still held
  found = engine->itable_collect(roots);
  std::set<std::string> names;
  for (const auto& f : found) names.insert(f.name);
  // The walk reaches children only through their parents' records, so c, though still held, is not
  // found once b is gone.
  EXPECT_EQ(names, (std::set<std::string>{"a", "d"}));
}

TEST_F(InodeTableTest, StaleInodesAreEvictedWhenUnheldAndDetachedWhenHeld) {
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  InodeRef held = make_child(*engine, repo.addr(), "held", InodeType::kFile);
  const InodeNo unheld = engine->child_addr(repo.addr(), "unheld");
  // insert_new takes no handle, so this record sits at count zero.
  EngineTables::records(*engine).insert_new(make_record(unheld, repo.addr(), "unheld", InodeType::kFile));
  auto [evicted_outcome, evicted] = EngineTables::records(*engine).evict_or_detach(unheld);
  EXPECT_EQ(evicted_outcome, InodeTable::StaleOutcome::kEvicted);
  // The evicted record is handed back, so the caller can still read its fields.
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->name, "unheld");
  // A record that is held cannot be evicted, so it is marked detached and kept.
  EXPECT_EQ(EngineTables::records(*engine).evict_or_detach(held.addr()).first, InodeTable::StaleOutcome::kDetached);
  EXPECT_EQ(engine->itable().detached(held.addr()), true);
  // 4242 was never assigned, so there is nothing to evict or detach.
  EXPECT_EQ(EngineTables::records(*engine).evict_or_detach(4242).first, InodeTable::StaleOutcome::kAbsent);
  // A detached inode leaves with its last handle.
  const InodeNo addr = held.addr();
  held = InodeRef();
  EXPECT_FALSE(engine->itable().contains(addr));
}

TEST_F(InodeTableTest, EvictionDropsTheConflictText) {
  platform::HybridCacheOptions options;
  options.name = "conflicts";
  // 1 << 20 bytes is one MiB in memory, which is room enough for the single entry.
  options.memory_capacity = 1 << 20;
  auto cache = ConflictsCache::open(std::move(options), blob_weight<std::uint64_t>).cache;
  // The conflict cache is given to this engine as one of its parts; the fixture's engine has none.
  auto with_cache = engine_with_orgs({"acme"}, KivoLL::Parts{.conflicts = cache});
  InodeRef repo = make_child(*with_cache, kAcme, "web", InodeType::kDirectory);
  InodeRef file = make_child(*with_cache, repo.addr(), "conflicted", InodeType::kFile);
  // The cache is keyed by the inode's number, which is what lets eviction find the entry.
  cache->insert(file.addr(), std::make_shared<const platform::ByteBuffer>(platform::ByteBuffer::copy_of("<<<<<<<")));
  const InodeNo addr = file.addr();
  ASSERT_TRUE(cache->lookup_memory(addr));
  file = InodeRef();
  EXPECT_FALSE(cache->lookup_memory(addr));
}

TEST_F(InodeTableTest, InvalidationReachesTheCallbackWhenOneIsInstalled) {
  std::vector<KernelInvalidation> heard;
  // The callback holds `heard` by reference, which is sound because `listening` does not outlive
  // this test.
  auto listening = engine_with_orgs({}, KivoLL::Parts{.invalidate = [&](KernelInvalidation m) { heard.push_back(m); }});
  EXPECT_TRUE(listening->has_invalidation());
  listening->invalidate(KernelInvalidation::entry(4, "name"));
  listening->invalidate(KernelInvalidation::inode(5));
  // Messages reach the callback in the order they were sent.
  EXPECT_EQ(heard, (std::vector{KernelInvalidation::entry(4, "name"), KernelInvalidation::inode(5)}));
  EXPECT_FALSE(engine->has_invalidation());
  engine->invalidate(KernelInvalidation::inode(5));  // nothing installed: nothing happens
}

TEST_F(InodeTableTest, HandlesTakenAndDroppedFromManyThreadsNeverUnderflow) {
  // Only Error-level events are kept, so the check after the join requires that the churn traced
  // no error.
  auto sink = std::make_shared<tracing::CapturingSink>(tracing::Level::Error);
  tracing::ScopedSink installed(sink);
  InodeRef repo = make_child(*engine, kAcme, "web", InodeType::kDirectory);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Lookups, handles and evictions of a few names, all at once.
        InodeRef h = make_child(*engine, repo.addr(), "n" + std::to_string((i + t) % 3), InodeType::kFile);
        InodeRef extra = engine->inode_ref(h.addr());
        // On odd rounds `extra` is left as the last handle; on even rounds both handles go at the
        // end of the body.
        if (i % 2) h = InodeRef();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(sink->events().empty());
  for (int n = 0; n < 3; ++n)
    EXPECT_FALSE(engine->itable().contains(*engine->namespace_state().number_if_known(repo.addr(), "n" + std::to_string(n))));
}

}  // namespace
}  // namespace kivo::core::ll::testing
