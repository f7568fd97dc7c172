// RwLock: a read-write lock for coroutines with shared, upgradable and exclusive access.
//
//   shared      many holders at once, alongside one upgradable holder;
//   upgradable  one holder at a time; admits shared holders, excludes writers and other
//               upgradable holders; may upgrade to exclusive in place;
//   exclusive   one holder, nobody else.
//
// Who waits for whom. A shared request waits only while a writer holds the lock, an upgrade
// is pending, or an exclusive request is queued with no upgradable holder present (then only
// readers stand between that writer and the lock, so letting more in could starve it). It
// passes queued upgradable requests, and passes a queued writer while an upgradable holder
// is present: that writer cannot start before the holder leaves anyway, and the holder may
// itself need to read. Upgradable and exclusive requests are served among themselves in
// arrival order. An upgrade never queues: it waits only for the shared holders present now
// to leave (no new shared holder is admitted while it waits), so it can never deadlock
// behind a queued writer, who is itself waiting for the upgradable holder. Guards are RAII.
// Every wait is cancellable through Asio per-operation cancellation; a cancelled request
// takes nothing, and a cancelled upgrade leaves its guard upgradable. Waiting never blocks a
// thread. Thread-safe. See docs/runtime.md for the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/rt/detail/wait_queue.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::platform::rt {

class RwLock;

namespace detail {
enum class RwMode : std::size_t { None, Shared, Upgradable, Exclusive };

// Internal grant of one access mode; releases it when dropped.
class RwTicket {
 public:
  RwTicket() noexcept = default;
  RwTicket(RwLock* l, RwMode m) noexcept : lock_(l), mode_(m) {}
  RwTicket(RwTicket&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), mode_(o.mode_) {}
  RwTicket& operator=(RwTicket&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
      mode_ = o.mode_;
    }
    return *this;
  }
  ~RwTicket() { release(); }
  void release() noexcept;
  RwLock* lock() const noexcept { return lock_; }
  RwMode mode() const noexcept { return mode_; }

 private:
  RwLock* lock_ = nullptr;
  RwMode mode_ = RwMode::None;
};
}  // namespace detail

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit operator bool() const noexcept { return t_.lock() != nullptr; }
  void unlock() noexcept { t_.release(); }

 private:
  friend class RwLock;
  explicit ReadGuard(detail::RwTicket t) : t_(std::move(t)) {}
  detail::RwTicket t_;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit operator bool() const noexcept { return t_.lock() != nullptr; }
  void unlock() noexcept { t_.release(); }

 private:
  friend class RwLock;
  explicit WriteGuard(detail::RwTicket t) : t_(std::move(t)) {}
  detail::RwTicket t_;
};

class UpgradableGuard {
 public:
  UpgradableGuard() = default;
  explicit operator bool() const noexcept { return t_.lock() != nullptr; }
  // Releases the upgradable (or upgraded, exclusive) access.
  void unlock() noexcept { t_.release(); }

  // Waits until the shared holders present now have left, then holds exclusive access.
  // Throws asio::system_error(operation_aborted) if cancelled; the guard stays upgradable.
  Task<void> upgrade();
  // Upgrades at once if no shared holder is present.
  bool try_upgrade();
  // Back from exclusive to upgradable: shared holders are admitted again.
  void downgrade();
  bool upgraded() const;

 private:
  friend class RwLock;
  explicit UpgradableGuard(detail::RwTicket t) : t_(std::move(t)) {}
  detail::RwTicket t_;
};

class RwLock final : private detail::WaitOwner<detail::RwTicket> {
 public:
  RwLock() = default;
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Each suspends until granted; throws asio::system_error(operation_aborted) if cancelled.
  Task<ReadGuard> read();
  Task<UpgradableGuard> upgradable_read();
  Task<WriteGuard> write();

  // Grant exactly when the same request, made now, would be granted without waiting; never
  // suspend.
  std::optional<ReadGuard> try_read();
  std::optional<UpgradableGuard> try_upgradable_read();
  std::optional<WriteGuard> try_write();

  struct Snapshot {
    std::size_t readers;
    bool upgradable;
    bool exclusive;
    std::size_t queued;
    bool upgrade_pending;
  };
  Snapshot snapshot() const;

 private:
  friend class detail::RwTicket;
  friend class UpgradableGuard;
  using Ticket = detail::RwTicket;
  using Mode = detail::RwMode;

  template <class Token>
  auto async_acquire(Mode mode, Token&& token) {
    return detail::async_wait<Ticket>(this, std::forward<Token>(token), [this, mode](detail::Waiter<Ticket>* w) {
      w->want = static_cast<std::size_t>(mode);
      enqueue(w);
    });
  }
  Task<Ticket> acquire(Mode mode);
  std::optional<Ticket> try_acquire(Mode mode);
  bool shared_admissible(bool writer_ahead) const;  // under m_
  bool can_grant_on_arrival(Mode mode) const;       // under m_
  void take(Mode mode);                             // under m_
  void push(detail::Waiter<Ticket>* w);             // under m_
  void unqueue(detail::Waiter<Ticket>* w);          // under m_
  void enqueue(detail::Waiter<Ticket>* w);
  void enqueue_upgrade(detail::Waiter<Ticket>* w);
  void release(Mode mode) noexcept;
  void grant_waiters() noexcept;  // under m_
  void grant(detail::Waiter<Ticket>* w, Mode mode) noexcept;  // under m_
  void cancel_waiter(detail::Waiter<Ticket>* w) noexcept override;
  bool try_upgrade_held();
  void downgrade_held();
  bool upgraded_held() const;

  mutable std::mutex m_;
  std::size_t readers_ = 0;
  bool upgradable_ = false;  // an upgradable holder exists
  bool upgraded_ = false;    // ... and it holds exclusive access
  bool writer_ = false;      // a plain exclusive holder exists
  detail::Waiter<Ticket>* upgrade_waiter_ = nullptr;
  // Queued requests in two lists, each in arrival order (`Waiter::order` holds the arrival
  // number, so the two can be merged): shared requests, and upgradable and exclusive ones. A
  // release then visits only the requests it grants and the one it stops at, never the whole
  // queue.
  detail::WaiterList<Ticket> shared_queue_;
  detail::WaiterList<Ticket> nonshared_queue_;
  std::uint64_t arrivals_ = 0;
  std::size_t queued_exclusive_ = 0;  // exclusive requests in nonshared_queue_
};

}  // namespace kivo::platform::rt
