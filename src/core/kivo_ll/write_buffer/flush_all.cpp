// KivoLL::flush_all: store every dirty write-buffer entry now, for the moments when buffered
// writes would otherwise be lost (interpreter exit, the filesystem object going away).
//
// Its bound ends the starting of stores, never a store under way: the service may take a call
// whose client gave up on it, so a store cut off at the bound could leave a stored file dirty,
// and named as left unstored. A store under way when the bound passes (its own, started as a task
// of its own, or another's it was waiting for, as the sweeper's) is waited for to the service's
// answer, which decides whether its file is named.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/kivo_ll/engine_wal_backend.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using tracing::Level;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotReached = "not stored before the deadline";
// The longest single wait: a bound without deadline must not overflow a timer.
constexpr SteadyClock::duration kLongestWait = std::chrono::hours(24);
// The delay before a failed file is tried again, doubled after each further failure up to the
// last.
constexpr SteadyClock::duration kFirstRetryDelay = std::chrono::milliseconds(100);
constexpr SteadyClock::duration kLastRetryDelay = std::chrono::seconds(2);
// Tries of a file the service refuses in a way that sending it again cannot change: a few, over
// about 1.5 s (the refusal may still have been a passing one), not the whole bound.
constexpr int kTriesOfARefusal = 5;

// Why an entry was left: the deadline passed, or nothing could be stored for the stall bound.
std::string not_reached(const FlushBound& bound, bool stalled) {
  if (!stalled || !bound.stall) return std::string(kNotReached);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*bound.stall).count();
  return "nothing could be stored for " + std::to_string(seconds) + " s";
}

// Stores the entry as a task of its own, which ends whatever becomes of the one waiting for its
// answer.
platform::rt::OneshotReceiver<WalResult<void>> start_store(std::shared_ptr<WriteWal> wal, InodeNo addr) {
  auto [answer, answered] = platform::rt::oneshot<WalResult<void>>();
  platform::rt::spawn_detached([wal = std::move(wal), addr, answer = std::move(answer)]() mutable -> Task<void> {
    WalResult<void> flushed = co_await wal->flush(addr);
    platform::discard(answer.send(std::move(flushed)), "flush_all asks every store it started for its answer");
  });
  return std::move(answered);
}

// A store's answer as start_store hands it over.
WalResult<void> answer_of(platform::Expected<WalResult<void>, platform::rt::Closed> got) {
  if (!got) return platform::Unexpected(WalError::fault("a store ended without an answer"));
  return std::move(*got);
}

}  // namespace

Task<FlushAllReport> KivoLL::flush_all(SteadyClock::time_point deadline) {
  co_return co_await flush_all(FlushBound{deadline, std::nullopt, {}});
}

