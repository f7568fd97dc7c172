// The engine's own locks, above the data layer's revision lock (docs/engine.md gives the order):
//
// - RepoGates: per repository, an asynchronous read-write lock. Writes and truncations of
//   stored files hold its shared side for their whole operation; a change switch (new change,
//   edit change, bookmark creation) holds its exclusive side while it flushes, switches and
//   resets, so no stored-file write starts in between.
// - InodeLocks: per inode, an asynchronous exclusive lock: one writer (write, truncate, size
//   change, first local copy) at a time per inode, held across the blob reads of that write.
// - RepoEpochs: per repository, a counter that a reset moves. A flush notes it before taking
//   the write handle and finds out under the handle whether a reset ran in between.
// - RepoTurns: per repository, an asynchronous exclusive lock, the repository's one order of
//   namespace changes. A namespace mutation (create, symlink, mkdir, unlink, rmdir, rename, a
//   mode change) and a change switch hold its turn (`RepoTurn`) from resolving their paths to the
//   moment the local tables agree with what the service applied; the path filesystem takes it
//   around its own decisions (destination exists, empty, same name) and hands it to the engine's
//   call, which then does not take it again. Outermost of the engine's locks: nothing holding
//   a gate, an inode lock or the write handle waits for a turn.
//
// Owned by KivoLL, one of each per engine, living as long as it; a guard must not outlive the
// engine (operations hold the engine while they hold a guard). Thread-safe. Guards are RAII and
// move-only; waiting never blocks a thread and is cancellable (a cancelled wait takes nothing).
// Light header: the lock types stay in locks.cpp. Calls only the runtime's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/kivo_ll/inode.hpp"
#include "platform/rt/task.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kivo::core::ll {

// Holds one lock while it lives; `unlock` lets it go early.
class LockGuard {
 public:
  LockGuard() noexcept;
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  void unlock() noexcept;

  struct State;  // the held lock (locks.cpp)
  explicit LockGuard(std::unique_ptr<State> state) noexcept;

 private:
  std::unique_ptr<State> state_;
};

class InodeLocks {
 public:
  InodeLocks();
  ~InodeLocks();
  InodeLocks(const InodeLocks&) = delete;
  InodeLocks& operator=(const InodeLocks&) = delete;

  // Waits until no one else holds `ino`'s lock (holders are served in arrival order).
  platform::rt::Task<LockGuard> lock(InodeNo ino);
  // The lock at once, or an empty guard when someone holds or awaits it.
  LockGuard try_lock(InodeNo ino);
  // How many `lock` calls wait now, over every inode (tests wait for an operation to queue).
  std::size_t waiting() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RepoGates {
 public:
  RepoGates();
  ~RepoGates();
  RepoGates(const RepoGates&) = delete;
  RepoGates& operator=(const RepoGates&) = delete;

  // The shared side: a stored-file write of the repository.
  platform::rt::Task<LockGuard> enter_write(std::string org, std::string repo);
  // The exclusive side: a change switch of the repository.
  platform::rt::Task<LockGuard> enter_switch(std::string org, std::string repo);
  // How many enter_write and enter_switch calls wait now, over every repository (tests wait for
  // an operation to queue).
  std::size_t waiting() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One repository's turn, held while it lives (move-only). An empty turn holds nothing. Only
// RepoTurns makes a held one: holding it proves the repository's order (the namespace state's
// changes ask for it, tables/namespace_state.hpp).
class RepoTurn {
 public:
  RepoTurn() noexcept = default;
  RepoTurn(RepoTurn&&) noexcept = default;
  RepoTurn& operator=(RepoTurn&&) noexcept = default;

  explicit operator bool() const noexcept { return static_cast<bool>(held_); }
  // Whether this is the held turn of that repository.
  bool covers(std::string_view org, std::string_view repo) const noexcept {
    return held_ && org_ == org && repo_ == repo;
  }
  // The repository it was taken for (empty for an empty turn).
  const std::string& org() const noexcept { return org_; }
  const std::string& repo() const noexcept { return repo_; }

 private:
  friend class RepoTurns;
  RepoTurn(std::string org, std::string repo, LockGuard held) noexcept
      : org_(std::move(org)), repo_(std::move(repo)), held_(std::move(held)) {}
  std::string org_;
  std::string repo_;
  LockGuard held_;
};

class RepoTurns {
 public:
  RepoTurns();
  ~RepoTurns();
  RepoTurns(const RepoTurns&) = delete;
  RepoTurns& operator=(const RepoTurns&) = delete;

  // Waits for the repository's turn (holders are served in arrival order).
  platform::rt::Task<RepoTurn> take(std::string org, std::string repo);
  // The turn at once, or an empty one when someone holds or awaits it.
  RepoTurn try_take(std::string org, std::string repo);
  // How many callers wait for a turn now, over every repository (what tests wait on).
  std::size_t waiting() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RepoEpochs {
 public:
  // The repository's epoch (0 until its first reset).
  std::uint64_t current(std::string_view org, std::string_view repo) const;
  // Moves the epoch on; returns the new value.
  std::uint64_t bump(std::string_view org, std::string_view repo);

 private:
  platform::ConcurrentMap<std::string, std::uint64_t, platform::SeededHash> epochs_{16};
};

}  // namespace kivo::core::ll
