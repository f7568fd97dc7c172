// Sharded concurrent map: plain operations, snapshots, atomic entry steps, values leaving it only
// after its lock is released, and awaited per-entry exclusion; the seeded hasher it is used with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrent_map.hpp"
#include "platform/seeded_hash.hpp"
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
  // insert returns the value it replaced, so a first insert yields an empty optional and the
  // second yields the old 1.
  EXPECT_FALSE(m.insert("a", 1));
  EXPECT_EQ(m.insert("a", 2), 1);
  // get_or_insert keeps the existing 2 and ignores the offered 9; for the absent "b" it stores and
  // returns 3.
  EXPECT_EQ(m.get_or_insert("a", 9), 2);
  EXPECT_EQ(m.get_or_insert("b", 3), 3);
  // insert_if_absent reports false for a present key and leaves the stored 3 untouched.
  EXPECT_FALSE(m.insert_if_absent("b", 4));
  EXPECT_TRUE(m.insert_if_absent("c", 5));
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_EQ(m.get("b"), 3);
  EXPECT_FALSE(m.get("zz"));
  EXPECT_TRUE(m.contains("c"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.remove("b"), 3);
  EXPECT_FALSE(m.remove("b"));
  // After "b" was removed, "a" and "c" remain, so these 100 new keys bring the total to 102.
  for (int i = 0; i < 100; ++i) m.insert(std::to_string(i), i);
  auto snap = m.snapshot();
  EXPECT_EQ(snap.size(), 102u);
  EXPECT_EQ(std::count_if(snap.begin(), snap.end(), [](auto& kv) { return kv.first == "a" && kv.second == 2; }), 1);
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ConcurrentMap, EntryStepsReadAndChangeInPlace) {
  kp::ConcurrentMap<int, std::string> map(4);
  // with returns false for an absent key and does not run the callback.
  EXPECT_FALSE(map.with(1, [](std::string& s) { s += "!"; }));
  EXPECT_TRUE(map.insert_if_absent(1, "a"));
  EXPECT_TRUE(map.with(1, [](std::string& s) { s += "!"; }));
  // When the callback returns a value, with wraps it in an optional: "a!" has size 2.
  EXPECT_EQ(map.with(1, [](const std::string& s) { return s.size(); }), std::optional<std::size_t>(2));
  // The key is present, so "c" is refused and the callback reads the stored "a!"; the pair's
  // second member says nothing was inserted.
  auto [seen, inserted] = map.insert_or_read(1, "c", [](const std::string& s) { return s; });
  EXPECT_EQ(seen, "a!");
  EXPECT_FALSE(inserted);
  auto [length, added] = map.insert_or_update(2, "b", [](std::string& s) { return (s += "?").size(); });
  EXPECT_EQ(length, 2u);
  EXPECT_TRUE(added);
  // The replaced "a!" comes back from insert, and "z" is now stored under key 1.
  EXPECT_EQ(map.insert(1, "z"), std::optional<std::string>("a!"));
  EXPECT_FALSE(map.remove_if(1, [](std::string& s) { return s == "nope"; }));
  EXPECT_EQ(map.remove_if(1, [](std::string& s) { return s == "z"; }), std::optional<std::string>("z"));
  std::vector<std::string> all;
  // Only key 2 is left, so the callback sees one value.
  map.for_each_locked([&](int, const std::string& s) { all.push_back(s); });
  EXPECT_EQ(all, std::vector<std::string>{"b?"});
}

