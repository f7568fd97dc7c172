// KivoLL::flush_all: store every dirty write-buffer entry now, for the moments when buffered
// writes would otherwise be lost (interpreter exit, the filesystem object going away).
#include <map>
#include <set>

#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/wal.hpp"
#include "core/kivo_ll/write_wal.hpp"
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

// Why an entry was left: the deadline passed, or nothing could be stored for the stall bound.
std::string not_reached(const FlushBound& bound, bool stalled) {
  if (!stalled || !bound.stall) return std::string(kNotReached);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*bound.stall).count();
  return "nothing could be stored for " + std::to_string(seconds) + " s";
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

  // A key whose flush failed is not tried again in this call (its error is the answer); a key
  // written during its own flush is dirty again and gets another turn while time is left.
  std::map<InodeNo, std::string> failed;
  std::set<InodeNo> stored;
  bool out_of_time = false;
  for (;;) {
    std::vector<InodeNo> todo;
    for (InodeNo addr : wal->dirty_keys()) {
      if (!failed.contains(addr)) todo.push_back(addr);
    }
    if (todo.empty()) break;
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
      auto flushed = co_await platform::rt::with_timeout(left, wal->flush(addr));
      if (!flushed) {
        out_of_time = true;
        break;
      }
      if (!*flushed) {
        failed.emplace(addr, to_string(flushed->error()));
        continue;
      }
      stored.insert(addr);
      stored_one();
    }
    if (out_of_time) break;
  }

  for (InodeNo addr : wal->dirty_keys()) {
    ++report.still_dirty;
    auto why = failed.find(addr);
    report.failures.push_back(FlushFailure{addr, display_path(*this, addr),
                                           why != failed.end() ? why->second : not_reached(bound, out_of_time && stalled)});
    stored.erase(addr);
  }
  report.flushed = stored.size();
  if (report.still_dirty != 0) {
    tracing::event(Level::Warn, kLlTarget, "flush_all: entries left unstored",
                   {{"still_dirty", static_cast<std::uint64_t>(report.still_dirty)}}, span.id());
  }
  co_return report;
}

}  // namespace kivo::core::ll
