// Waiter queues shared by the async primitives (mutex, semaphore, rw-lock, one-shot, task set).
//
// A waiting coroutine is a heap-allocated Waiter holding its completion handler; it sits in
// its primitive's intrusive FIFO list under that primitive's std::mutex (held for a few
// instructions, never across a suspension). Granting a waiter moves a value (usually an
// RAII guard) into it and posts the handler to the waiter's own executor: no thread ever
// blocks on a wait, and the releaser never runs the waiter's code inline.
//
// Cancellation: each waiter installs a handler in its completion handler's cancellation
// slot. Emitting the slot (on the waiter's executor, as Asio requires) asks the owner to
// take the waiter out of the queue and complete it with operation_aborted. A waiter already
// granted is not affected: it gets its value, and if the coroutine drops that value (an
// RAII guard), the grant is returned. So a cancelled waiter never holds a lock or a permit.
// The Waiter object lives until its posted completion has run (or has been destroyed with
// its executor); the completion clears the slot first, so a late emit never sees it dead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/rt/asio_compat.hpp"

namespace kivo::platform::rt::detail {

// Completion value of waits that carry nothing (void(error_code) completions).
struct Nothing {};

template <class Value>
class Waiter;

// Implemented by each primitive: removes `w` if it is still queued and aborts it.
template <class Value>
class WaitOwner {
 public:
  virtual void cancel_waiter(Waiter<Value>* w) noexcept = 0;

 protected:
  ~WaitOwner() = default;
};

template <class Value>
class Waiter {
 public:
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;   // in its owner's list; read and written under the owner's lock
  std::size_t want = 0;  // primitive-specific: permits wanted, lock mode, ...
  std::uint64_t order = 0;  // primitive-specific: arrival number, for owners keeping several lists

  // Hands the outcome to the waiting coroutine by posting to its executor. Call once, with
  // the waiter already out of any list. The waiter deletes itself after the completion.
  virtual void complete(std::error_code ec, Value v) noexcept = 0;

 protected:
  virtual ~Waiter() = default;
};

// Intrusive FIFO of waiters. Not thread-safe: the owner guards it with its own mutex.
template <class Value>
class WaiterList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter<Value>* front() const noexcept { return head_; }

  void push_back(Waiter<Value>* w) noexcept {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) tail_->next = w;
    else head_ = w;
    tail_ = w;
    w->queued = true;
    ++size_;
  }
  void remove(Waiter<Value>* w) noexcept {
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
    --size_;
  }
  Waiter<Value>* pop_front() noexcept {
    Waiter<Value>* w = head_;
    if (w) remove(w);
    return w;
  }

 private:
  Waiter<Value>* head_ = nullptr;
  Waiter<Value>* tail_ = nullptr;
  std::size_t size_ = 0;
};

template <class Value, class Handler>
class WaiterImpl final : public Waiter<Value> {
 public:
  using HandlerExecutor = asio::associated_executor_t<Handler, asio::system_executor>;

  WaiterImpl(Handler&& h, WaitOwner<Value>* owner)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)),
        owner_(owner) {}

  // Installs the cancellation handler. Call before the waiter becomes visible to other threads.
  void arm() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(owner_, this);
  }

  void complete(std::error_code ec, Value v) noexcept override {
    ec_ = ec;
    value_.emplace(std::move(v));
    auto ex = work_;
    asio::post(ex, Completion{std::unique_ptr<WaiterImpl>(this)});
  }

 private:
  struct CancelHandler {
    WaitOwner<Value>* owner;
    Waiter<Value>* waiter;
    void operator()(asio::cancellation_type type) const {
      if (type != asio::cancellation_type::none) owner->cancel_waiter(waiter);
    }
  };
  // Runs on the waiter's executor. If destroyed unrun (its executor shut down), the
  // unique_ptr destroys the waiter and with it the granted value, which returns the grant.
  struct Completion {
    std::unique_ptr<WaiterImpl> self;
    void operator()() {
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(self->handler_);
      std::error_code ec = self->ec_;
      Value v = std::move(*self->value_);
      self.reset();
      if constexpr (std::is_same_v<Value, Nothing>) std::move(h)(ec);
      else std::move(h)(ec, std::move(v));
    }
  };

  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<HandlerExecutor>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  WaitOwner<Value>* owner_;
  std::error_code ec_;
  std::optional<Value> value_;
};

template <class Value>
using WaitSignature =
    std::conditional_t<std::is_same_v<Value, Nothing>, void(std::error_code), void(std::error_code, Value)>;

// Starts a wait: `enqueue(Waiter<Value>*)` runs in the initiating thread and either completes
// the waiter at once (under the owner's lock) or queues it.
//
// `enqueue` must be trivially destructible (capture raw pointers and plain values only): GCC 12
// with Asio 1.22 destroys an initiation object twice when the operation is started inside a
// `co_await` expression with use_awaitable, and a captured shared_ptr then loses a reference.
template <class Value, class Token, class Enqueue>
auto async_wait(WaitOwner<Value>* owner, Token&& token, Enqueue enqueue) {
  static_assert(std::is_trivially_destructible_v<Enqueue>,
                "capture only raw pointers and plain values: see the comment above");
  return asio::async_initiate<Token, WaitSignature<Value>>(
      [owner, enqueue = std::move(enqueue)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto* w = new WaiterImpl<Value, H>(std::move(handler), owner);
        w->arm();
        enqueue(static_cast<Waiter<Value>*>(w));
      },
      token);
}

}  // namespace kivo::platform::rt::detail