TEST(ConcurrentMap, GetOrInsertMakesOneValuePerKeyUnderContention) {
  kp::ConcurrentMap<std::string, int, kp::SeededHash> map;
  std::atomic<int> made{0};
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together, so the first get_or_insert_with calls really
  // race.
  std::barrier start(kThreads);
  std::vector<int> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The factory counts its own calls in made; one call in total, with every thread seeing 1,
      // shows the losers got the winner's value.
      got[t] = map.get_or_insert_with("key", [&] { return ++made; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(std::set<int>(got.begin(), got.end()), std::set<int>{1});
}

// A value whose destructor uses the map: destroyed under one of the map's locks, it would
// deadlock.
struct ReentrantValue {
  // When set, the destructor calls size() on this map, which takes its lock.
  kp::ConcurrentMap<int, ReentrantValue>* map = nullptr;
  ~ReentrantValue() {
    if (map) (void)map->size();
  }
  ReentrantValue() = default;
  explicit ReentrantValue(kp::ConcurrentMap<int, ReentrantValue>* m) : map(m) {}
  // Moving clears the source's pointer, so only the object last moved into calls back into the
  // map.
  ReentrantValue(ReentrantValue&& o) noexcept : map(std::exchange(o.map, nullptr)) {}
  ReentrantValue& operator=(ReentrantValue&& o) noexcept {
    map = std::exchange(o.map, nullptr);
    return *this;
  }
};

TEST(ConcurrentMap, ValuesLeavingTheMapAreDestroyedOutsideItsLocks) {
  // With one shard every key shares a single lock, so a value destroyed under it would deadlock
  // here.
  kp::ConcurrentMap<int, ReentrantValue> map(1);
  map.insert(1, ReentrantValue(&map));
  map.insert(1, ReentrantValue(&map));  // replaced value
  // Key 1 is present, so this value is refused and is destroyed after the call returns.
  map.insert_if_absent(1, ReentrantValue(&map));  // refused value
  // The key is present, so the offered value is dropped; the read callback only returns 0.
  map.insert_or_read(1, ReentrantValue(&map), [](const ReentrantValue&) { return 0; });
  map.insert_or_update(1, ReentrantValue(&map), [](ReentrantValue&) { return 0; });
  map.remove(1);
  map.insert(2, ReentrantValue(&map));
  // clear destroys the value under key 2, which still points at the map.
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ConcurrentMap, ForEachRunsWithoutAShardLockHeld) {
  kp::ConcurrentMap<int, int> m(1);  // one shard: any lock held would deadlock the callback
  for (int i = 0; i < 10; ++i) m.insert(i, i);
  int sum = 0;
  // The callback inserts keys 100 to 109 but is not called for them: the sum stays 0+…+9 = 45
  // while the size reaches 20.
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
  // The 200 coroutines are spread over the workers by index, so holders of the entry run on
  // different threads.
  for (int i = 0; i < 200; ++i)
    done.push_back(asio::co_spawn(runtime.worker(i), [&]() -> rt::Task<void> {
      // lock_entry suspends until this coroutine holds key "counter" alone; e is the guard that
      // reads and writes it.
      auto e = co_await m.lock_entry("counter");
      // inside counts current holders; the loop raises max_inside to now, and
      // compare_exchange_weak reloads seen on each failure.
      int now = inside.fetch_add(1) + 1;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
      // The first holder finds no entry, so get gives an empty optional and the count starts from
      // 0.
      int v = e.get().value_or(0);
      co_await yield_now();  // read-modify-write across a suspension
      e.set(v + 1);
      inside.fetch_sub(1);
    }, asio::use_future));
  // Each wait is bounded by kHangLimit, so a deadlock fails the test instead of hanging it.
  for (auto& f : done) ASSERT_EQ(f.wait_for(rt::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(m.get("counter"), 200);
  // A maximum of one holder, together with exactly 200 from 200 increments, shows the lock held
  // across the suspension.
  EXPECT_EQ(max_inside.load(), 1);

  // Another key is not held back by a held one.
  auto held = *m.try_lock_entry("a");
  // While held lives, a second try on "a" gets nothing, but the guard for "b" is granted and
  // released at the end of its statement.
  EXPECT_FALSE(m.try_lock_entry("a"));
  EXPECT_TRUE(m.try_lock_entry("b"));
}

TEST(ConcurrentMap, CancelledEntryWaitTakesNothing) {
  kp::ConcurrentMap<int, std::string> m;
  rt::Runtime runtime(1, 1);
  // Key 1 is held by this thread, so the coroutine's lock_entry has to wait.
  auto held = *m.try_lock_entry(1);
  bool got = run_on_ex(runtime.worker(0), [&]() -> rt::Task<bool> {
    // The 1 ms timeout cancels the wait and r comes back empty.
    auto r = co_await rt::with_timeout(1ms, m.lock_entry(1));
    co_return r.has_value();
  }());
  EXPECT_FALSE(got);
  // A value can be set through the guard even though key 1 has no entry yet.
  held.set("v");
  { auto released = std::move(held); }
  // Moving the guard into a scope that ends releases the lock, so this try succeeds and finds "v".
  auto again = m.try_lock_entry(1);  // free again: the cancelled waiter left no trace
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), "v");
  // remove through the guard hands back the value and deletes the entry.
  EXPECT_EQ(again->remove(), "v");
  EXPECT_FALSE(m.contains(1));
}

TEST(ConcurrentSet, InsertRemoveSnapshot) {
  kp::ConcurrentSet<int> s;
  // insert returns true only for a new element, and remove only for a present one.
  EXPECT_TRUE(s.insert(1));
  EXPECT_FALSE(s.insert(1));
  EXPECT_TRUE(s.insert(2));
  EXPECT_TRUE(s.contains(2));
  EXPECT_TRUE(s.remove(1));
  EXPECT_FALSE(s.remove(1));
  EXPECT_EQ(s.snapshot(), std::vector<int>{2});
}

TEST(SeededHash, EachHasherHasItsOwnKey) {
  kp::SeededHash a, b;
  // A copy keeps its source's key, so both hash "name" alike, while a separately made b differs.
  const kp::SeededHash a_copy = a;
  EXPECT_EQ(a.hash("name"), a_copy.hash("name"));
  EXPECT_NE(a.hash("name"), b.hash("name"));
  // The second argument of hash_with changes the result for the same input.
  EXPECT_NE(a.hash_with("name", 1), a.hash_with("name", 2));
  EXPECT_NE(a.hash("ab"), a.hash("ba"));
  // Hashers built from the same two explicit seeds agree, which gives repeatable hashes.
  EXPECT_EQ(kp::SeededHash(1, 2).hash("x"), kp::SeededHash(1, 2).hash("x"));
}
