/*
 * Tracks the members of a TaskSet in state shared with each member's completion: a mutex-guarded
 * map from id to member (executor plus cancellation signal) and a list of join waiters. add_member
 * registers a member before co_spawn and returns a TaskSetDone, which on the task's end reports a
 * non-cancellation failure and calls finished to erase the member, waking joiners once the map is
 * empty. Because every completion holds the state by shared_ptr, a member ending after the TaskSet
 * is gone still finds the map.
 */
#include "platform/rt/task_set.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/rt/detail/wait_queue.hpp"
#include "platform/tracing.hpp"

namespace kivo::platform::rt {

using Member = detail::TaskSetMember;

struct detail::TaskSetState final : detail::WaitOwner<detail::Nothing> {
  std::mutex m;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Member>> members;
  detail::WaiterList<detail::Nothing> joiners;

  void finished(std::uint64_t id) {
    std::lock_guard lk(m);
    members.erase(id);
    // Joiners wake only when the last member leaves; a join begun later sees the empty map and
    // completes at once.
    if (members.empty())
      while (auto* w = joiners.pop_front()) w->complete({}, detail::Nothing{});
  }
  void cancel_waiter(detail::Waiter<detail::Nothing>* w) noexcept override {
    std::lock_guard lk(m);
    // A joiner already woken by finished is no longer queued and keeps its success.
    if (!w->queued) return;
    joiners.remove(w);
    w->complete(asio::error::operation_aborted, detail::Nothing{});
  }
  void cancel_all() {
    // Members are copied under the mutex and signalled after it is released; each posted lambda
    // holds its member, so the signal outlives an erase by finished.
    std::vector<std::shared_ptr<Member>> running;
    {
      std::lock_guard lk(m);
      running.reserve(members.size());
      for (auto& [id, member] : members) running.push_back(member);
    }
    for (auto& member : running)
      asio::post(member->ex, [member] { member->signal.emit(asio::cancellation_type::terminal); });
  }
};

static void report_failure(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    // After cancel_all or dropping the set, operation_aborted is the normal end, so it is not
    // reported.
    if (e.code() == asio::error::operation_aborted) return;  // cancelled: the expected end
    std::fprintf(stderr, "kivo runtime: task of a task set failed: %s\n", e.what());
    tracing::event(tracing::Level::Error, "kivo::rt", "task of a task set failed", {{"error", e.what()}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo runtime: task of a task set failed: %s\n", e.what());
    tracing::event(tracing::Level::Error, "kivo::rt", "task of a task set failed", {{"error", e.what()}});
  } catch (...) {
    std::fprintf(stderr, "kivo runtime: task of a task set failed\n");
    tracing::event(tracing::Level::Error, "kivo::rt", "task of a task set failed");
  }
}

void detail::TaskSetDone::operator()(std::exception_ptr ep) const {
  if (ep) report_failure(ep);
  state->finished(id);
}

void CancelHandle::cancel() const {
  // A default-constructed handle has no member and cancels nothing.
  if (!member_) return;
  asio::post(member_->ex, [m = member_] { m->signal.emit(asio::cancellation_type::terminal); });
}

TaskSet::TaskSet() : state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() { state_->cancel_all(); }

detail::TaskSetDone TaskSet::add_member(const Executor& ex) {
  auto member = std::make_shared<Member>(ex);
  std::lock_guard lk(state_->m);
  auto id = state_->next_id++;
  state_->members.emplace(id, member);
  return detail::TaskSetDone{state_, std::move(member), id};
}

void TaskSet::cancel_all() { state_->cancel_all(); }

std::size_t TaskSet::size() const {
  std::lock_guard lk(state_->m);
  return state_->members.size();
}

Task<void> TaskSet::join() {
  auto s = state_;
  auto* st = s.get();  // raw pointer in the co_await expression: see OneshotReceiver::recv
  co_await detail::async_wait<detail::Nothing>(st, asio::use_awaitable, [st](detail::Waiter<detail::Nothing>* w) {
    std::lock_guard lk(st->m);
    // Checking and queueing under the same mutex as finished means a last member ending in between
    // cannot be missed.
    if (st->members.empty()) w->complete({}, detail::Nothing{});
    else st->joiners.push_back(w);
  });
}

}  // namespace kivo::platform::rt
