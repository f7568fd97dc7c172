// Storing every dirty entry at once (KivoLL::flush_all) before a deadline or while files keep
// being stored, and the engine side
// of the write buffer (EngineWalBackend): which files it loads, and its answer once the engine
// is gone.
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/kivo_ll/engine_wal_backend.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "wal_fixture.hpp"

namespace kivo::core::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class FlushAllTest : public WalTest {
 protected:
  void SetUp() override {
    WalTest::SetUp();
    wal_ = make_wal();
    ASSERT_TRUE(engine_->init_file_wal(wal_));
  }
  std::shared_ptr<WriteWal> wal_;
};

// The bound ends the starting of stores, not a store under way: the one the service holds when
// the bound passes is waited for, and its answer decides (here: stored, so not named); an entry
// whose turn had not come is named.
TEST_F(FlushAllTest, StoresEveryDirtyEntryAndReportsTheOnesItCouldNot) {
  const InodeNo stored = stored_file("stored", "");
  const InodeNo failing = stored_file("failing", "");
  const InodeNo stuck = stored_file("stuck", "");
  const InodeNo later = stored_file("later", "");
  const InodeNo clean = stored_file("clean", "");
  for (InodeNo n : {stored, failing, stuck, later}) ASSERT_TRUE(run(wal_->write(n, 0, "data")));
  ASSERT_TRUE(run(wal_->ensure_entry(clean)));
  state_->failures[failing] = -1;
  state_->hold.insert(stuck);

  const auto bound = SteadyClock::now() + 1s;
  auto all = start(engine_->flush_all(bound));
  ASSERT_TRUE(state_->wait_started(3));  // stored, failing, then stuck, held
  std::this_thread::sleep_until(bound + 100ms);
  EXPECT_EQ(all.wait_for(0s), std::future_status::timeout) << "waits for the store under way";
  state_->let_one_through();
  const ll::FlushAllReport report = all.get();
  EXPECT_EQ(report.flushed, 2u);
  EXPECT_EQ(report.still_dirty, 2u);
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0].addr, failing);
  EXPECT_EQ(report.failures[0].path, "acme/web/failing");
  EXPECT_EQ(report.failures[0].reason, "system error: service unavailable");
  EXPECT_EQ(report.failures[1].addr, later);
  EXPECT_EQ(report.failures[1].path, "acme/web/later");
  EXPECT_EQ(report.failures[1].reason, "not stored before the deadline");
  EXPECT_EQ(wal_->dirty_keys(), (std::vector<InodeNo>{failing, later}));
  EXPECT_EQ(state_->flushed().back(), std::make_pair(stuck, std::string("data")));

  // What the bound left is stored by a later flush as ever.
  EXPECT_TRUE(run(wal_->flush(later)));
  EXPECT_EQ(wal_->dirty_keys(), std::vector<InodeNo>{failing});
}

