#include "platform/rt/rwlock.hpp"

#include "platform/panic.hpp"

namespace kivo::platform::rt {

using detail::RwMode;
using detail::RwTicket;

void RwTicket::release() noexcept {
  if (auto* l = std::exchange(lock_, nullptr)) l->release(mode_);
}

RwLock::~RwLock() {
  std::lock_guard lk(m_);
  while (auto* w = queue_.pop_front()) w->complete(asio::error::operation_aborted, Ticket{});
  if (auto* w = std::exchange(upgrade_waiter_, nullptr)) {
    w->queued = false;
    w->complete(asio::error::operation_aborted, Ticket{});
  }
}

bool RwLock::can_grant_now(Mode mode) const {
  if (writer_ || upgraded_) return false;
  switch (mode) {
    case Mode::Shared:
      return upgrade_waiter_ == nullptr;
    case Mode::Upgradable:
      return !upgradable_;
    case Mode::Exclusive:
      return !upgradable_ && readers_ == 0;
    case Mode::None:
      break;
  }
  throw Panic("rw-lock request without a mode");
}

void RwLock::take(Mode mode) {
  switch (mode) {
    case Mode::Shared: ++readers_; break;
    case Mode::Upgradable: upgradable_ = true; break;
    case Mode::Exclusive: writer_ = true; break;
    case Mode::None: break;
  }
}

std::optional<RwTicket> RwLock::try_acquire(Mode mode) {
  std::lock_guard lk(m_);
  if (!queue_.empty() || !can_grant_now(mode)) return std::nullopt;
  take(mode);
  return Ticket(this, mode);
}

Task<RwTicket> RwLock::acquire(Mode mode) {
  if (auto t = try_acquire(mode)) co_return std::move(*t);
  co_return co_await async_acquire(mode, asio::use_awaitable);
}

void RwLock::enqueue(detail::Waiter<Ticket>* w) {
  auto mode = static_cast<Mode>(w->want);
  std::lock_guard lk(m_);
  if (queue_.empty() && can_grant_now(mode)) {
    take(mode);
    w->complete({}, Ticket(this, mode));
    return;
  }
  queue_.push_back(w);
}

// Serves the queue front to back while the front can be granted. Under m_.
void RwLock::grant_waiters() noexcept {
  if (writer_ || upgraded_) return;
  if (upgrade_waiter_) {
    if (readers_ == 0) {
      auto* w = std::exchange(upgrade_waiter_, nullptr);
      w->queued = false;
      upgraded_ = true;
      w->complete({}, Ticket{});
    }
    return;  // no new shared holder while an upgrade waits
  }
  while (auto* w = queue_.front()) {
    auto mode = static_cast<Mode>(w->want);
    if (!can_grant_now(mode)) return;
    queue_.remove(w);
    take(mode);
    w->complete({}, Ticket(this, mode));
    if (mode == Mode::Exclusive) return;
  }
}

void RwLock::release(Mode mode) noexcept {
  std::lock_guard lk(m_);
  switch (mode) {
    case Mode::Shared: --readers_; break;
    case Mode::Upgradable:
      upgradable_ = false;
      upgraded_ = false;
      break;
    case Mode::Exclusive: writer_ = false; break;
    case Mode::None: break;
  }
  grant_waiters();
}

void RwLock::cancel_waiter(detail::Waiter<Ticket>* w) noexcept {
  std::lock_guard lk(m_);
  if (!w->queued) return;
  if (w == upgrade_waiter_) {
    upgrade_waiter_ = nullptr;
    w->queued = false;
  } else {
    queue_.remove(w);
  }
  w->complete(asio::error::operation_aborted, Ticket{});
  // The cancelled request may have been holding back the ones behind it.
  grant_waiters();
}

void RwLock::enqueue_upgrade(detail::Waiter<Ticket>* w) {
  std::lock_guard lk(m_);
  if (readers_ == 0) {
    upgraded_ = true;
    w->complete({}, Ticket{});
    return;
  }
  upgrade_waiter_ = w;
  w->queued = true;
}

bool RwLock::try_upgrade_held() {
  std::lock_guard lk(m_);
  if (!upgradable_ || upgrade_waiter_) throw Panic("upgrade without an upgradable hold, or twice at once");
  if (upgraded_) return true;
  if (readers_ != 0) return false;
  upgraded_ = true;
  return true;
}

void RwLock::downgrade_held() {
  std::lock_guard lk(m_);
  if (!upgradable_) throw Panic("downgrade without an upgradable hold");
  upgraded_ = false;
  grant_waiters();
}

bool RwLock::upgraded_held() const {
  std::lock_guard lk(m_);
  return upgraded_;
}

Task<ReadGuard> RwLock::read() { co_return ReadGuard(co_await acquire(Mode::Shared)); }
Task<UpgradableGuard> RwLock::upgradable_read() { co_return UpgradableGuard(co_await acquire(Mode::Upgradable)); }
Task<WriteGuard> RwLock::write() { co_return WriteGuard(co_await acquire(Mode::Exclusive)); }

std::optional<ReadGuard> RwLock::try_read() {
  if (auto t = try_acquire(Mode::Shared)) return ReadGuard(std::move(*t));
  return std::nullopt;
}
std::optional<UpgradableGuard> RwLock::try_upgradable_read() {
  if (auto t = try_acquire(Mode::Upgradable)) return UpgradableGuard(std::move(*t));
  return std::nullopt;
}
std::optional<WriteGuard> RwLock::try_write() {
  if (auto t = try_acquire(Mode::Exclusive)) return WriteGuard(std::move(*t));
  return std::nullopt;
}

RwLock::Snapshot RwLock::snapshot() const {
  std::lock_guard lk(m_);
  return {readers_, upgradable_, writer_ || upgraded_, queue_.size(), upgrade_waiter_ != nullptr};
}

Task<void> UpgradableGuard::upgrade() {
  RwLock* l = t_.lock();
  if (!l) throw Panic("upgrade of an empty guard");
  if (l->try_upgrade_held()) co_return;
  co_await detail::async_wait<RwTicket>(l, asio::use_awaitable,
                                        [l](detail::Waiter<RwTicket>* w) { l->enqueue_upgrade(w); });
}

bool UpgradableGuard::try_upgrade() {
  RwLock* l = t_.lock();
  if (!l) throw Panic("upgrade of an empty guard");
  return l->try_upgrade_held();
}

void UpgradableGuard::downgrade() {
  RwLock* l = t_.lock();
  if (!l) throw Panic("downgrade of an empty guard");
  l->downgrade_held();
}

bool UpgradableGuard::upgraded() const {
  RwLock* l = t_.lock();
  return l && l->upgraded_held();
}

}  // namespace kivo::platform::rt
