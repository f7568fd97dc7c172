// One-shot channel: a single value from one sender to one receiver.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   tx.send(42);                               // never waits
//   Expected<int, Closed> v = co_await rx.recv();  // Closed if the sender was dropped unsent
//
// The sender and receiver may live on different threads; the shared state is guarded by a
// std::mutex held for a few instructions. recv() suspends without blocking a thread and is
// cancellable: a cancelled recv leaves the value in the channel (it is taken only by a recv
// that resumes uncancelled), so the value is never lost to a cancellation. send() fails with
// Closed, handing nothing over, once the receiver has been dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/expected.hpp"
#include "platform/rt/detail/wait_queue.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/semaphore.hpp"  // Closed

namespace kivo::platform::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {
template <class T>
struct OneshotState final : WaitOwner<Nothing> {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  Waiter<Nothing>* waiter = nullptr;

  // Under m.
  void wake() {
    if (auto* w = std::exchange(waiter, nullptr)) {
      w->queued = false;
      w->complete({}, Nothing{});
    }
  }
  void cancel_waiter(Waiter<Nothing>* w) noexcept override {
    std::lock_guard lk(m);
    if (!w->queued) return;
    waiter = nullptr;
    w->queued = false;
    w->complete(asio::error::operation_aborted, Nothing{});
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; fails with Closed if the receiver is gone or a value was already sent.
  Expected<void, Closed> send(T value) {
    if (!s_) return Unexpected(Closed{});
    std::unique_lock lk(s_->m);
    if (s_->receiver_gone || s_->value || s_->taken) return Unexpected(Closed{});
    s_->value.emplace(std::move(value));
    s_->wake();
    lk.unlock();
    s_.reset();
    return {};
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->sender_gone = true;
    s_->wake();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value if it has arrived; Closed once the sender is gone without sending (or the value
  // was taken); nullopt while it may still come.
  std::optional<Expected<T, Closed>> try_recv() {
    if (!s_) return Expected<T, Closed>(Unexpected(Closed{}));
    std::lock_guard lk(s_->m);
    return take_locked();
  }

  // Waits for the value. Throws asio::system_error(operation_aborted) if cancelled, leaving
  // the value (if any arrived meanwhile) in the channel.
  Task<Expected<T, Closed>> recv() {
    if (auto r = try_recv()) co_return std::move(*r);
    auto s = s_;  // keeps the state alive while we wait, even if the receiver is moved
    // The lambda captures a raw pointer on purpose: GCC 12 can destroy a temporary of a
    // co_await expression twice, so nothing with a non-trivial destructor goes in there.
    auto* st = s.get();
    co_await detail::async_wait<detail::Nothing>(st, asio::use_awaitable, [st](detail::Waiter<detail::Nothing>* w) {
      std::lock_guard lk(st->m);
      if (st->value || st->sender_gone || st->taken) {
        w->complete({}, detail::Nothing{});
        return;
      }
      if (st->waiter) {  // a second concurrent recv on the same receiver
        w->complete(asio::error::already_started, {});
        return;
      }
      st->waiter = w;
      w->queued = true;
    });
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    std::lock_guard lk(s->m);
    if (auto r = take_locked()) co_return std::move(*r);
    co_return Unexpected(Closed{});
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::optional<Expected<T, Closed>> take_locked() {
    std::optional<Expected<T, Closed>> out;
    if (s_->value) {
      out.emplace(std::in_place, std::move(*s_->value));
      s_->value.reset();
      s_->taken = true;
    } else if (s_->sender_gone || s_->taken) {
      out.emplace(unexpect, Closed{});
    }
    return out;
  }
  void drop() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kivo::platform::rt
