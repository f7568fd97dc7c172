// Semaphore: a counting semaphore for coroutines, closable.
//
// acquire(n) waits in a FIFO queue until n permits are free (a large request at the front
// holds back smaller ones behind it, so nobody starves). Permits come back when the
// SemaphorePermit guard is dropped. close() makes every pending and later acquire fail with
// Closed; permits already held stay valid and may still be returned. A cancelled acquire
// leaves the queue without taking any permit, and wakes whoever it was holding back.
// Waiting never blocks a thread. Thread-safe. Destroying the semaphore while permits are
// out or acquires are pending is a bug; pending acquires are aborted.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/expected.hpp"
#include "platform/rt/detail/wait_queue.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt {

// The error of waits on a closed primitive (semaphore, one-shot channel).
struct Closed {
  bool operator==(const Closed&) const = default;
};

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return sem_ != nullptr; }
  // Returns the permits now; the guard is then empty.
  void release() noexcept;
  // Drops the permits without returning them (the semaphore shrinks by count()).
  void forget() noexcept {
    sem_ = nullptr;
    count_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) noexcept : sem_(s), count_(n) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

enum class TryAcquireError { NoPermits, Closed };

class Semaphore final : private detail::WaitOwner<SemaphorePermit> {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n permits if they are free and nobody waits; never suspends.
  Expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1);

  // Suspends until n permits are ours, or fails with Closed once the semaphore is closed.
  // Throws asio::system_error(operation_aborted) if cancelled.
  Task<Expected<SemaphorePermit, Closed>> acquire(std::size_t n = 1);

  // As an Asio operation with signature void(error_code, SemaphorePermit); a closed
  // semaphore completes with asio::error::shut_down. Completes through the handler's executor.
  template <class Token>
  auto async_acquire(std::size_t n, Token&& token) {
    return detail::async_wait<SemaphorePermit>(this, std::forward<Token>(token),
                                               [this, n](detail::Waiter<SemaphorePermit>* w) {
                                                 w->want = n;
                                                 enqueue(w);
                                               });
  }

  void add_permits(std::size_t n);
  // Fails every pending acquire with Closed, and every later one. Idempotent.
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;
  std::size_t waiters() const;

 private:
  friend class SemaphorePermit;
  void enqueue(detail::Waiter<SemaphorePermit>* w);
  void release(std::size_t n) noexcept;
  void grant_waiters() noexcept;  // under m_
  void cancel_waiter(detail::Waiter<SemaphorePermit>* w) noexcept override;

  mutable std::mutex m_;
  std::size_t permits_;
  bool closed_ = false;
  detail::WaiterList<SemaphorePermit> waiters_;
};

inline void SemaphorePermit::release() noexcept {
  if (auto* s = std::exchange(sem_, nullptr)) s->release(std::exchange(count_, 0));
}

}  // namespace kivo::platform::rt
