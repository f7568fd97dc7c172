// The pin map: one counted handle per directory, released by the engine's inode notices.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/kivo_fs/pins.hpp"
#include "ll/engine_fixture.hpp"

namespace kivo::core::fs {
namespace {

using ll::InodeType;
using ll::KernelInvalidation;
using ll::testing::engine_with_orgs;
using ll::testing::make_child;

struct PinFixture : ::testing::Test {
  std::shared_ptr<ll::KivoLL> engine = engine_with_orgs({"acme"});
  ll::InodeRef repo = make_child(*engine, *engine->org_map().addr_of("acme"), "web", InodeType::kDirectory);
  // A directory below the repository: evicted when its last count goes.
  ll::InodeNo dir_addr() {
    ll::InodeRef dir = make_child(*engine, repo.addr(), "src", InodeType::kDirectory);
    const ll::InodeNo addr = dir.addr();
    pins.pin(std::move(dir));
    return addr;
  }
  PinMap pins;
};

TEST_F(PinFixture, APinKeepsTheInodeInTheTableUntilItsInodeNoticeArrives) {
  const ll::InodeNo addr = dir_addr();
  EXPECT_EQ(engine->itable().refcount(addr), 1u);

  release_held_inodes(pins, KernelInvalidation::entry(repo.addr(), "src"));  // an entry notice changes nothing
  EXPECT_TRUE(pins.contains(addr));
  EXPECT_EQ(engine->itable().refcount(addr), 1u);

  release_held_inodes(pins, KernelInvalidation::inode(addr));
  EXPECT_FALSE(pins.contains(addr));
  EXPECT_FALSE(engine->itable().contains(addr));  // the last count went: evicted
  release_held_inodes(pins, KernelInvalidation::inode(addr));  // nothing pinned: nothing happens
}

TEST_F(PinFixture, PinningTwiceKeepsOneEntryAndGivesTheSecondCountBack) {
  const ll::InodeNo addr = dir_addr();
  pins.pin(engine->inode_ref(addr));
  EXPECT_EQ(pins.size(), 1u);
  EXPECT_EQ(engine->itable().refcount(addr), 1u);
}

TEST_F(PinFixture, AHandleThatCountsNothingIsNotKept) {
  pins.pin(engine->inode_ref(9999));  // not in the table
  EXPECT_EQ(pins.size(), 0u);
  // A later counted handle of that number can still be pinned.
  const ll::InodeNo addr = dir_addr();
  EXPECT_TRUE(pins.contains(addr));
}

TEST_F(PinFixture, ConcurrentPinsOfOneDirectoryLeaveOneEntryAndOneCount) {
  const ll::InodeNo addr = dir_addr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) pins.pin(engine->inode_ref(addr));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pins.size(), 1u);
  EXPECT_EQ(engine->itable().refcount(addr), 1u);
  pins.clear();
  EXPECT_FALSE(engine->itable().contains(addr));
}

}  // namespace
}  // namespace kivo::core::fs
