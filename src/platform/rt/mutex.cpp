/*
 * Implements AsyncMutex as a locked_ flag plus a FIFO waiter list, both guarded by m_. enqueue
 * either grants the lock at once or queues the waiter. release passes the lock to the first waiter
 * and leaves locked_ set. Cancelling a waiter that is still queued completes it with
 * operation_aborted.
 */
#include "platform/rt/mutex.hpp"

namespace kivo::platform::rt {

AsyncMutex::~AsyncMutex() {
  std::lock_guard lk(m_);
  while (auto* w = waiters_.pop_front()) w->complete(asio::error::operation_aborted, MutexGuard{});
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  // Refusing while anyone waits keeps FIFO order, so a try_lock never overtakes queued coroutines.
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return MutexGuard(this);
}

void AsyncMutex::enqueue(detail::Waiter<MutexGuard>* w) {
  std::lock_guard lk(m_);
  // Same rule as try_lock: grant immediately only when free and nobody is queued ahead.
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    w->complete({}, MutexGuard(this));
    return;
  }
  waiters_.push_back(w);
}

void AsyncMutex::release() noexcept {
  std::lock_guard lk(m_);
  // Hand-off: the lock stays held and passes to the first waiter.
  if (auto* w = waiters_.pop_front()) w->complete({}, MutexGuard(this));
  else locked_ = false;
}

void AsyncMutex::cancel_waiter(detail::Waiter<MutexGuard>* w) noexcept {
  std::lock_guard lk(m_);
  if (!w->queued) return;
  waiters_.remove(w);
  w->complete(asio::error::operation_aborted, MutexGuard{});
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

}  // namespace kivo::platform::rt
