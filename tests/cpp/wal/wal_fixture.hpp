// Write buffers over a stand-in engine side, for the buffer's own tests.
//
// `TestBackend` plays the engine: it serves stored contents from a table, records every flush
// it is asked for (number and content, in order), fails flushes on request, and can hold
// flushes at a gate until the test lets them through, so a test decides exactly what happens
// while a flush is in flight. Pins are real counted handles on an assembled engine's inodes.
// Time is a ManualClock: tests call `sweep(now)` with instants of their choosing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "task_future.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "heap/heap_fixture.hpp"
#include "ll/engine_fixture.hpp"
#include "patience.hpp"
#include "platform/clock.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/semaphore.hpp"

namespace kivo::core::testing {

namespace rt = platform::rt;
using ll::InodeNo;

// Runs a task on a worker and waits for it.
template <class T>
T run(rt::Task<T> task) {
  return start(std::move(task)).get();
}

struct BackendState {
  std::mutex m;
  std::condition_variable changed;
  std::map<InodeNo, WalBackend::Stored> stored;  // what load_stored_content serves
  std::map<InodeNo, int> failures;                // flushes of the number still to fail (-1: all)
  std::map<InodeNo, ll::LlError> refusals;        // what those failures return (default: a system error)
  std::map<InodeNo, std::string> paths;           // what display_path answers
  std::vector<std::pair<InodeNo, std::string>> flushes;  // every flush asked for, in order
  std::size_t flushes_started = 0;
  std::size_t loads = 0;
  std::set<InodeNo> hold;  // flushes of these numbers wait at the gate
  rt::Semaphore gate{0};
  std::weak_ptr<ll::KivoLL> engine;  // for pins

  // Blocks the test thread until `n` flushes have started.
  bool wait_started(std::size_t n) {
    std::unique_lock lk(m);
    return changed.wait_for(lk, kTestPatience, [&] { return flushes_started >= n; });
  }
  void let_one_through() { gate.add_permits(1); }
  std::vector<std::pair<InodeNo, std::string>> flushed() {
    std::lock_guard lk(m);
    return flushes;
  }
};

class TestBackend final : public WalBackend {
 public:
  explicit TestBackend(std::shared_ptr<BackendState> state) : state_(std::move(state)) {}

  ll::Task<ll::LlResult<Stored>> load_stored_content(InodeNo addr) override {
    std::lock_guard lk(state_->m);
    ++state_->loads;
    auto it = state_->stored.find(addr);
    if (it == state_->stored.end()) co_return platform::Unexpected(ll::LlError::fault("stored_oid called on non-blob inode"));
    co_return it->second;
  }

  ll::Task<ll::LlResult<ll::FlushOutcome>> flush_stored_content(InodeNo addr, std::string content) override {
    bool hold;
    {
      std::lock_guard lk(state_->m);
      ++state_->flushes_started;
      hold = state_->hold.contains(addr);
    }
    state_->changed.notify_all();
    if (hold) {
      auto permit = co_await state_->gate.acquire();
      if (permit) permit->forget();
    }
    std::lock_guard lk(state_->m);
    state_->flushes.emplace_back(addr, content);
    auto failing = state_->failures.find(addr);
    if (failing != state_->failures.end() && failing->second != 0) {
      if (failing->second > 0) --failing->second;
      if (auto refused = state_->refusals.find(addr); refused != state_->refusals.end())
        co_return platform::Unexpected(refused->second);
      co_return platform::Unexpected(ll::LlError::system("service unavailable"));
    }
    client::BlobId id;
    id.bytes[0] = static_cast<std::uint8_t>(content.size());
    co_return ll::FlushOutcome{id, std::nullopt};
  }

  ll::InodeRef pin(InodeNo addr) override { return ll::InodeRef::from_weak(state_->engine, addr); }
  std::string display_path(InodeNo addr) override {
    std::lock_guard lk(state_->m);
    auto it = state_->paths.find(addr);
    return it == state_->paths.end() ? std::string() : it->second;
  }

 private:
  std::shared_ptr<BackendState> state_;
};

class WalTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    engine_ = ll::testing::engine_with_orgs({"acme"});
    repo_ = ll::testing::make_child(*engine_, 2, "web", ll::InodeType::kDirectory);
    state_->engine = engine_;
  }

  std::shared_ptr<WriteWal> make_wal(ll::WalConfig config = {}) {
    auto heap = MmapHeap::create(root() / ("wal-" + std::to_string(wals_++)), 1 << 20);
    EXPECT_TRUE(heap);
    return std::make_shared<WriteWal>(std::move(*heap), std::move(config), std::make_unique<TestBackend>(state_), clock_);
  }

  // A stored file in "acme/web" with its inode in the engine (held by the fixture) and its
  // stored content served by the backend.
  InodeNo stored_file(const std::string& name, std::string content) {
    held_.push_back(ll::testing::make_child(*engine_, repo_.addr(), name, ll::InodeType::kFile));
    const InodeNo addr = held_.back().addr();
    std::lock_guard lk(state_->m);
    state_->paths[addr] = "acme/web/" + name;
    state_->stored[addr] = WalBackend::Stored{std::move(content), client::BlobId{}, RepoKey{"acme", "web"}};
    return addr;
  }

  std::uint64_t refcount(InodeNo addr) { return engine_->itable().refcount(addr).value_or(0); }

  std::chrono::steady_clock::time_point t(int ms) { return t0_ + std::chrono::milliseconds(ms); }
  void advance_to(int ms) { clock_->advance(t(ms) - clock_->now_steady()); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::chrono::steady_clock::time_point t0_ = clock_->now_steady();
  std::shared_ptr<BackendState> state_ = std::make_shared<BackendState>();
  std::shared_ptr<ll::KivoLL> engine_;
  ll::InodeRef repo_;
  std::vector<ll::InodeRef> held_;

 private:
  int wals_ = 0;
};

}  // namespace kivo::core::testing