// With a stall bound the store goes on for as long as files keep being stored, however long
// that takes in all, and ends once none could be stored for the bound.
TEST_F(FlushAllTest, AStallBoundGoesOnWhileFilesAreStoredAndEndsWhenNoneCanBe) {
  std::vector<InodeNo> slow;
  for (int i = 0; i < 12; ++i) slow.push_back(stored_file("slow" + std::to_string(i), ""));
  for (InodeNo n : slow) {
    ASSERT_TRUE(run(wal_->write(n, 0, "data")));
    state_->hold.insert(n);
  }
  // The service takes 300 ms per file: 3.6 s in all, longer than the bound of 3 s, which is ten
  // times the pace (a busy machine does not stretch 300 ms to 3 s).
  std::atomic<bool> done{false};
  std::thread service([&] {
    while (!done) {
      std::this_thread::sleep_for(300ms);
      state_->let_one_through();
    }
  });
  std::atomic<int> told{0};
  const auto began = SteadyClock::now();
  const ll::FlushAllReport report = run(engine_->flush_all(ll::FlushBound{.stall = 3s, .on_stored = [&] { ++told; }}));
  done = true;
  service.join();
  while (auto spare = state_->gate.try_acquire()) spare->forget();  // let through after the last file
  EXPECT_GT(SteadyClock::now() - began, 3s);
  EXPECT_EQ(report.flushed, slow.size());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(told.load(), static_cast<int>(slow.size()));
  EXPECT_TRUE(wal_->dirty_keys().empty());

  // Now nothing gets through: the store starts nothing more about one bound after its last
  // success (here, its start), waits for the one under way, and names what it did not reach.
  const InodeNo stuck = stored_file("stuck", "");
  const InodeNo behind = stored_file("behind", "");
  for (InodeNo n : {stuck, behind}) ASSERT_TRUE(run(wal_->write(n, 0, "data")));
  state_->hold.insert(stuck);
  std::size_t started;
  {
    std::lock_guard lk(state_->m);
    started = state_->flushes_started;
  }
  const auto again = SteadyClock::now();
  auto stalling = start(engine_->flush_all(ll::FlushBound{.stall = 1s}));
  ASSERT_TRUE(state_->wait_started(started + 1));
  std::this_thread::sleep_until(again + 1100ms);
  state_->let_one_through();
  const ll::FlushAllReport stalled = stalling.get();
  EXPECT_GE(SteadyClock::now() - again, 1s);
  ASSERT_EQ(stalled.failures.size(), 1u);
  EXPECT_EQ(stalled.failures[0].path, "acme/web/behind");
  EXPECT_EQ(stalled.failures[0].reason, "nothing could be stored for 1 s");
  EXPECT_EQ(stalled.flushed, 1u);
  state_->hold.clear();
}

// A file the service turns away a few times is tried again, after short delays, while the
// bound lasts: a few failed answers at exit do not lose it. A refusal that sending the same
// content again cannot change is the answer at once.
TEST_F(FlushAllTest, AFailedFileIsTriedAgainWhileTimeIsLeft) {
  const InodeNo flaky = stored_file("flaky", "");
  const InodeNo fine = stored_file("fine", "");
  for (InodeNo n : {flaky, fine}) ASSERT_TRUE(run(wal_->write(n, 0, "data")));
  state_->failures[flaky] = 3;

  const auto began = SteadyClock::now();
  const ll::FlushAllReport report = run(engine_->flush_all(ll::FlushBound{.stall = 5s}));
  EXPECT_TRUE(report.failures.empty()) << report.failures.front().reason;
  EXPECT_EQ(report.flushed, 2u);
  EXPECT_TRUE(wal_->dirty_keys().empty());
  auto attempts_of = [&](InodeNo n) {
    const auto all = state_->flushed();
    return std::count_if(all.begin(), all.end(), [&](const auto& f) { return f.first == n; });
  };
  const auto attempts = attempts_of(flaky);
  EXPECT_EQ(attempts, 4);
  // Three waits of 100, 200 and 400 ms between the attempts, not one at every turn.
  EXPECT_GE(SteadyClock::now() - began, 600ms);

  // One that never gets through is tried until the bound, and its last error is the reason.
  state_->failures[flaky] = -1;
  ASSERT_TRUE(run(wal_->write(flaky, 0, "more")));
  const ll::FlushAllReport unavailable = run(engine_->flush_all(ll::FlushBound{.stall = 1500ms}));
  ASSERT_EQ(unavailable.failures.size(), 1u);
  EXPECT_EQ(unavailable.failures[0].path, "acme/web/flaky");
  EXPECT_EQ(unavailable.failures[0].reason, "system error: service unavailable");
  EXPECT_GE(attempts_of(flaky), attempts + 3);

  const InodeNo refused = stored_file("refused", "");
  ASSERT_TRUE(run(wal_->write(refused, 0, "data")));
  state_->failures[refused] = -1;
  state_->refusals.emplace(refused, ll::LlError::data(DataError::sdk(
                                        sdk_op::kModifyFile, "refused",
                                        client::VcsError{client::GrpcStatus::make(client::StatusCode::kNotFound, "gone")})));
  state_->failures.erase(flaky);
  const ll::FlushAllReport final = run(engine_->flush_all(ll::FlushBound{.stall = 5s}));
  // A refusal resending cannot change is tried five times (about 1.5 s), not until the bound
  // (which would have tried it more often: the count below).
  ASSERT_EQ(final.failures.size(), 1u);
  EXPECT_EQ(final.failures[0].path, "acme/web/refused");
  EXPECT_NE(final.failures[0].reason.find("gone"), std::string::npos) << final.failures[0].reason;
  EXPECT_EQ(attempts_of(refused), 5);
}

