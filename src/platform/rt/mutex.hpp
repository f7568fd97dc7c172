// AsyncMutex: a mutual-exclusion lock for coroutines, held across co_await.
//
// Waiting never blocks a thread: a contended lock() suspends the coroutine in a FIFO queue,
// and unlock hands the lock straight to the first waiter (no barging, no lost wake-up) by
// posting to the waiter's executor. The guard is RAII; dropping it unlocks. Every wait is
// cancellable through Asio per-operation cancellation (e.g. `||` of awaitable_operators,
// bind_cancellation_slot, or cancelling the coroutine): a cancelled waiter leaves the queue
// and never takes the lock. Thread-safe. Destroying the mutex while it is held or awaited is
// a bug; pending waiters are aborted.
#pragma once

#include <mutex>
#include <optional>

#include "platform/rt/detail/wait_queue.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt {

class AsyncMutex;

class MutexGuard {
 public:
  MutexGuard() noexcept = default;
  MutexGuard(MutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return mutex_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  // Unlocks early; the guard is then empty. No-op on an empty guard.
  void unlock() noexcept;

 private:
  friend class AsyncMutex;
  explicit MutexGuard(AsyncMutex* m) noexcept : mutex_(m) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex final : private detail::WaitOwner<MutexGuard> {
 public:
  AsyncMutex() = default;
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Locks if free and nobody waits; never suspends.
  std::optional<MutexGuard> try_lock();

  // Suspends until the lock is ours. Throws asio::system_error(operation_aborted) if cancelled.
  Task<MutexGuard> lock();

  // The lock as an Asio asynchronous operation with signature void(error_code, MutexGuard);
  // always completes through the handler's executor (never inline).
  template <class Token>
  auto async_lock(Token&& token) {
    return detail::async_wait<MutexGuard>(this, std::forward<Token>(token),
                                          [this](detail::Waiter<MutexGuard>* w) { enqueue(w); });
  }

  bool is_locked() const;
  std::size_t waiters() const;

 private:
  friend class MutexGuard;
  void enqueue(detail::Waiter<MutexGuard>* w);
  void release() noexcept;
  void cancel_waiter(detail::Waiter<MutexGuard>* w) noexcept override;

  mutable std::mutex m_;
  bool locked_ = false;
  detail::WaiterList<MutexGuard> waiters_;
};

inline void MutexGuard::unlock() noexcept {
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

inline Task<MutexGuard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_return co_await async_lock(asio::use_awaitable);
}

}  // namespace kivo::platform::rt
