// KvCache: expiry at exactly the time to live, replacement, producers that fail, and the
// data layer's use (one fetch per organisation per 300 seconds), on a hand-driven clock.
#include "core/kivo_data/kv_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace {

namespace rt = kivo::platform::rt;
using namespace std::chrono_literals;
using kivo::platform::Expected;
using kivo::platform::Unexpected;

using Instant = std::chrono::steady_clock::time_point;
using Cache = kivo::core::KvCache<std::string, std::vector<std::string>>;
using ListPtr = Cache::ValuePtr;

// A clock that moves only when told to.
struct HandClock {
  // The cache and the test share this clock, so advance() moves the time the cache reads.
  std::shared_ptr<kivo::platform::ManualClock> clock = std::make_shared<kivo::platform::ManualClock>();
  std::shared_ptr<kivo::platform::Clock> source() { return clock; }
  void advance(std::chrono::nanoseconds d) { clock->advance(d); }
};

// Reads one instant first, then an earlier one: a steady clock seen from two threads can do this.
class SteppingBackClock final : public kivo::platform::Clock {
 public:
  // The first read is 100 seconds and every later one 50 seconds, so an entry inserted by the
  // first read looks 50 seconds older than now.
  Instant now_steady() const override { return Instant((calls_++ == 0) ? 100s : 50s); }
  std::chrono::system_clock::time_point now_wall() const override { return {}; }

 private:
  // Mutable so the const now_steady can count, and atomic for calls from several threads.
  mutable std::atomic<int> calls_{0};
};

// Values are shared pointers to const lists, so tests can compare them by identity.
ListPtr list(std::vector<std::string> names) { return std::make_shared<const std::vector<std::string>>(std::move(names)); }

TEST(KvCache, AnEntryExpiresExactlyAtItsTimeToLive) {
  HandClock clock;
  Cache cache(300s, clock.source());
  auto value = list({"docs"});
  cache.insert("acme", value);

  // At 1 nanosecond under the time to live the entry still hits; at exactly 300 seconds it misses,
  // so expiry is age greater than or equal to the time to live.
  clock.advance(300s - 1ns);
  EXPECT_EQ(cache.get(std::string("acme")), value);  // the same shared value, not a copy

  clock.advance(1ns);
  EXPECT_EQ(cache.get(std::string("acme")), nullptr);
  EXPECT_EQ(cache.size(), 0u);  // the expired entry was removed by the get
  EXPECT_EQ(cache.get(std::string("acme")), nullptr);
}

TEST(KvCache, InsertingAnExistingKeyReplacesTheValueAndRestartsItsAge) {
  HandClock clock;
  Cache cache(10s, clock.source());
  cache.insert("acme", list({"old"}));
  // Replaced at 8 seconds and read at 16, the new value is 8 seconds old under a 10 second time to
  // live, so it hits.
  clock.advance(8s);
  auto fresh = list({"new"});
  cache.insert("acme", fresh);
  clock.advance(8s);
  EXPECT_EQ(cache.get(std::string("acme")), fresh);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(KvCache, ExpiredEntriesNobodyAsksForStayUntilReplaced) {
  HandClock clock;
  Cache cache(1s, clock.source());
  cache.insert("a", list({}));
  cache.insert("b", list({}));
  clock.advance(5s);
  // Expired entries still count in size until a get for that key removes them.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(std::string("a")), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

// An age of 0 already reaches a time to live of 0, so nothing ever hits.
TEST(KvCache, AZeroTimeToLiveNeverHits) {
  HandClock clock;
  Cache cache(0s, clock.source());
  cache.insert("acme", list({"x"}));
  EXPECT_EQ(cache.get(std::string("acme")), nullptr);
}

// A read earlier than the insertion gives a negative age, which must count as 0 rather than an
// expiry.
TEST(KvCache, AClockBehindTheInsertionCountsAsAgeZero) {
  Cache cache(1s, std::make_shared<SteppingBackClock>());
  cache.insert("acme", list({"x"}));
  EXPECT_NE(cache.get(std::string("acme")), nullptr);
}

struct FetchError {
  std::string what;
};
using FetchResult = Expected<ListPtr, FetchError>;

// The producer counts its runs, and block_on runs each fetch to completion; a failed result is
// returned but not stored.
TEST(KvCache, GetOrFetchRunsTheProducerOnlyOnAMissAndCachesOnlySuccesses) {
  HandClock clock;
  Cache cache(300s, clock.source());
  int fetches = 0;
  bool fail = true;
  auto producer = [&]() -> rt::Task<FetchResult> {
    ++fetches;
    if (fail) co_return Unexpected(FetchError{"service down"});
    co_return list({"docs", "site"});
  };

  auto first = rt::block_on(cache.get_or_fetch("acme", producer));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().what, "service down");
  EXPECT_EQ(cache.size(), 0u);

  fail = false;
  auto second = rt::block_on(cache.get_or_fetch("acme", producer));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, (std::vector<std::string>{"docs", "site"}));
  EXPECT_EQ(fetches, 2);

  // Within 300 seconds the organisation is fetched once; at 300 seconds it is fetched again.
  clock.advance(299s);
  auto third = rt::block_on(cache.get_or_fetch("acme", producer));
  // Comparing the pointers shows the cached value itself is returned.
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(fetches, 2);
  auto other = rt::block_on(cache.get_or_fetch("other-org", producer));
  EXPECT_TRUE(other);
  EXPECT_EQ(fetches, 3);
  clock.advance(1s);
  auto refetched = rt::block_on(cache.get_or_fetch("acme", producer));
  ASSERT_TRUE(refetched.has_value());
  // At 300 seconds acme is fetched again, and the new list is a different allocation from the old
  // one.
  EXPECT_NE(*refetched, *second);
  EXPECT_EQ(fetches, 4);
}

TEST(KvCache, AFailedRefetchAfterExpiryLeavesTheKeyEmpty) {
  HandClock clock;
  Cache cache(1s, clock.source());
  cache.insert("acme", list({"x"}));
  clock.advance(1s);
  auto failed = rt::block_on(cache.get_or_fetch("acme", []() -> rt::Task<FetchResult> {
    co_return Unexpected(FetchError{"boom"});
  }));
  // The expired entry is removed and the failure is not stored, so the key stays empty.
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(KvCache, ConcurrentReadersAndWritersOfManyKeysAgree) {
  // The real clock with a one hour time to live, so nothing expires during the test.
  Cache cache(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "org" + std::to_string(i % 50);
        if ((i + t) % 3 == 0) {
          // Every value holds its own key, so any value a reader sees must start with the key it
          // asked for.
          cache.insert(key, list({key}));
        } else if (auto v = cache.get(key)) {
          EXPECT_EQ(v->front(), key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // For thread 0, i runs through the multiples of 3, and since 3 and 50 share no factor these
  // cover every i % 50, so all 50 keys are inserted.
  EXPECT_EQ(cache.size(), 50u);
}

}  // namespace
