// The sharded map's atomic entry steps, and values leaving it only after its lock is released.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "platform/seeded_hash.hpp"
#include "platform/sharded_map.hpp"

namespace kivo::platform {
namespace {

// Traced on one key: "a" is stored, the append makes it "a!" (size 2), then `insert` swaps in "z"
// and hands back "a!". A `with` on an absent key returns false.
TEST(ShardedMap, EntryStepsReadAndChangeInPlace) {
  ShardedMap<int, std::string> map(4);
  EXPECT_FALSE(map.with(1, [](std::string& s) { s += "!"; }));
  EXPECT_TRUE(map.insert_if_absent(1, "a"));
  EXPECT_FALSE(map.insert_if_absent(1, "b"));
  EXPECT_TRUE(map.with(1, [](std::string& s) { s += "!"; }));
  EXPECT_EQ(map.with(1, [](const std::string& s) { return s.size(); }), std::optional<std::size_t>(2));
  // The key already exists, so "c" is not stored; the reader sees the current "a!" and `inserted`
  // is false.
  auto [seen, inserted] = map.insert_or_read(1, "c", [](const std::string& s) { return s; });
  EXPECT_EQ(seen, "a!");
  EXPECT_FALSE(inserted);
  EXPECT_EQ(map.insert(1, "z"), std::optional<std::string>("a!"));
  // A predicate that returns false keeps the entry and yields an empty optional; the next call
  // matches and returns the removed value.
  EXPECT_FALSE(map.remove_if(1, [](std::string& s) { return s == "nope"; }));
  EXPECT_EQ(map.remove_if(1, [](std::string& s) { return s == "z"; }), std::optional<std::string>("z"));
  EXPECT_EQ(map.size(), 0u);
}

// The barrier releases all eight threads together, so they race on one key. The factory must run
// once (made == 1) and every caller must get that first value, 1.
TEST(ShardedMap, GetOrInsertMakesOneValuePerKeyUnderContention) {
  ShardedMap<std::string, int, SeededHash> map;
  std::atomic<int> made{0};
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<int> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = map.get_or_insert_with("key", [&] { return ++made; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(std::set<int>(got.begin(), got.end()), std::set<int>{1});
}

// A value whose destructor uses the map: destroyed under one of the map's locks, it would
// deadlock.
struct ReentrantValue {
  ShardedMap<int, ReentrantValue>* map = nullptr;
  ~ReentrantValue() {
    if (map) (void)map->size();
  }
  ReentrantValue() = default;
  explicit ReentrantValue(ShardedMap<int, ReentrantValue>* m) : map(m) {}
  // Moving clears the source's pointer, so only the value that finally leaves the map calls back
  // into it from its destructor.
  ReentrantValue(ReentrantValue&& o) noexcept : map(std::exchange(o.map, nullptr)) {}
  ReentrantValue& operator=(ReentrantValue&& o) noexcept {
    map = std::exchange(o.map, nullptr);
    return *this;
  }
};

TEST(ShardedMap, ValuesLeavingTheMapAreDestroyedOutsideItsLocks) {
  ShardedMap<int, ReentrantValue> map(1);
  // Each following line makes a value leave: replaced, refused, ignored by `insert_or_read`,
  // removed, cleared. Destroying any of them before the lock is dropped would make `size()` wait
  // on it.
  map.insert(1, ReentrantValue(&map));
  map.insert(1, ReentrantValue(&map));             // replaced value
  map.insert_if_absent(1, ReentrantValue(&map));   // refused value
  map.insert_or_read(1, ReentrantValue(&map), [](const ReentrantValue&) { return 0; });
  map.remove(1);
  map.insert(2, ReentrantValue(&map));
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

// Copies share a key while separately built hashers differ. Explicit seeds give repeatable hashes,
// and the extra argument and the byte order both change the result.
TEST(SeededHash, EachHasherHasItsOwnKey) {
  SeededHash a, b;
  const SeededHash a_copy = a;
  EXPECT_EQ(a.hash("name"), a_copy.hash("name"));
  EXPECT_NE(a.hash("name"), b.hash("name"));
  EXPECT_NE(a.hash_with("name", 1), a.hash_with("name", 2));
  EXPECT_NE(a.hash("ab"), a.hash("ba"));
  EXPECT_EQ(SeededHash(1, 2).hash("x"), SeededHash(1, 2).hash("x"));
}

}  // namespace
}  // namespace kivo::platform
