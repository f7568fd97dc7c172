// Behaviour of the hybrid memory/disk cache: tiers, eviction, get-or-fetch, disk persistence.
#include "platform/hybrid_cache/hybrid_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "cache/temp_dir.hpp"
#include "platform/hybrid_cache/checksum.hpp"
#include "platform/tracing.hpp"

namespace kivo::platform {
namespace {

using core::cache_test::TempDir;
namespace fs = std::filesystem;

struct StringCodec {
  static void encode_key(const std::string& k, std::string& out) { out.append(k); }
  static std::string_view encode_value(const std::string& v, std::string&) { return v; }
  static std::optional<std::string> decode_value(ByteBuffer&& b) { return std::string(b.view()); }
};

using Cache = HybridCache<std::string, std::string, StringCodec>;
using ValuePtr = Cache::ValuePtr;

// The smallest expected-like result get_or_fetch accepts.
struct Fetched {
  using value_type = ValuePtr;
  ValuePtr v;
  std::string err;
  Fetched(ValuePtr value) : v(std::move(value)) {}  // NOLINT: implicit like expected
  static Fetched failure(std::string e) {
    Fetched f(nullptr);
    f.err = std::move(e);
    return f;
  }
  bool has_value() const { return err.empty(); }
  const ValuePtr& value() const { return v; }
};

ValuePtr val(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::uint64_t by_length(const std::string&, const std::string& v) { return v.size(); }

struct Events {
  std::mutex mu;
  std::vector<std::string> messages;
  EventSink sink() {
    return [this](EventLevel, std::string_view msg, const std::vector<EventField>&) {
      std::lock_guard lk(mu);
      messages.emplace_back(msg);
    };
  }
  bool saw(std::string_view needle) {
    std::lock_guard lk(mu);
    for (auto& m : messages)
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
};

std::shared_ptr<Cache> open_cache(std::uint64_t memory, std::optional<DiskTierOptions> disk = std::nullopt,
                                  EventSink events = {}) {
  HybridCacheOptions o;
  o.name = "test";
  o.memory_capacity = memory;
  o.disk = std::move(disk);
  o.events = std::move(events);
  auto r = Cache::open(std::move(o), by_length);
  EXPECT_TRUE(r.error.empty()) << r.error;
  return r.cache;
}

ValuePtr lookup(Cache& c, const std::string& k) { return rt::block_on(c.lookup(k)); }

TEST(Checksum, EveryBuildGivesThePublishedXxh3Values) {
  EXPECT_EQ(checksum64(std::string_view("")), 0x2D06800538D394C2ULL);
  // Lengths around every internal boundary of the algorithm, through both builds.
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 131 + 7));
  for (std::size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 255, 256, 1023, 1024, 1025, 4999}) {
    const auto portable = checksum64_portable(data.data(), len);
    EXPECT_EQ(checksum64(data.data(), len), portable) << len;
    for (int build : {1, 2}) EXPECT_EQ(checksum64_vector_builds(data.data(), len, build), portable) << len;
  }
  EXPECT_NE(checksum64(std::string_view("a")), checksum64(std::string_view("b")));
  // The incremental form gives the same value however the bytes are split.
  for (std::size_t split : {0, 1, 100, 240, 1024, 4999}) {
    Checksum64 stream;
    stream.update(data.data(), split);
    stream.update(data.data() + split, data.size() - split);
    EXPECT_EQ(stream.digest(), checksum64(data)) << split;
  }
}

TEST(MemoryTier, InsertLookupReplaceRemove) {
  auto c = open_cache(1 << 20);
  c->insert("k", val("one"));
  EXPECT_EQ(*lookup(*c, "k"), "one");
  c->insert("k", val("three"));
  EXPECT_EQ(*lookup(*c, "k"), "three");
  EXPECT_EQ(c->memory_usage(), 5u);
  c->remove("k");
  EXPECT_EQ(lookup(*c, "k"), nullptr);
  EXPECT_EQ(c->memory_usage(), 0u);
}

TEST(MemoryTier, CapacityZeroKeepsNothingButWorks) {
  auto c = open_cache(0);
  c->insert("k", val("v"));
  EXPECT_EQ(lookup(*c, "k"), nullptr);
  EXPECT_EQ(c->memory_usage(), 0u);
  EXPECT_EQ(c->memory_capacity(), 0u);
}

// Memory held beside the tier is counted against the capacity: the tier shrinks to what is
// left, usage includes it, and no more than the capacity can be reserved.
TEST(MemoryTier, ReservationsShrinkTheTierAndCountAsUsage) {
  auto c = open_cache(800);  // 100 per shard
  for (int i = 0; i < 64; ++i) c->insert("k" + std::to_string(i), val(std::string(10, 'x')));
  EXPECT_GT(c->memory_usage(), 200u);  // more than a reservation of 600 leaves the tier
  auto r = c->reserve_memory(600);
  ASSERT_TRUE(r);
  EXPECT_EQ(c->memory_capacity(), 800u);
  EXPECT_EQ(c->memory_reserved(), 600u);
  EXPECT_LE(c->memory_usage(), 800u);  // the tier gave way
  EXPECT_GE(c->memory_usage(), 600u);
  EXPECT_FALSE(c->reserve_memory(201));
  auto rest = c->reserve_memory(200);
  EXPECT_TRUE(rest);
  EXPECT_EQ(c->memory_usage(), 800u);  // nothing left for the tier
  c->insert("late", val("v"));
  EXPECT_EQ(c->lookup_memory("late"), nullptr);
  r.reset();
  rest.reset();
  EXPECT_EQ(c->memory_reserved(), 0u);
  c->insert("late", val("v"));
  EXPECT_NE(c->lookup_memory("late"), nullptr);  // the tier has its room back
}

// Entries heavier than a shard's share are kept up to a quarter of the capacity.
TEST(MemoryTier, EntriesHeavierThanAShardAreKeptUpToAQuarterOfTheCapacity) {
  struct Case {
    std::size_t weight;
    bool kept;
  };
  for (const Case& c : {Case{100, true}, Case{101, true}, Case{200, true}, Case{201, false}}) {
    auto cache = open_cache(800);  // 100 per shard
    cache->insert("k", val(std::string(c.weight, 'x')));
    EXPECT_EQ(lookup(*cache, "k") != nullptr, c.kept) << c.weight;
    EXPECT_LE(cache->memory_usage(), 800u);
  }
}

// Fills the tier with small entries and reads those it keeps a few times: the working set.
std::vector<std::string> fill_with_hot(Cache& c, int n, std::size_t size) {
  for (int i = 0; i < n; ++i) c.insert("hot" + std::to_string(i), val(std::string(size, 'h')));
  std::vector<std::string> hot;
  for (int i = 0; i < n; ++i) {
    if (c.memory_holds("hot" + std::to_string(i))) hot.push_back("hot" + std::to_string(i));
  }
  for (int round = 0; round < 3; ++round)
    for (const auto& k : hot) (void)c.lookup_memory(k);
  return hot;
}
std::size_t still_held(Cache& c, const std::vector<std::string>& keys) {
  std::size_t kept = 0;
  for (const auto& k : keys) kept += c.memory_holds(k);
  return kept;
}

// A large entry seen for the first time takes no room from entries that were hit: one pass
// over large values leaves the working set alone. Seen again, it is kept.
TEST(MemoryTier, LargeEntriesPassingOnceLeaveTheWorkingSetAndOneSeenAgainStays) {
  auto c = open_cache(80'000);  // 10,000 per shard; large entries up to 20,000
  const auto hot = fill_with_hot(*c, 300, 500);
  ASSERT_GT(c->memory_usage(), 78'000u);  // every shard is full
  for (int i = 0; i < 20; ++i) c->insert("scan" + std::to_string(i), val(std::string(15'000, 's')));
  EXPECT_EQ(still_held(*c, hot), hot.size());

  c->insert("again", val(std::string(15'000, 'a')));
  EXPECT_FALSE(c->memory_holds("again"));  // no room that nobody earned
  c->insert("again", val(std::string(15'000, 'a')));
  EXPECT_TRUE(c->memory_holds("again"));  // seen before: the shards give way
  EXPECT_GE(still_held(*c, hot) + 40, hot.size());  // about its own weight of the working set
  EXPECT_LE(c->memory_usage(), 80'000u);
}

// While there is free room a large entry takes it; when the shards need that room later, a
// large entry that was never hit gives it back, one that was hit keeps it.
TEST(MemoryTier, ALargeEntryOnProbationGivesWayUnlessItWasHit) {
  for (bool hit : {false, true}) {
    auto c = open_cache(80'000);
    c->insert("large", val(std::string(15'000, 'l')));
    ASSERT_TRUE(c->memory_holds("large"));
    if (hit) {
      ASSERT_NE(lookup(*c, "large"), nullptr);
    }
    for (int i = 0; i < 300; ++i) c->insert("small" + std::to_string(i), val(std::string(500, 's')));
    EXPECT_EQ(c->memory_holds("large"), hit) << (hit ? "hit" : "never hit");
    EXPECT_LE(c->memory_usage(), 80'000u);
  }
}

// However often large entries are read, together they keep at most half the capacity.
TEST(MemoryTier, LargeEntriesTogetherHoldAtMostHalfTheCapacity) {
  auto c = open_cache(80'000);
  const auto hot = fill_with_hot(*c, 300, 500);
  for (int i = 0; i < 12; ++i) {
    const std::string k = "large" + std::to_string(i);
    for (int seen = 0; seen < 3; ++seen) {
      c->insert(k, val(std::string(12'000, 'l')));
      (void)lookup(*c, k);
    }
  }
  int large_kept = 0;
  for (int i = 0; i < 12; ++i) large_kept += c->memory_holds("large" + std::to_string(i));
  EXPECT_GE(large_kept, 1);
  EXPECT_LE(large_kept * 12'000, 40'000);
  EXPECT_GE(still_held(*c, hot) * 500, 30'000u);  // the other half is the working set's
  EXPECT_LE(c->memory_usage(), 80'000u);
}

// Inserts, removals, lookups and resizes of small and large entries from many threads keep
// every answer right and the usage within the capacity.
TEST(MemoryTier, MixedSizesUnderThreads) {
  auto c = open_cache(200'000);
  constexpr int kThreads = 6, kOps = 3000;
  std::vector<std::thread> threads;
  std::atomic<bool> wrong{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const int k = (i * 7 + t * 13) % 97;
        const std::string key = "k" + std::to_string(k);
        const std::size_t size = k % 5 == 0 ? 30'000 + k : 200 + k;  // every fifth key is large
        switch (i % 4) {
          case 0:
          case 1:
            c->insert(key, val(std::string(size, static_cast<char>('a' + k % 26))));
            break;
          case 2:
            if (auto v = c->lookup_memory(key); v && (v->size() != size || (*v)[0] != static_cast<char>('a' + k % 26)))
              wrong = true;
            break;
          default:
            if (i % 400 == 3) c->resize_memory(i % 800 == 3 ? 100'000 : 200'000);
            else c->remove(key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  c->resize_memory(200'000);
  EXPECT_LE(c->memory_usage(), 200'000u);
  std::uint64_t seen = 0;
  for (int k = 0; k < 97; ++k) {
    if (auto v = c->lookup_memory("k" + std::to_string(k))) seen += v->size();
  }
  EXPECT_EQ(seen, c->memory_usage());  // the gauge agrees with what is held
}

TEST(MemoryTier, ResizeNeverLeavesUsageAboveCapacity) {
  for (std::uint64_t to : {0ull, 1ull, 7ull, 100ull, 1000ull, 4096ull}) {
    auto c = open_cache(64 * 1024);
    for (int i = 0; i < 500; ++i) c->insert("key" + std::to_string(i), val(std::string(37 + i % 50, 'v')));
    for (int i = 0; i < 4; ++i) {  // heavier than a shard, each seen twice
      c->insert("large" + std::to_string(i), val(std::string(9000 + i, 'l')));
      c->insert("large" + std::to_string(i), val(std::string(9000 + i, 'l')));
    }
    ASSERT_LE(c->memory_usage(), 64u * 1024);
    c->resize_memory(to);
    EXPECT_LE(c->memory_usage(), to) << "resize to " << to;
    EXPECT_EQ(c->memory_capacity(), to);
    c->insert("after", val(std::string(3, 'a')));
    EXPECT_LE(c->memory_usage(), to) << "insert after resize to " << to;
  }
}

TEST(MemoryTier, FrequentlyHitEntriesSurviveAScan) {
  auto c = open_cache(8 * 1000);  // room for about 80 entries of 100
  const std::string body(100, 'h');
  for (int i = 0; i < 20; ++i) c->insert("hot" + std::to_string(i), val(body));
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 20; ++i) ASSERT_NE(lookup(*c, "hot" + std::to_string(i)), nullptr);
  for (int i = 0; i < 2000; ++i) c->insert("scan" + std::to_string(i), val(body));
  int kept = 0;
  for (int i = 0; i < 20; ++i) kept += lookup(*c, "hot" + std::to_string(i)) != nullptr;
  EXPECT_GE(kept, 18);  // a plain LRU or FIFO keeps none of them
}

// ---- get-or-fetch, driven on one io_context so every interleaving is fixed ----

struct FetchRig {
  asio::io_context ctx;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<SharedOutcome<int>> gate = std::make_shared<SharedOutcome<int>>();
  std::atomic<int> fetches{0};
  std::atomic<int> fetches_cancelled{0};
  std::vector<std::optional<Fetched>> results;
  std::vector<std::exception_ptr> errors;

  explicit FetchRig(std::uint64_t memory) : cache(open_cache(memory)) {}

  // Spawns n callers of get_or_fetch("k"); `fetch_result` decides how the fetch ends.
  void spawn(int n, std::function<Fetched(int)> fetch_result) {
    results.resize(n);
    errors.resize(n);
    for (int i = 0; i < n; ++i) asio::co_spawn(ctx, caller(i, fetch_result), asio::detached);
  }
  rt::Task<void> caller(int i, std::function<Fetched(int)> fetch_result) {
    // Named before the co_await: GCC 12 destroys a capturing lambda temporary there twice.
    auto fetch = [this, fetch_result]() -> rt::Task<Fetched> {
      int call = ++fetches;
      try {
        co_await gate->wait();
      } catch (const asio::system_error&) {
        ++fetches_cancelled;
        throw;
      }
      co_return fetch_result(call);
    };
    try {
      results[i] = co_await cache->get_or_fetch(std::string("k"), std::move(fetch));
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  void run() {
    ctx.restart();
    ctx.poll();
  }
};

TEST(GetOrFetch, ConcurrentCallersShareOneFetch) {
  FetchRig rig(1 << 20);
  rig.spawn(16, [](int) { return Fetched(val("fetched")); });
  rig.run();
  EXPECT_EQ(rig.fetches, 1);
  rig.gate->set(0);
  rig.run();
  for (auto& r : rig.results) {
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(*r->value(), "fetched");
  }
  EXPECT_EQ(*lookup(*rig.cache, "k"), "fetched");
}

TEST(GetOrFetch, FailureWakesEveryWaiterAndIsNotCached) {
  FetchRig rig(1 << 20);
  rig.spawn(5, [](int) { return Fetched::failure("boom"); });
  rig.run();
  rig.gate->set(0);
  rig.run();
  for (auto& r : rig.results) {
    ASSERT_TRUE(r.has_value()) << "a waiter was left hanging";
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(r->err, "boom");
  }
  EXPECT_EQ(lookup(*rig.cache, "k"), nullptr);
  // The next caller fetches again.
  rig.spawn(1, [](int) { return Fetched(val("second")); });
  rig.run();
  EXPECT_EQ(rig.fetches, 2);
}

TEST(GetOrFetch, ThrowingFetchRethrowsInEveryWaiter) {
  FetchRig rig(1 << 20);
  rig.spawn(4, [](int) -> Fetched { throw std::runtime_error("fetch threw"); });
  rig.run();
  rig.gate->set(0);
  rig.run();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rig.errors[i]) << "waiter " << i << " left hanging";
    EXPECT_THROW(std::rethrow_exception(rig.errors[i]), std::runtime_error);
  }
}

// A caller that is cancelled leaves at once, even the one whose call started the fetch; the
// fetch goes on and reaches the others.
TEST(GetOrFetch, ACancelledCallerLeavesAtOnceAndTheFetchGoesOnForTheOthers) {
  FetchRig rig(1 << 20);
  rig.results.resize(3);
  rig.errors.resize(3);
  auto fetched = [](int) { return Fetched(val("fetched")); };
  asio::cancellation_signal cancel;
  asio::co_spawn(rig.ctx, rig.caller(0, fetched), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  for (int i = 1; i < 3; ++i) asio::co_spawn(rig.ctx, rig.caller(i, fetched), asio::detached);
  rig.run();
  EXPECT_EQ(rig.fetches, 1);

  cancel.emit(asio::cancellation_type::terminal);  // the context is idle: emitting here is on it
  rig.run();
  ASSERT_TRUE(rig.errors[0]) << "the cancelled caller still waits for the fetch";
  try {
    std::rethrow_exception(rig.errors[0]);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(rig.results[1].has_value());

  rig.gate->set(0);
  rig.run();
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(rig.results[i] && rig.results[i]->has_value()) << i;
    EXPECT_EQ(*rig.results[i]->value(), "fetched");
  }
  EXPECT_EQ(rig.fetches, 1);
  EXPECT_EQ(*lookup(*rig.cache, "k"), "fetched");
}

// When every caller has been cancelled nobody waits for the fetch: it is cancelled, nothing is
// cached, and a caller arriving afterwards starts a fresh fetch rather than joining the dead one.
TEST(GetOrFetch, TheLastCancelledCallerCancelsTheFetch) {
  FetchRig rig(1 << 20);
  rig.results.resize(3);
  rig.errors.resize(3);
  auto fetched = [](int call) { return Fetched(val("fetch " + std::to_string(call))); };
  std::array<asio::cancellation_signal, 2> cancel;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(rig.ctx, rig.caller(i, fetched), asio::bind_cancellation_slot(cancel[i].slot(), asio::detached));
  rig.run();
  ASSERT_EQ(rig.fetches, 1);

  for (auto& c : cancel) {  // the context is idle: emitting here is on it
    c.emit(asio::cancellation_type::terminal);
    rig.run();
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.errors[i]) << i;
    try {
      std::rethrow_exception(rig.errors[i]);
    } catch (const asio::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << i;
    }
  }
  EXPECT_EQ(rig.fetches_cancelled, 1) << "the fetch ran on with nobody waiting for it";
  EXPECT_EQ(lookup(*rig.cache, "k"), nullptr);

  asio::co_spawn(rig.ctx, rig.caller(2, fetched), asio::detached);
  rig.run();
  EXPECT_EQ(rig.fetches, 2) << "the new caller joined the cancelled flight";
  rig.gate->set(0);
  rig.run();
  ASSERT_TRUE(rig.results[2] && rig.results[2]->has_value());
  EXPECT_EQ(*rig.results[2]->value(), "fetch 2");
  EXPECT_EQ(*lookup(*rig.cache, "k"), "fetch 2");
}

TEST(GetOrFetch, OneFetchPerKeyUnderThreads) {
  auto cache = open_cache(64 << 20);
  constexpr int kKeys = 200, kThreads = 8;
  std::vector<std::atomic<int>> counts(kKeys);
  std::vector<std::future<void>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(asio::co_spawn(
        rt::Runtime::global().executor(),
        [&, t]() -> rt::Task<void> {
          for (int j = 0; j < kKeys; ++j) {
            int k = (j + t * 7) % kKeys;
            auto r = co_await cache->get_or_fetch(std::to_string(k), [&, k]() -> rt::Task<Fetched> {
              counts[k]++;
              co_return Fetched(val("v" + std::to_string(k)));
            });
            if (!r.has_value() || *r.value() != "v" + std::to_string(k)) throw std::logic_error("bad value");
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(counts[k], 1) << "key " << k;
}

// ---- disk tier ----

DiskTierOptions disk_at(const fs::path& dir, std::uint64_t capacity = 8 << 20) {
  DiskTierOptions d;
  d.dir = dir;
  d.capacity = capacity;
  return d;
}

std::string body_of(int i) { return std::string(500 + i % 300, static_cast<char>('a' + i % 26)) + std::to_string(i); }

TEST(DiskTier, EvictedEntriesAreServedFromDiskAndSurviveReopen) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";
  {
    auto c = open_cache(4096, disk_at(dir));
    ASSERT_TRUE(c->has_disk());
    for (int i = 0; i < 200; ++i) c->insert("k" + std::to_string(i), val(body_of(i)));
    c->flush();
    EXPECT_GT(c->disk_entries(), 150u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(*lookup(*c, "k" + std::to_string(i)), body_of(i)) << i;
    c->close();
  }
  auto c = open_cache(4096, disk_at(dir));
  for (int i = 0; i < 200; ++i) {
    auto v = lookup(*c, "k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << "lost after reopen: " << i;
    EXPECT_EQ(*v, body_of(i));
  }
}

TEST(DiskTier, CreatesPrivateDirectoriesAndFiles) {
  TempDir tmp;
  const auto dir = tmp.path() / "x" / "y";
  auto c = open_cache(0, disk_at(dir));
  c->insert("k", val("v"));
  c->flush();
  for (auto p : {tmp.path() / "x", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 2);  // lock file and a region
}

TEST(DiskTier, SecondOpenerOfADirectoryRunsMemoryOnlyWithAWarning) {
  TempDir tmp;
  Events events;
  auto first = open_cache(1024, disk_at(tmp.path()));
  auto second = open_cache(1024, disk_at(tmp.path()), events.sink());
  ASSERT_TRUE(first->has_disk());
  EXPECT_FALSE(second->has_disk());
  EXPECT_TRUE(events.saw("in use by another cache"));
  second->insert("k", val("v"));
  EXPECT_EQ(*lookup(*second, "k"), "v");
  first->close();
  auto third = open_cache(1024, disk_at(tmp.path()));
  EXPECT_TRUE(third->has_disk());
}

fs::path only_region(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("region-", 0) == 0) return e.path();
  return {};
}

// Writes three entries straight to disk (memory capacity 0) and closes the cache.
void write_three(const fs::path& dir) {
  auto c = open_cache(0, disk_at(dir));
  c->insert("first", val(std::string(1000, '1')));
  c->insert("second", val(std::string(1000, '2')));
  c->insert("third", val(std::string(1000, '3')));
  c->close();
}

TEST(DiskTier, CorruptValueIsAMissAndStaysDropped) {
  TempDir tmp;
  write_three(tmp.path());
  const auto region = only_region(tmp.path());
  const auto size = fs::file_size(region);
  {
    // Flip a byte in the middle of the second entry's value.
    int fd = ::open(region.c_str(), O_RDWR);
    const off_t at = static_cast<off_t>(size / 2);
    char b;
    ASSERT_EQ(::pread(fd, &b, 1, at), 1);
    ASSERT_EQ(b, '2');
    b = 'X';
    ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
    ::close(fd);
  }
  Events events;
  {
    auto c = open_cache(0, disk_at(tmp.path()), events.sink());
    EXPECT_EQ(lookup(*c, "second"), nullptr);
    EXPECT_TRUE(events.saw("corrupt"));
    EXPECT_EQ(*lookup(*c, "first"), std::string(1000, '1'));
    EXPECT_EQ(*lookup(*c, "third"), std::string(1000, '3'));
  }
  auto c = open_cache(0, disk_at(tmp.path()));
  EXPECT_EQ(lookup(*c, "second"), nullptr);
  EXPECT_EQ(c->disk_entries(), 2u);
}

TEST(DiskTier, TruncatedTailDropsOnlyTheTornEntry) {
  TempDir tmp;
  write_three(tmp.path());
  const auto region = only_region(tmp.path());
  fs::resize_file(region, fs::file_size(region) - 10);
  auto c = open_cache(0, disk_at(tmp.path()));
  EXPECT_EQ(*lookup(*c, "first"), std::string(1000, '1'));
  EXPECT_EQ(*lookup(*c, "second"), std::string(1000, '2'));
  EXPECT_EQ(lookup(*c, "third"), nullptr);
  // New writes after the cut are readable after another reopen.
  c->insert("fourth", val("4"));
  c->close();
  auto again = open_cache(0, disk_at(tmp.path()));
  EXPECT_EQ(*lookup(*again, "fourth"), "4");
  EXPECT_EQ(*lookup(*again, "second"), std::string(1000, '2'));
}

TEST(DiskTier, RemovedAndReplacedEntriesStayThatWayAfterReopen) {
  TempDir tmp;
  {
    auto c = open_cache(0, disk_at(tmp.path()));
    c->insert("gone", val("x"));
    c->insert("changed", val("old"));
    c->flush();
    c->remove("gone");
    c->insert("changed", val("new"));
    c->close();
  }
  auto c = open_cache(0, disk_at(tmp.path()));
  EXPECT_EQ(lookup(*c, "gone"), nullptr);
  EXPECT_EQ(*lookup(*c, "changed"), "new");
}

TEST(DiskTier, StartEmptyIgnoresAnEarlierRun) {
  TempDir tmp;
  write_three(tmp.path());
  auto d = disk_at(tmp.path());
  d.start_empty = true;
  auto c = open_cache(0, d);
  EXPECT_EQ(lookup(*c, "first"), nullptr);
  EXPECT_EQ(c->disk_entries(), 0u);
}

TEST(DiskTier, LargeValuesAreReadAndVerifiedInChunks) {
  TempDir tmp;
  std::string big(1'300'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  {
    auto c = open_cache(0, disk_at(tmp.path(), 16 << 20));
    c->insert("big", val(big));
    c->close();
  }
  {
    auto c = open_cache(0, disk_at(tmp.path(), 16 << 20));
    auto v = lookup(*c, "big");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, big);
  }
  // A flipped byte in the last chunk is caught.
  const auto region = only_region(tmp.path());
  int fd = ::open(region.c_str(), O_RDWR);
  const off_t at = static_cast<off_t>(fs::file_size(region) - 5);
  char b = '!';
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  ::close(fd);
  auto c = open_cache(0, disk_at(tmp.path(), 16 << 20));
  EXPECT_EQ(lookup(*c, "big"), nullptr);
}

TEST(DiskTier, UsageStaysWithinCapacity) {
  TempDir tmp;
  auto d = disk_at(tmp.path(), 256 * 1024);
  d.region_size = 64 * 1024;
  auto c = open_cache(0, d);
  for (int i = 0; i < 1000; ++i) c->insert("k" + std::to_string(i), val(body_of(i)));
  c->flush();
  EXPECT_LE(c->disk_usage(), 256u * 1024);
  EXPECT_EQ(*lookup(*c, "k999"), body_of(999));  // the newest survive
  EXPECT_EQ(lookup(*c, "k0"), nullptr);          // the oldest region went first
}

TEST(DiskTier, CapacityZeroStoresNothing) {
  TempDir tmp;
  auto c = open_cache(0, disk_at(tmp.path(), 0));
  c->insert("k", val("v"));
  c->flush();
  EXPECT_EQ(lookup(*c, "k"), nullptr);
  EXPECT_EQ(c->disk_usage(), 0u);
}

// A directory of someone else's that a planted link points at: no cache may touch it.
struct Victim {
  fs::path dir;
  explicit Victim(fs::path at) : dir(std::move(at)) {
    fs::create_directories(dir);
    std::ofstream(dir / "region-0000000000000000.dat") << "the victim's own bytes";
  }
  bool untouched() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ifstream in(dir / "region-0000000000000000.dat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return names == std::vector<std::string>{"region-0000000000000000.dat"} && content == "the victim's own bytes";
  }
};

TEST(DiskTier, SymbolicLinksInTheCacheAreNeverFollowed) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& store, const Victim& victim);
    const char* warning;
  };
  const Case cases[] = {
      {"the store's directory", [](const fs::path& store, const Victim& v) { fs::create_directory_symlink(v.dir, store); },
       "directory was a symbolic link"},
      {"the lock file",
       [](const fs::path& store, const Victim& v) {
         fs::create_directory(store);
         fs::create_symlink(v.dir / "region-0000000000000000.dat", store / "lock");
       },
       "lock file was a symbolic link"},
      {"a region file",
       [](const fs::path& store, const Victim& v) {
         fs::create_directory(store);
         fs::create_symlink(v.dir / "region-0000000000000000.dat", store / "region-0000000000000000.dat");
       },
       "region was a symbolic link"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const Victim victim(tmp.path() / "victim");
    const fs::path store = tmp.path() / "cache" / "blobs";
    auto root = open_checked_root(tmp.path() / "cache");
    ASSERT_TRUE(root.has_value()) << root.error().text;
    c.plant(store, victim);
    Events events;
    auto d = disk_at(store);
    d.parent = std::make_shared<const DirHandle>(std::move(*root));
    {
      auto cache = open_cache(0, d, events.sink());
      ASSERT_NE(cache, nullptr) << c.what;
      ASSERT_TRUE(cache->has_disk()) << c.what;
      for (int i = 0; i < 20; ++i) cache->insert("k" + std::to_string(i), val(body_of(i)));
      cache->close();
    }
    EXPECT_TRUE(victim.untouched()) << c.what;
    EXPECT_TRUE(events.saw(c.warning)) << c.what;
    EXPECT_FALSE(fs::is_symlink(store)) << c.what;
    for (auto& e : fs::directory_iterator(store)) EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << c.what << e.path();
    auto again = open_cache(0, d);
    EXPECT_EQ(*lookup(*again, "k7"), body_of(7)) << c.what;  // the tier works in the rebuilt directory
  }
}

TEST(DiskTier, ADirectoryOfAnotherUserIsNotUsed) {
  TempDir tmp;
  const fs::path store = tmp.path() / "blobs";
  fs::create_directory(store);
  ASSERT_EQ(::chown(store.c_str(), 54321, 54321), 0);
  HybridCacheOptions o;
  o.name = "foreign";
  o.disk = disk_at(store);
  auto r = Cache::open(std::move(o), by_length);
  EXPECT_EQ(r.cache, nullptr);
  EXPECT_NE(r.error.find(store.string() + " is owned by uid 54321"), std::string::npos) << r.error;
}

// Plays a full disk for the store's writes while set.
std::atomic<bool> g_disk_full{false};
ssize_t full_disk_pwrite(int fd, const void* data, std::size_t len, off_t offset) {
  if (g_disk_full.load()) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, data, len, offset);
}

std::uint64_t bytes_in(const fs::path& dir) {
  std::uint64_t total = 0;
  for (auto& e : fs::directory_iterator(dir)) total += e.is_regular_file() ? e.file_size() : 0;
  return total;
}

TEST(DiskStore, AWriteMeetingAFullDiskShrinksTheStoreAndGivesRoomBack) {
  struct Case {
    const char* what;
    int entries;                 // of about 8 KiB, before the disk fills
    bool keeps_storing;          // shrunk to at least one region: it goes on within the new size
  };
  const Case cases[] = {
      {"holding many regions: halves", 100, true},
      {"holding under two regions: stores nothing more", 10, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Events events;
    DiskStoreOptions o;
    o.dir = tmp.path() / "store";
    o.capacity = 1 << 20;
    o.region_size = 64 << 10;
    o.name = "blobs";
    o.events = events.sink();
    o.pwrite = full_disk_pwrite;
    auto opened = DiskStore::open(o);
    ASSERT_NE(opened.store, nullptr) << opened.error;
    DiskStore& store = *opened.store;
    for (int i = 0; i < c.entries; ++i) ASSERT_TRUE(store.append("k" + std::to_string(i), std::string(8000, 'a' + i % 26)));
    const std::uint64_t held = store.usage();

    g_disk_full = true;
    EXPECT_FALSE(store.append("while full", std::string(8000, 'x'))) << c.what;
    g_disk_full = false;

    EXPECT_TRUE(events.saw("full disk")) << c.what;
    EXPECT_LE(store.capacity(), held / 2) << c.what;
    EXPECT_LE(store.usage(), store.capacity()) << c.what;
    EXPECT_LE(bytes_in(o.dir), held / 2) << c.what;  // the space went back to the volume
    EXPECT_FALSE(store.read("while full").has_value()) << c.what;
    const bool stored = store.append("after", std::string(8000, 'y'));
    EXPECT_EQ(stored, c.keeps_storing) << c.what;
    if (c.keeps_storing) {
      const auto newest = store.read("k" + std::to_string(c.entries - 1));
      ASSERT_TRUE(newest.has_value()) << c.what;
      EXPECT_EQ(newest->view(), std::string(8000, 'a' + (c.entries - 1) % 26));
      for (int i = 0; i < 200; ++i) store.append("more" + std::to_string(i), std::string(8000, 'z'));
      EXPECT_LE(store.usage(), store.capacity()) << c.what;  // never grows back past the new size
    }
  }
}

TEST(DiskTier, CloseWritesWhatMemoryHolds) {
  TempDir tmp;
  {
    auto c = open_cache(1 << 20, disk_at(tmp.path()));
    c->insert("k", val("kept"));
    EXPECT_EQ(c->disk_entries(), 0u);
  }  // dropping the last handle closes it
  auto c = open_cache(1 << 20, disk_at(tmp.path()));
  EXPECT_EQ(*lookup(*c, "k"), "kept");
}

TEST(DiskTier, UnusableDirectoryIsAnOpenError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  HybridCacheOptions o;
  o.name = "bad";
  o.disk = disk_at(tmp.path() / "file" / "sub");
  auto r = Cache::open(std::move(o), by_length);
  EXPECT_EQ(r.cache, nullptr);
  EXPECT_NE(r.error.find((tmp.path() / "file").string()), std::string::npos) << r.error;
}


TEST(DiskTier, ReopeningWithAnotherSizeKeepsWhatStillFits) {
  TempDir tmp;
  auto big = disk_at(tmp.path(), 512 * 1024);
  big.region_size = 128 * 1024;
  {
    auto c = open_cache(0, big);
    for (int i = 0; i < 400; ++i) c->insert("k" + std::to_string(i), val(body_of(i)));
    c->close();
  }
  // Larger regions now: everything written before is still found.
  auto larger_regions = disk_at(tmp.path(), 512 * 1024);
  larger_regions.region_size = 256 * 1024;
  {
    auto c = open_cache(0, larger_regions);
    EXPECT_EQ(*lookup(*c, "k399"), body_of(399));
    EXPECT_GT(c->disk_entries(), 300u);
  }
  // Half the capacity: the oldest regions go, the newest entries stay, usage fits.
  auto smaller = disk_at(tmp.path(), 256 * 1024);
  smaller.region_size = 64 * 1024;
  auto c = open_cache(0, smaller);
  EXPECT_LE(c->disk_usage(), 256u * 1024);
  EXPECT_EQ(*lookup(*c, "k399"), body_of(399));
  EXPECT_EQ(lookup(*c, "k0"), nullptr);
}

}  // namespace
}  // namespace kivo::platform


namespace kivo::platform {
namespace {

TEST(CacheEvents, WithoutASinkOfTheirOwnEventsReachTheTracingFacade) {
  auto capture = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(capture);
  TempDir tmp;
  auto first = open_cache(1024, disk_at(tmp.path()));
  auto second = open_cache(1024, disk_at(tmp.path()));  // no sink given: the facade's
  auto seen = capture->events_matching("in use by another cache");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, tracing::Level::Warn);
  EXPECT_EQ(seen[0].target, "kivo_platform::hybrid_cache");
}


// Evicted entries wait in a bounded queue for the disk writer, and are served from it meanwhile.
TEST(DiskTier, EvictionsWaitingForTheWriterAreServedAndBounded) {
  TempDir tmp;
  asio::io_context writer;  // not run until we say so
  HybridCacheOptions o;
  o.name = "queued";
  o.memory_capacity = 0;
  o.disk = disk_at(tmp.path());
  o.io_executor = writer.get_executor();
  o.max_pending_bytes = 10'000;
  auto c = Cache::open(std::move(o), by_length).cache;
  for (int i = 0; i < 30; ++i) c->insert("k" + std::to_string(i), val(std::string(1000, 'q')));
  EXPECT_EQ(c->disk_entries(), 0u);
  EXPECT_EQ(c->lookup_memory("k29")->size(), 1000u);  // waiting, still served
  EXPECT_EQ(c->lookup_memory("k0"), nullptr);         // shed: the queue keeps its bound
  writer.run();
  EXPECT_EQ(c->disk_entries(), 10u);
  EXPECT_EQ(c->lookup_memory("k29"), nullptr);  // now on disk only
}

// Without a bound of its own, the queue towards the disk holds at most a quarter of the memory
// capacity (at least 4 MiB), following resizes: evictions that outrun the disk writer must not
// hold memory far beyond the cache's budget.
TEST(DiskTier, TheQueueTowardsTheDiskIsBoundedByTheMemoryCapacity) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kValue = 256 << 10;
  struct Case {
    std::uint64_t capacity;
    std::uint64_t resized;  // 0: not resized
    std::uint64_t bound;    // after the resize, if any
  };
  const Case cases[] = {
      {24 * kMiB, 0, 6 * kMiB},
      {4 * kMiB, 0, Cache::kMinPendingBytes},
      {0, 0, Cache::kMinPendingBytes},
      {24 * kMiB, 40 * kMiB, 10 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", resized " << c.resized);
    TempDir tmp;
    asio::io_context writer;  // never run: nothing leaves the queue but by shedding
    HybridCacheOptions o;
    o.name = "bounded";
    o.memory_capacity = c.capacity;
    o.disk = disk_at(tmp.path(), kMiB);  // small: the close at the end has little to write
    o.io_executor = writer.get_executor();
    auto cache = Cache::open(std::move(o), by_length).cache;
    if (c.resized != 0) cache->resize_memory(c.resized);
    const std::uint64_t memory = c.resized != 0 ? c.resized : c.capacity;
    std::uint64_t largest = 0;
    for (std::uint64_t i = 0; i * kValue < memory + 2 * c.bound; ++i) {
      cache->insert("k" + std::to_string(i), val(std::string(kValue, 'v')));
      largest = std::max(largest, cache->pending_disk_weight());
    }
    EXPECT_LE(largest, c.bound);
    EXPECT_GT(largest, c.bound - kValue);  // the bound is used, not a smaller one
  }
}

// Under load the queue towards the disk sheds writes, never removals: a removed or replaced
// key must not come back with its old value from disk.
TEST(DiskTier, SheddingUnderLoadKeepsQueuedRemovals) {
  TempDir tmp;
  {
    auto c = open_cache(0, disk_at(tmp.path()));
    c->insert("changed", val("old"));
    c->insert("gone", val("x"));
    c->close();
  }
  asio::io_context writer;  // not run until we say so
  HybridCacheOptions o;
  o.name = "shedding";
  o.memory_capacity = 0;
  o.disk = disk_at(tmp.path());
  o.io_executor = writer.get_executor();
  o.max_pending_bytes = 10'000;
  auto c = Cache::open(std::move(o), by_length).cache;
  c->insert("changed", val("new"));
  c->remove("gone");
  for (int i = 0; i < 30; ++i) c->insert("k" + std::to_string(i), val(std::string(1000, 'q')));  // sheds
  writer.run();
  c->close();
  c.reset();

  auto again = open_cache(0, disk_at(tmp.path()));
  EXPECT_EQ(lookup(*again, "gone"), nullptr);
  auto changed = lookup(*again, "changed");
  EXPECT_TRUE(!changed || *changed == "new") << "served the replaced value " << *changed;
}

// A disk hit is promoted to memory only if nobody wrote the key while the disk was read.
TEST(DiskTier, AnInsertLandingDuringADiskReadIsNotOverwrittenByThePromotion) {
  TempDir tmp;
  {
    auto c = open_cache(0, disk_at(tmp.path()));
    c->insert("k", val("old"));
    c->close();
  }
  asio::io_context io;      // the disk side, run when we say so
  asio::io_context caller;  // where the lookup runs
  HybridCacheOptions o;
  o.name = "promotion";
  o.memory_capacity = 1 << 20;
  o.disk = disk_at(tmp.path());
  o.io_executor = io.get_executor();
  auto c = Cache::open(std::move(o), by_length).cache;

  ValuePtr read;
  asio::co_spawn(caller, [&]() -> rt::Task<void> { read = co_await c->lookup("k"); }, asio::detached);
  caller.poll();  // the lookup now waits for its disk read
  c->insert("k", val("new"));
  io.run();  // the read (of "old"), then the queued removal
  caller.restart();
  caller.run();
  ASSERT_NE(read, nullptr);
  ASSERT_NE(c->lookup_memory("k"), nullptr);
  EXPECT_EQ(*c->lookup_memory("k"), "new");
}

// Whether reads of files in `dir` can ask the page cache alone (preadv2 with RWF_NOWAIT).
bool nowait_reads_work(const fs::path& dir) {
  const auto probe = dir / "probe";
  std::ofstream(probe) << "x";
  int fd = ::open(probe.c_str(), O_RDONLY);
  char b;
  iovec iov{&b, 1};
  const bool works = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT) == 1;
  ::close(fd);
  fs::remove(probe);
  return works;
}

// A disk hit of a small value the page cache holds is answered on the caller's thread; a
// larger one goes to the I/O executor. Both are verified and promoted the same way.
TEST(DiskTier, CachedSmallValuesAreReadInPlaceLargerOnesOnTheIoExecutor) {
  TempDir tmp;
  if (!nowait_reads_work(tmp.path())) GTEST_SKIP() << "this file system cannot read without waiting";
  const std::string large(Cache::kInPlaceReadLimit + 1, 'L');
  {
    auto c = open_cache(0, disk_at(tmp.path(), 16 << 20));
    c->insert("small", val("small value"));
    c->insert("large", val(large));
    c->close();
  }
  asio::io_context io;  // the I/O executor: run only when we say so
  HybridCacheOptions o;
  o.name = "in-place";
  o.memory_capacity = 1 << 20;
  o.disk = disk_at(tmp.path(), 16 << 20);
  o.io_executor = io.get_executor();
  auto c = Cache::open(std::move(o), by_length).cache;

  asio::io_context caller;
  ValuePtr small, big;
  asio::co_spawn(caller, [&]() -> rt::Task<void> { small = co_await c->lookup("small"); }, asio::detached);
  asio::co_spawn(caller, [&]() -> rt::Task<void> { big = co_await c->lookup("large"); }, asio::detached);
  caller.run_for(std::chrono::milliseconds(200));
  ASSERT_NE(small, nullptr) << "a page-cached small value waited for the I/O executor";
  EXPECT_EQ(*small, "small value");
  EXPECT_NE(c->lookup_memory("small"), nullptr);  // promoted
  EXPECT_EQ(big, nullptr);                        // still waiting for its read
  io.run();
  caller.restart();
  caller.run();
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size(), large.size());
}

// A disk hit that the memory tier cannot keep is already on disk: it is not queued to be
// written again (nor served from that queue afterwards).
TEST(DiskTier, ADiskHitMemoryCannotKeepIsNotQueuedAgain) {
  TempDir tmp;
  if (!nowait_reads_work(tmp.path())) GTEST_SKIP() << "this file system cannot read without waiting";
  write_three(tmp.path());
  asio::io_context io;  // never run: a queued write would stay queued
  HybridCacheOptions o;
  o.name = "no-requeue";
  o.memory_capacity = 0;
  o.disk = disk_at(tmp.path());
  o.io_executor = io.get_executor();
  auto c = Cache::open(std::move(o), by_length).cache;
  ValuePtr read = lookup(*c, "first");  // read in place: the value is page-cached
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, std::string(1000, '1'));
  EXPECT_EQ(c->lookup_memory("first"), nullptr);
}

// A value heavier than the queue's limit (a blob too large for memory) still reaches the disk.
TEST(DiskTier, AValueHeavierThanTheWriteQueueLimitStillReachesTheDisk) {
  TempDir tmp;
  asio::io_context writer;
  HybridCacheOptions o;
  o.name = "heavy";
  o.memory_capacity = 0;
  o.disk = disk_at(tmp.path());
  o.io_executor = writer.get_executor();
  o.max_pending_bytes = 10'000;
  auto c = Cache::open(std::move(o), by_length).cache;
  c->insert("older", val(std::string(1000, 'o')));
  c->insert("heavy", val(std::string(50'000, 'h')));
  EXPECT_EQ(c->lookup_memory("older"), nullptr);  // shed for the newer one
  writer.run();
  EXPECT_EQ(c->disk_entries(), 1u);
  c->close();
  auto again = open_cache(0, disk_at(tmp.path()));
  auto v = lookup(*again, "heavy");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size(), 50'000u);
}

std::uint64_t region_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("region-")) total += e.file_size();
  }
  return total;
}

// The thread that drops the last handle does no disk I/O: the close runs on the I/O executor.
// An open of the same directory before that close has run settles it first, so the new cache
// gets its disk tier and what the old one held.
TEST(DiskTier, TheLastHandleClosesInTheBackgroundAndAReopenSettlesIt) {
  TempDir tmp;
  asio::io_context io;  // stands for the I/O pool; never run here
  std::uint64_t before = 0;
  {
    HybridCacheOptions o;
    o.name = "background";
    o.memory_capacity = 1 << 20;
    o.disk = disk_at(tmp.path());
    o.io_executor = io.get_executor();
    auto c = Cache::open(std::move(o), by_length).cache;
    c->insert("k", val("kept"));
    before = region_bytes(tmp.path());
  }
  EXPECT_EQ(region_bytes(tmp.path()), before) << "the dropping thread wrote the memory tier";

  auto again = open_cache(1 << 20, disk_at(tmp.path()));
  ASSERT_TRUE(again->has_disk());
  ASSERT_NE(lookup(*again, "k"), nullptr);
  EXPECT_EQ(*lookup(*again, "k"), "kept");
}

// With the real I/O pool, a reopen racing the background close still finds the directory.
TEST(DiskTier, ReopeningRightAfterTheLastHandleWentKeepsTheDiskTier) {
  TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    {
      auto c = open_cache(1 << 20, disk_at(tmp.path()));
      ASSERT_TRUE(c->has_disk()) << round;
      c->insert("round", val(std::to_string(round)));
    }
    auto c = open_cache(1 << 20, disk_at(tmp.path()));
    ASSERT_TRUE(c->has_disk()) << round;
    ASSERT_NE(lookup(*c, "round"), nullptr) << round;
    EXPECT_EQ(*lookup(*c, "round"), std::to_string(round));
  }
}

}  // namespace
}  // namespace kivo::platform
