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
  for (auto* list : {&shared_queue_, &nonshared_queue_}) {
    while (auto* w = list->front()) {
      unqueue(w);
      w->complete(asio::error::operation_aborted, Ticket{});
    }
  }
  if (auto* w = std::exchange(upgrade_waiter_, nullptr)) {
    w->queued = false;
    w->complete(asio::error::operation_aborted, Ticket{});
  }
}

// A shared request may enter unless a writer holds the lock, an upgrade is pending, or a
// writer waits with only readers between it and the lock. A writer queued while an upgradable
// holder is present does not hold readers back: it cannot be granted before that holder
// leaves, and the holder may read in the meantime (it would otherwise wait for the writer,
// who waits for it). Under m_.
bool RwLock::shared_admissible(bool writer_ahead) const {
  if (writer_ || upgraded_ || upgrade_waiter_) return false;
  return !writer_ahead || upgradable_;
}

// Whether a request arriving now is granted without waiting: readers go by the rule above;
// upgradable and exclusive requests never pass one another. Under m_.
bool RwLock::can_grant_on_arrival(Mode mode) const {
  switch (mode) {
    case Mode::Shared:
      return shared_admissible(queued_exclusive_ != 0);
    case Mode::Upgradable:
      return nonshared_queue_.empty() && !writer_ && !upgradable_;
    case Mode::Exclusive:
      return nonshared_queue_.empty() && !writer_ && !upgradable_ && readers_ == 0;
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

void RwLock::push(detail::Waiter<Ticket>* w) {
  const auto mode = static_cast<Mode>(w->want);
  w->order = arrivals_++;
  if (mode == Mode::Exclusive) ++queued_exclusive_;
  (mode == Mode::Shared ? shared_queue_ : nonshared_queue_).push_back(w);
}

void RwLock::unqueue(detail::Waiter<Ticket>* w) {
  const auto mode = static_cast<Mode>(w->want);
  if (mode == Mode::Exclusive) --queued_exclusive_;
  (mode == Mode::Shared ? shared_queue_ : nonshared_queue_).remove(w);
}

std::optional<RwTicket> RwLock::try_acquire(Mode mode) {
  std::lock_guard lk(m_);
  if (!can_grant_on_arrival(mode)) return std::nullopt;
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
  if (can_grant_on_arrival(mode)) {
    take(mode);
    w->complete({}, Ticket(this, mode));
    return;
  }
  push(w);
}

// Grants, in arrival order, every request the rules allow: readers unless held back (see
// shared_admissible), and upgradable and exclusive requests in their arrival order. Equivalent
// to walking one queue of all requests front to back, but it stops where nothing more can be
// granted, so a release costs the requests it grants plus one, however many wait (a walk of
// the whole queue made a long queue of write handles quadratic). Under m_.
//
// While the upgradable and exclusive requests met are all granted, no writer is held up in
// front of the readers met on the way, and they are granted too. At the first one that must
// wait, every upgradable and exclusive request behind it waits as well. If it is exclusive
// and no upgradable holder is present, the readers behind it are held back (a writer ahead);
// if an upgradable holder is present, the readers behind may pass it (it cannot start before
// that holder leaves); an upgradable request waits only while such a holder is present.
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
  for (;;) {
    auto* reader = shared_queue_.front();
    auto* other = nonshared_queue_.front();
    if (reader != nullptr && (other == nullptr || reader->order < other->order)) {
      grant(reader, Mode::Shared);
      continue;
    }
    if (other == nullptr) return;
    const auto mode = static_cast<Mode>(other->want);
    const bool free = !upgradable_ && (mode == Mode::Upgradable || readers_ == 0);
    if (!free) break;
    grant(other, mode);
    if (mode == Mode::Exclusive) return;
  }
  if (!upgradable_) return;
  while (auto* reader = shared_queue_.front()) grant(reader, Mode::Shared);
}

void RwLock::grant(detail::Waiter<Ticket>* w, Mode mode) noexcept {
  unqueue(w);
  take(mode);
  w->complete({}, Ticket(this, mode));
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
    unqueue(w);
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
  return {readers_, upgradable_, writer_ || upgraded_, shared_queue_.size() + nonshared_queue_.size(),
          upgrade_waiter_ != nullptr};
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
