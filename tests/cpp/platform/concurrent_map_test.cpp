// Sharded concurrent map: plain operations, snapshots, and awaited per-entry exclusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/concurrent_map.hpp"
#include "platform/rt/time.hpp"
#include "rt_test_util.hpp"

namespace kp = kivo::platform;
namespace rt = kivo::platform::rt;
using rt::testing::eventually;
using rt::testing::run_on_ex;
using rt::testing::yield_now;
using namespace std::chrono_literals;

TEST(ConcurrentMap, PlainOperations) {
  kp::ConcurrentMap<std::string, int> m(4);
  EXPECT_FALSE(m.insert("a", 1));
  EXPECT_EQ(m.insert("a", 2), 1);
  EXPECT_EQ(m.insert_if_absent("a", 9), 2);
  EXPECT_EQ(m.insert_if_absent("b", 3), 3);
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_FALSE(m.get("zz"));
  EXPECT_TRUE(m.contains("b"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.remove("b"), 3);
  EXPECT_FALSE(m.remove("b"));
  for (int i = 0; i < 100; ++i) m.insert(std::to_string(i), i);
  EXPECT_EQ(m.remove_if([](const std::string&, int v) { return v % 2 == 0; }), 51u);  // "a" = 2 too
  auto snap = m.snapshot();
  EXPECT_EQ(snap.size(), 50u);
  EXPECT_TRUE(std::all_of(snap.begin(), snap.end(), [](auto& kv) { return kv.second % 2 == 1; }));
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ConcurrentMap, ForEachRunsWithoutAShardLockHeld) {
  kp::ConcurrentMap<int, int> m(1);  // one shard: any lock held would deadlock the callback
  for (int i = 0; i < 10; ++i) m.insert(i, i);
  int sum = 0;
  m.for_each([&](int k, int v) {
    m.insert(k + 100, v);  // re-entering the map from user code is fine
    sum += v;
  });
  EXPECT_EQ(sum, 45);
  EXPECT_EQ(m.size(), 20u);
}

TEST(ConcurrentMap, EntryLocksSerialiseOneKeyOnly) {
  kp::ConcurrentMap<std::string, int> m;
  rt::Runtime runtime(4, 1);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i)
    done.push_back(asio::co_spawn(runtime.worker(i), [&]() -> rt::Task<void> {
      auto e = co_await m.lock_entry("counter");
      int now = inside.fetch_add(1) + 1;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
      int v = e.get().value_or(0);
      co_await yield_now();  // read-modify-write across a suspension
      e.set(v + 1);
      inside.fetch_sub(1);
    }, asio::use_future));
  for (auto& f : done) ASSERT_EQ(f.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(m.get("counter"), 200);
  EXPECT_EQ(max_inside.load(), 1);

  // Another key is not held back by a held one.
  auto held = *m.try_lock_entry("a");
  EXPECT_FALSE(m.try_lock_entry("a"));
  EXPECT_TRUE(m.try_lock_entry("b"));
}

TEST(ConcurrentMap, CancelledEntryWaitTakesNothing) {
  kp::ConcurrentMap<int, std::string> m;
  rt::Runtime runtime(1, 1);
  auto held = *m.try_lock_entry(1);
  bool got = run_on_ex(runtime.worker(0), [&]() -> rt::Task<bool> {
    auto r = co_await rt::with_timeout(1ms, m.lock_entry(1));
    co_return r.has_value();
  }());
  EXPECT_FALSE(got);
  held.set("v");
  { auto released = std::move(held); }
  auto again = m.try_lock_entry(1);  // free again: the cancelled waiter left no trace
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), "v");
  EXPECT_EQ(again->remove(), "v");
  EXPECT_FALSE(m.contains(1));
}

TEST(ConcurrentSet, InsertRemoveSnapshot) {
  kp::ConcurrentSet<int> s;
  EXPECT_TRUE(s.insert(1));
  EXPECT_FALSE(s.insert(1));
  EXPECT_TRUE(s.insert(2));
  EXPECT_TRUE(s.contains(2));
  EXPECT_TRUE(s.remove(1));
  EXPECT_FALSE(s.remove(1));
  EXPECT_EQ(s.snapshot(), std::vector<int>{2});
}