Task<FlushAllReport> KivoLL::flush_all(FlushBound bound) {
  tracing::Span span(Level::Debug, kLlTarget, "KivoLL::flush_all");
  FlushAllReport report;
  std::shared_ptr<WriteWal> wal = file_wal_;
  if (!wal) co_return report;

  // The time left now: to the deadline, or to the end of the stall bound counted from the last
  // file stored, whichever comes first.
  SteadyClock::time_point last_stored = SteadyClock::now();
  bool stalled = false;
  auto time_left = [&]() -> SteadyClock::duration {
    const SteadyClock::time_point now = SteadyClock::now();
    SteadyClock::duration left = bound.deadline - now;
    stalled = false;
    if (bound.stall && last_stored + *bound.stall - now < left) {
      left = last_stored + *bound.stall - now;
      stalled = true;
    }
    return std::min(left, kLongestWait);
  };
  auto stored_one = [&] {
    last_stored = SteadyClock::now();
    if (bound.on_stored) bound.on_stored();
  };

  // A key whose flush failed is tried again while time is left, after a short delay that
  // doubles with each failure (a service that answers at once must not be hammered); its last
  // error is the answer if it is never stored. A refusal that sending the same content again
  // cannot change (WriteWal::refused_for_good) is the answer after kTriesOfARefusal tries:
  // trying it until the bound would only hold the exit. A key written during its own flush is
  // dirty again and gets another turn at once.
  struct Failed {
    std::string reason;
    SteadyClock::time_point retry_at;
    SteadyClock::duration delay = kFirstRetryDelay;
    int refusals = 0;
    bool final = false;
  };
  std::map<InodeNo, Failed> failed;
  std::set<InodeNo> stored;
  bool out_of_time = false;
  // How a store of the entry ended: stored, failed (tried again while time is left), or found
  // another one of the entry running.
  auto judge = [&](InodeNo addr, const WalResult<void>& flushed) {
    // A flush that found another one of the entry running (the sweeper's, a second store)
    // stored nothing itself: the entry's turn comes again once that one ends.
    if (flushed && wal->in_flight(addr)) return;
    if (!flushed) {
      auto [f, first] = failed.try_emplace(addr);
      if (!first) f->second.delay = std::min(f->second.delay * 2, kLastRetryDelay);
      f->second.reason = to_string(flushed.error());
      f->second.retry_at = SteadyClock::now() + f->second.delay;
      if (WriteWal::refused_for_good(flushed.error())) {
        f->second.final = ++f->second.refusals >= kTriesOfARefusal;
      } else {
        f->second.refusals = 0;
      }
      return;
    }
    failed.erase(addr);
    stored.insert(addr);
    stored_one();
  };
  // The store of flush_all's own still under way when the bound passed.
  struct UnderWay {
    InodeNo addr;
    platform::rt::OneshotReceiver<WalResult<void>> answer;
  };
  std::optional<UnderWay> under_way;
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    std::vector<InodeNo> todo;
    std::optional<SteadyClock::time_point> next_retry;
    for (InodeNo addr : wal->dirty_keys()) {
      auto f = failed.find(addr);
      if (f != failed.end() && f->second.final) continue;
      if (f == failed.end() || f->second.retry_at <= now) {
        todo.push_back(addr);
      } else if (!next_retry || f->second.retry_at < *next_retry) {
        next_retry = f->second.retry_at;
      }
    }
    if (todo.empty()) {
      if (!next_retry) break;  // everything is stored, or refused for good
      // Only failed keys are left: wait for the first of them, if time allows.
      const SteadyClock::duration left = time_left();
      if (left <= SteadyClock::duration::zero() || *next_retry - SteadyClock::now() >= left) {
        out_of_time = true;
        break;
      }
      co_await platform::rt::sleep_until(*next_retry);
      continue;
    }
    for (InodeNo addr : todo) {
      SteadyClock::duration left = time_left();
      if (left <= SteadyClock::duration::zero()) {
        out_of_time = true;
        break;
      }
      // A flush already running (the sweeper's) is waited for, then the entry flushed if it
      // is still dirty (one the sweeper stored meanwhile counts as stored).
      if (!co_await platform::rt::with_timeout(left, wal->wait_idle(addr))) {
        out_of_time = true;
        break;
      }
      left = time_left();
      platform::rt::OneshotReceiver<WalResult<void>> answer = start_store(wal, addr);
      std::optional<platform::Expected<WalResult<void>, platform::rt::Closed>> got =
          co_await platform::rt::with_timeout(left, answer.recv());
      if (!got) {
        under_way.emplace(UnderWay{addr, std::move(answer)});
        out_of_time = true;
        break;
      }
      judge(addr, answer_of(std::move(*got)));
    }
    if (out_of_time) break;
  }

  // Past the bound nothing more is started; what is under way is waited for to its end.
  if (under_way) {
    platform::Expected<WalResult<void>, platform::rt::Closed> got = co_await under_way->answer.recv();
    judge(under_way->addr, answer_of(std::move(got)));
  }
  for (InodeNo addr : wal->dirty_keys()) {
    if (wal->in_flight(addr)) co_await wal->wait_idle(addr);
  }

  for (InodeNo addr : wal->dirty_keys()) {
    ++report.still_dirty;
    auto why = failed.find(addr);
    FlushFailure failure{addr, display_path(*this, addr),
                         why != failed.end() ? why->second.reason : not_reached(bound, out_of_time && stalled)};
    // One warning per file, naming it and why: this runs when nobody is left to raise it to.
    tracing::event(Level::Warn, kLlTarget, "flush_all: file left unstored",
                   {{"path", failure.path.empty() ? "inode " + std::to_string(addr) : failure.path},
                    {"err", failure.reason}},
                   span.id());
    report.failures.push_back(std::move(failure));
    stored.erase(addr);
  }
  report.flushed = stored.size();
  co_return report;
}

}  // namespace kivo::core::ll
