// KivoLL::flush_all: store every dirty write-buffer entry now, for the moments when buffered
// writes would otherwise be lost (interpreter exit, the filesystem object going away).
#include <map>
#include <set>

#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/write_wal.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using tracing::Level;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotReached = "not stored before the deadline";

// "org/repo/path" of the inode, or empty when its location cannot be resolved any more.
std::string display_path(const KivoLL& engine, InodeNo addr) {
  LlResult<RepoLocation> where = engine.resolve_repo_location(addr);
  if (!where) return {};
  std::string path = where->org + "/" + where->repo;
  if (!where->path.empty()) path += "/" + where->path;
  return path;
}

}  // namespace

Task<FlushAllReport> KivoLL::flush_all(SteadyClock::time_point deadline) {
  tracing::Span span(Level::Debug, kLlTarget, "KivoLL::flush_all");
  FlushAllReport report;
  std::shared_ptr<WriteWal> wal = file_wal_;
  if (!wal) co_return report;

  // A key whose flush failed is not tried again in this call (its error is the answer); a key
  // written during its own flush is dirty again and gets another turn while time is left.
  std::map<InodeNo, std::string> failed;
  std::set<InodeNo> stored;
  for (;;) {
    std::vector<InodeNo> todo;
    for (InodeNo addr : wal->dirty_keys()) {
      if (!failed.contains(addr)) todo.push_back(addr);
    }
    if (todo.empty()) break;
    bool out_of_time = false;
    for (InodeNo addr : todo) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        out_of_time = true;
        break;
      }
      // A flush already running (the sweeper's) is waited for, then the entry flushed if it
      // is still dirty.
      if (!co_await platform::rt::with_timeout(left, wal->wait_idle(addr))) {
        out_of_time = true;
        break;
      }
      auto flushed = co_await platform::rt::with_timeout(deadline - SteadyClock::now(), wal->flush(addr));
      if (!flushed) {
        out_of_time = true;
        break;
      }
      if (!*flushed) {
        failed.emplace(addr, to_string(flushed->error()));
        continue;
      }
      stored.insert(addr);
    }
    if (out_of_time) break;
  }

  for (InodeNo addr : wal->dirty_keys()) {
    ++report.still_dirty;
    auto why = failed.find(addr);
    report.failures.push_back(
        FlushFailure{addr, display_path(*this, addr), why != failed.end() ? why->second : std::string(kNotReached)});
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
