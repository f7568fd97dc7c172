/*
 * Provides the engine's asynchronous locks: an exclusive lock per inode number, a reader-writer
 * gate per repository (shared for writes, exclusive for a switch), a one-holder turn per
 * repository, and a counter per repository that only grows. Every lock is held through a
 * LockGuard, whose State keeps the shared lock object alive next to the guard that holds it, so
 * dropping or reassigning the guard releases the lock. Lock objects are made on first use of an
 * inode number or repository key. Each family counts its current waiters in an atomic that
 * waiting() reports.
 */
#include "core/kivo_ll/mutations/locks.hpp"

#include <atomic>
#include <variant>

#include "core/kivo_ll/tables/location.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/rt/mutex.hpp"
#include "platform/rt/rwlock.hpp"

namespace kivo::core::ll {

namespace {
// Inode numbers are sequential: they spread over the shards as they are.
struct AddrHash {
  std::size_t operator()(InodeNo n) const noexcept { return static_cast<std::size_t>(n); }
};
using InodeLockMap = platform::ConcurrentMap<InodeNo, char, AddrHash>;

// Counts one waiter while it lives (also when its wait is cancelled).
class Waiting {
 public:
  // Relaxed order is enough: the count is only read by waiting(), and no other data is published
  // through it.
  explicit Waiting(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1, std::memory_order_relaxed); }
  ~Waiting() { count_.fetch_sub(1, std::memory_order_relaxed); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};
}  // namespace

// A monostate in held means nothing is held. Members are destroyed in reverse order, so held is
// released before turn or gate drops the last reference to its lock.
struct LockGuard::State {
  // The gate's lock is declared before its guard, so the guard goes first.
  std::shared_ptr<platform::rt::RwLock> gate;
  std::shared_ptr<platform::rt::AsyncMutex> turn;
  std::variant<std::monostate, InodeLockMap::EntryGuard, platform::rt::ReadGuard, platform::rt::WriteGuard,
               platform::rt::MutexGuard>
      held;
};

LockGuard::LockGuard() noexcept = default;
LockGuard::LockGuard(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LockGuard::LockGuard(LockGuard&& other) noexcept = default;
// Releases this guard's own lock before taking the other's, so a held guard that is assigned a new
// one never keeps both. The self-check stops the lock from being released and then lost.
LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
LockGuard::~LockGuard() { unlock(); }

// The guard is released first while gate or turn still keep the lock object alive, then State is
// freed. A second call finds no State and does nothing.
void LockGuard::unlock() noexcept {
  if (!state_) return;
  state_->held = std::monostate{};
  state_.reset();
}

// ---- InodeLocks

struct InodeLocks::Impl {
  InodeLockMap map{64};
  std::atomic<std::size_t> waiting{0};
};

InodeLocks::InodeLocks() : impl_(std::make_unique<Impl>()) {}
InodeLocks::~InodeLocks() = default;

// The counted scope ends once the entry is held, so a holder is not reported as waiting. If the
// wait is cancelled, the destructor still takes the count back.
platform::rt::Task<LockGuard> InodeLocks::lock(InodeNo ino) {
  auto state = std::make_unique<LockGuard::State>();
  {
    Waiting counted(impl_->waiting);
    state->held = co_await impl_->map.lock_entry(ino);
  }
  co_return LockGuard(std::move(state));
}

std::size_t InodeLocks::waiting() const noexcept { return impl_->waiting.load(std::memory_order_relaxed); }

// Returns a guard that holds nothing when the number is already locked.
LockGuard InodeLocks::try_lock(InodeNo ino) {
  auto entry = impl_->map.try_lock_entry(ino);
  if (!entry) return LockGuard();
  auto state = std::make_unique<LockGuard::State>();
  state->held = std::move(*entry);
  return LockGuard(std::move(state));
}

// ---- RepoGates

struct RepoGates::Impl {
  platform::ConcurrentMap<std::string, std::shared_ptr<platform::rt::RwLock>, platform::SeededHash> gates{16};
  std::atomic<std::size_t> waiting{0};

  // The returned shared pointer is stored in the guard's State, which keeps the lock alive for as
  // long as it is held.
  std::shared_ptr<platform::rt::RwLock> gate(const std::string& org, const std::string& repo) {
    return gates.get_or_insert_with(repo_key(org, repo), [] { return std::make_shared<platform::rt::RwLock>(); });
  }
};

RepoGates::RepoGates() : impl_(std::make_unique<Impl>()) {}
RepoGates::~RepoGates() = default;

// Takes the gate shared: any number of writes can run together, and all of them wait while a
// switch holds it.
platform::rt::Task<LockGuard> RepoGates::enter_write(std::string org, std::string repo) {
  auto state = std::make_unique<LockGuard::State>();
  state->gate = impl_->gate(org, repo);
  {
    Waiting counted(impl_->waiting);
    state->held = co_await state->gate->read();
  }
  co_return LockGuard(std::move(state));
}

// Takes the gate exclusive: this waits until every running write has left, and no new write enters
// until the guard goes.
platform::rt::Task<LockGuard> RepoGates::enter_switch(std::string org, std::string repo) {
  auto state = std::make_unique<LockGuard::State>();
  state->gate = impl_->gate(org, repo);
  {
    Waiting counted(impl_->waiting);
    state->held = co_await state->gate->write();
  }
  co_return LockGuard(std::move(state));
}

std::size_t RepoGates::waiting() const noexcept { return impl_->waiting.load(std::memory_order_relaxed); }

// ---- RepoTurns

struct RepoTurns::Impl {
  platform::ConcurrentMap<std::string, std::shared_ptr<platform::rt::AsyncMutex>, platform::SeededHash> turns{16};
  std::atomic<std::size_t> waiting{0};
};

RepoTurns::RepoTurns() : impl_(std::make_unique<Impl>()) {}
RepoTurns::~RepoTurns() = default;

platform::rt::Task<RepoTurn> RepoTurns::take(std::string org, std::string repo) {
  auto state = std::make_unique<LockGuard::State>();
  state->turn = impl_->turns.get_or_insert_with(repo_key(org, repo),
                                                [] { return std::make_shared<platform::rt::AsyncMutex>(); });
  // An uncontended turn is taken without awaiting and is never counted as a waiter.
  if (std::optional<platform::rt::MutexGuard> now = state->turn->try_lock()) {
    state->held = std::move(*now);
  } else {
    Waiting counted(impl_->waiting);
    state->held = co_await state->turn->lock();
  }
  co_return RepoTurn(std::move(org), std::move(repo), LockGuard(std::move(state)));
}

// Returns an empty RepoTurn when another holder has the turn.
RepoTurn RepoTurns::try_take(std::string org, std::string repo) {
  auto state = std::make_unique<LockGuard::State>();
  state->turn = impl_->turns.get_or_insert_with(repo_key(org, repo),
                                                [] { return std::make_shared<platform::rt::AsyncMutex>(); });
  std::optional<platform::rt::MutexGuard> now = state->turn->try_lock();
  if (!now) return RepoTurn();
  state->held = std::move(*now);
  return RepoTurn(std::move(org), std::move(repo), LockGuard(std::move(state)));
}

std::size_t RepoTurns::waiting() const noexcept { return impl_->waiting.load(std::memory_order_relaxed); }

// ---- RepoEpochs

std::uint64_t RepoEpochs::current(std::string_view org, std::string_view repo) const {
  return epochs_.get(repo_key(org, repo)).value_or(0);
}

// The first bump for a key returns 1. Because current() gives 0 for a key never bumped, an epoch
// read before any bump always differs from one read after it.
std::uint64_t RepoEpochs::bump(std::string_view org, std::string_view repo) {
  const std::string key = repo_key(org, repo);
  std::uint64_t now = 0;
  // Entries are never removed, so the increment always finds the entry made by the first step.
  epochs_.get_or_insert_with(key, [] { return std::uint64_t{0}; });
  epochs_.with(key, [&](std::uint64_t& e) { now = ++e; });
  return now;
}

}  // namespace kivo::core::ll
