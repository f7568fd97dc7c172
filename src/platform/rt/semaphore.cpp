/*
 * Implements a counting semaphore whose free permits, closed flag and FIFO waiter list are all
 * guarded by one mutex. acquire first tries try_acquire and only then suspends through
 * async_acquire, whose waiter reaches enqueue, which grants at once or queues. Returned permits
 * (release, add_permits) and a cancelled waiter both run grant_waiters, which serves the queue
 * from the front and stops at the first request that does not fit. close and the destructor empty
 * the queue, failing waiters with shut_down and operation_aborted respectively.
 */
#include "platform/rt/semaphore.hpp"

namespace kivo::platform::rt {

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() {
  std::lock_guard lk(m_);
  while (auto* w = waiters_.pop_front()) w->complete(asio::error::operation_aborted, SemaphorePermit{});
}

Expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(m_);
  if (closed_) return Unexpected(TryAcquireError::Closed);
  // A non-empty queue blocks the fast path even when permits suffice: with 5 free and a front
  // waiter wanting 8, try_acquire(2) fails instead of jumping ahead.
  if (permits_ < n || !waiters_.empty()) return Unexpected(TryAcquireError::NoPermits);
  permits_ -= n;
  return SemaphorePermit(this, n);
}

Task<Expected<SemaphorePermit, Closed>> Semaphore::acquire(std::size_t n) {
  if (auto p = try_acquire(n)) co_return std::move(*p);
  else if (p.error() == TryAcquireError::Closed) co_return Unexpected(Closed{});
  auto [ec, permit] = co_await async_acquire(n, compat::as_tuple(asio::use_awaitable));
  // Only shut_down means Closed; operation_aborted from a cancel or from destruction is thrown.
  if (ec == asio::error::shut_down) co_return Unexpected(Closed{});
  if (ec) throw asio::system_error(ec);
  co_return std::move(permit);
}

void Semaphore::enqueue(detail::Waiter<SemaphorePermit>* w) {
  std::lock_guard lk(m_);
  if (closed_) {
    w->complete(asio::error::shut_down, SemaphorePermit{});
    return;
  }
  // Same FIFO rule as try_acquire: granting on arrival is allowed only with nobody queued.
  if (waiters_.empty() && permits_ >= w->want) {
    permits_ -= w->want;
    w->complete({}, SemaphorePermit(this, w->want));
    return;
  }
  waiters_.push_back(w);
}

void Semaphore::grant_waiters() noexcept {
  while (auto* w = waiters_.front()) {
    // With 3 free, a front waiter wanting 4 and one behind it wanting 1, the loop stops here and
    // both keep waiting.
    if (permits_ < w->want) break;
    waiters_.remove(w);
    permits_ -= w->want;
    w->complete({}, SemaphorePermit(this, w->want));
  }
}

void Semaphore::release(std::size_t n) noexcept {
  std::lock_guard lk(m_);
  permits_ += n;
  grant_waiters();
}

// Adds permits beyond the initial count and serves waiters exactly as a returned permit does.
void Semaphore::add_permits(std::size_t n) { release(n); }

void Semaphore::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  while (auto* w = waiters_.pop_front()) w->complete(asio::error::shut_down, SemaphorePermit{});
}

void Semaphore::cancel_waiter(detail::Waiter<SemaphorePermit>* w) noexcept {
  std::lock_guard lk(m_);
  // A waiter already completed by grant_waiters or close has left the list, so it keeps that
  // result.
  if (!w->queued) return;
  waiters_.remove(w);
  w->complete(asio::error::operation_aborted, SemaphorePermit{});
  // The cancelled waiter may have been holding back smaller requests behind it.
  grant_waiters();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(m_);
  return permits_;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

}  // namespace kivo::platform::rt