TEST_F(FlushAllTest, WaitsForAFlushInFlightAndStoresWhatWasWrittenDuringIt) {
  const InodeNo file = stored_file("f", "");
  state_->hold.insert(file);
  ASSERT_TRUE(run(wal_->write(file, 0, "v1")));
  auto sweeping = start(wal_->flush(file));  // as the sweeper would
  ASSERT_TRUE(state_->wait_started(1));
  ASSERT_TRUE(run(wal_->write(file, 0, "v2")));

  auto all = start(engine_->flush_all(SteadyClock::now() + 30s));
  EXPECT_EQ(all.wait_for(50ms), std::future_status::timeout) << "waits for the running flush";
  state_->hold.clear();
  state_->let_one_through();
  ASSERT_TRUE(sweeping.get());
  const ll::FlushAllReport report = all.get();
  EXPECT_EQ(report.still_dirty, 0u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.flushed, 1u);
  EXPECT_EQ(state_->flushed().back(), std::make_pair(file, std::string("v2")));
  EXPECT_TRUE(wal_->dirty_keys().empty());
}

TEST_F(FlushAllTest, NothingDirtyOrNoBufferReportsNothing) {
  const ll::FlushAllReport empty = run(engine_->flush_all(SteadyClock::now() + 1s));
  EXPECT_EQ(empty.flushed, 0u);
  EXPECT_EQ(empty.still_dirty, 0u);
  auto bare = ll::KivoLL::assemble({});
  EXPECT_TRUE(run(bare->flush_all(SteadyClock::now() + 1s)).failures.empty());
}

// ---- EngineWalBackend

TEST_F(WalTest, EngineSideLoadsOnlyStoredFilesAndFailsOnceTheEngineIsGone) {
  ll::EngineWalBackend backend(engine_);
  client::BlobId blob;
  blob.bytes[0] = 1;
  const InodeNo repo = repo_.addr();
  struct Case {
    const char* name;
    ll::InodeBacking backing;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"stored directory", ll::InodeBacking::tracked_tree(client::TreeId{}), true},
      {"ignored stored file", ll::InodeBacking::ignored_tracked(ll::BackingOid{ll::BackingOid::Blob{blob}}), true},
      {"file without a stored object", ll::InodeBacking::synthetic(), true},
      {"local-only file", ll::InodeBacking::local_only(nullptr), true},
      {"stored file", ll::InodeBacking::tracked_blob(blob), false},
      {"stored conflict", ll::InodeBacking::tracked(ll::BackingOid{ll::BackingOid::Conflict{{blob, blob}, {blob}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ll::InodeRef file = ll::testing::make_child(*engine_, repo, c.name, ll::InodeType::kFile, c.backing);
    auto loaded = run(backend.load_stored_content(file.addr()));
    const bool refused = !loaded && to_string(loaded.error()).find("stored_oid called on non-blob inode") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << (loaded ? "loaded" : to_string(loaded.error()));
  }
  auto missing = run(backend.load_stored_content(9999));
  ASSERT_FALSE(missing);
  EXPECT_NE(to_string(missing.error()).find("stored_oid called on non-blob inode"), std::string::npos);

  ll::InodeRef file = ll::testing::make_child(*engine_, repo, "pinned", ll::InodeType::kFile);
  const auto base = refcount(file.addr());
  {
    ll::InodeRef pin = backend.pin(file.addr());
    EXPECT_EQ(refcount(file.addr()), base + 1);
  }
  EXPECT_EQ(refcount(file.addr()), base);

  held_.clear();
  file = ll::InodeRef();
  repo_ = ll::InodeRef();
  engine_.reset();
  for (auto result : {run(backend.load_stored_content(1)).error(),
                      run(backend.flush_stored_content(1, "x")).error()}) {
    EXPECT_NE(to_string(result).find("KivoLL dropped before WAL backend call"), std::string::npos)
        << to_string(result);
  }
  EXPECT_FALSE(backend.pin(1).counted());
}

}  // namespace
}  // namespace kivo::core::testing
