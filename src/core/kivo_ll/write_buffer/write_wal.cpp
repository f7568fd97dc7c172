#include "core/kivo_ll/write_wal.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <span>

#include "platform/concurrent_map.hpp"
#include "platform/panic.hpp"
#include "platform/rt/mutex.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

using platform::Unexpected;
namespace rt = platform::rt;

std::string debug_string(const WalError& e) {
  if (const auto* b = std::get_if<WalError::Backend>(&e.value)) return "Backend(" + ll::debug_string(b->error) + ")";
  return "Fault(" + debug_string(std::get<WalError::Fault>(e.value).detail) + ")";
}

std::string to_string(const WalError& e) {
  if (const auto* b = std::get_if<WalError::Backend>(&e.value)) return ll::to_string(b->error);
  return to_string(std::get<WalError::Fault>(e.value).detail);
}

ll::LlError to_ll_error(WalError e) {
  if (auto* b = std::get_if<WalError::Backend>(&e.value)) return std::move(b->error);
  return ll::LlError{ll::LlError::Fault{std::move(std::get<WalError::Fault>(e.value).detail)}};
}

namespace {

namespace tracing = platform::tracing;
using tracing::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kivo_core::write_wal";

// Inode numbers are sequential: they spread over the shards as they are.
struct AddrHash {
  std::size_t operator()(ll::InodeNo n) const noexcept { return static_cast<std::size_t>(n); }
};

std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One flush of one entry. Its mutex is held by the flush from start to end, so that waiting for
// the flush is locking it once.
struct Flight {
  rt::AsyncMutex running;
};

}  // namespace

// One buffered file. `content`, `version`, `pin` and `stored_oid` change only under the map's
// key lock of the entry's number; the flags and timestamps also sit under `m` so that the
// sweep and the flush guard read and clear them without that lock. `repo` never changes.
struct WalEntry {
  WalEntry(HeapBuf c, client::BlobId oid, RepoKey r, Clock::time_point now)
      : content(std::move(c)), stored_oid(oid), repo(std::move(r)), last_write(now), dirty_since(now) {}

  HeapBuf content;
  std::uint64_t version = 0;
  ll::InodeRef pin;  // counted while dirty
  client::BlobId stored_oid;
  const RepoKey repo;

  mutable std::mutex m;
  Clock::time_point last_write;
  Clock::time_point dirty_since;
  bool dirty = false;
  bool in_flight = false;
  std::shared_ptr<Flight> flight;  // while in flight
  // After a refusal that retrying cannot fix: the sweep leaves the entry alone until `retry_at`,
  // and the next such refusal doubles `refused_delay` (zero: the last flush was not refused).
  // Both hold for the content refused only: a write ends them.
  Clock::time_point retry_at{};
  std::chrono::milliseconds refused_delay{0};
  // Counts writes, so that a flush tells whether the content it sent is still the entry's.
  std::uint64_t writes = 0;

  struct Flags {
    Clock::time_point last_write, dirty_since, retry_at;
    bool dirty, in_flight;
  };
  Flags flags() const {
    std::lock_guard lk(m);
    return {last_write, dirty_since, retry_at, dirty, in_flight};
  }
};

struct WriteWal::Entries {
  platform::ConcurrentMap<ll::InodeNo, std::shared_ptr<WalEntry>, AddrHash> map{64};
};

namespace {

// Ends a flight on every exit of a flush (success, failure, cancellation): clears the entry's
// flag and lets waiters in. It holds the entry itself, so an entry removed meanwhile (or a new
// one of the same number) is never confused with it.
class FlushGuard {
 public:
  FlushGuard(std::shared_ptr<WalEntry> entry, std::shared_ptr<Flight> flight, rt::MutexGuard running)
      : entry_(std::move(entry)), flight_(std::move(flight)), running_(std::move(running)) {}
  FlushGuard(const FlushGuard&) = delete;
  FlushGuard& operator=(const FlushGuard&) = delete;
  ~FlushGuard() {
    {
      std::lock_guard lk(entry_->m);
      entry_->in_flight = false;
      if (entry_->flight == flight_) entry_->flight.reset();
    }
    running_.unlock();
  }

 private:
  std::shared_ptr<WalEntry> entry_;
  std::shared_ptr<Flight> flight_;  // declared before its guard: the mutex outlives the unlock
  rt::MutexGuard running_;
};

// Marks a locked entry written at `now`: a clean entry turns dirty and takes a fresh pin (the
// pin it held before, if any, is handed back to be dropped after the key lock is released).
ll::InodeRef mark_written(WalEntry& entry, Clock::time_point now, WalBackend& backend, ll::InodeNo addr) {
  ll::InodeRef released;
  bool was_dirty;
  {
    std::lock_guard lk(entry.m);
    was_dirty = entry.dirty;
  }
  if (!was_dirty) {
    released = std::move(entry.pin);
    entry.pin = backend.pin(addr);  // counting takes an inode-table shard lock: no `m` held here
  }
  {
    std::lock_guard lk(entry.m);
    if (!was_dirty) entry.dirty_since = now;
    entry.dirty = true;
    entry.last_write = now;
    // New content: a delay that a refusal of the old one set does not hold for it.
    entry.retry_at = Clock::time_point{};
    entry.refused_delay = std::chrono::milliseconds::zero();
    ++entry.writes;
  }
  ++entry.version;
  return released;
}

// Whether the service refused the content for a reason that sending it again cannot change: a
// request too large (gRPC reports it as resource exhausted; the client as out of range), an
// argument or a precondition it rejects, a path it does not have, a key without the right.
bool retrying_cannot_fix(const ll::LlError& error) {
  const auto* data = error.get_if<ll::LlError::Data>();
  const auto* sdk = data ? data->error.get_if<DataError::Sdk>() : nullptr;
  const client::VcsError* vcs = sdk ? sdk->inner.source.vcs() : nullptr;
  if (vcs == nullptr) return false;
  switch (vcs->code()) {
    case client::StatusCode::kResourceExhausted:
    case client::StatusCode::kInvalidArgument:
    case client::StatusCode::kNotFound:
    case client::StatusCode::kFailedPrecondition:
    case client::StatusCode::kPermissionDenied:
    case client::StatusCode::kOutOfRange:
      return true;
    default:
      return false;
  }
}

// Records how a flush of the entry ended at `now`: a refusal that retrying cannot fix puts the
// next sweep's attempt off by a delay that doubles with each such refusal, up to the cap; any
// other outcome, or a refusal of content the entry no longer holds (`writes` moved since the
// flush took its copy at `sent`), lets the sweep try at its next due tick again.
void note_flush_outcome(WalEntry& entry, const ll::LlError* failure, std::uint64_t sent, Clock::time_point now) {
  std::lock_guard lk(entry.m);
  if (failure == nullptr || !retrying_cannot_fix(*failure) || entry.writes != sent) {
    entry.refused_delay = std::chrono::milliseconds::zero();
    entry.retry_at = Clock::time_point{};
    return;
  }
  entry.refused_delay = entry.refused_delay == std::chrono::milliseconds::zero()
                            ? WriteWal::kFirstRefusedRetry
                            : std::min(entry.refused_delay * 2, WriteWal::kLastRefusedRetry);
  entry.retry_at = now + entry.refused_delay;
}

// Whether `since` lies at least `wait` before `now` (an instant after `now` never does).
bool elapsed(Clock::time_point since, Clock::time_point now, std::chrono::milliseconds wait) {
  return since <= now && now - since >= wait;
}

}  // namespace

WriteWal::WriteWal(MmapHeap heap, ll::WalConfig config, std::unique_ptr<WalBackend> backend,
                   std::shared_ptr<platform::Clock> clock)
    : heap_(std::move(heap)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : platform::SystemClock::shared()),
      entries_(std::make_unique<Entries>()) {}

WriteWal::~WriteWal() {
  // Entries (their buffers and pins) go while the heap is still mapped; nothing is flushed.
  entries_->map.clear();
  entries_.reset();
}

ll::Task<WalResult<void>> WriteWal::ensure_entry(ll::InodeNo addr) {
  if (entries_->map.contains(addr)) co_return WalResult<void>{};
  auto self = shared_from_this();
  ll::LlResult<WalBackend::Stored> stored = co_await backend_->load_stored_content(addr);
  if (!stored) co_return Unexpected(WalError::backend(std::move(stored.error())));
  auto content = HeapBuf::from_slice(heap_, stored->content);
  if (!content) co_return Unexpected(WalError::system(content.error()));
  auto entry = std::make_shared<WalEntry>(std::move(*content), stored->oid, std::move(stored->repo),
                                          clock_->now_steady());
  // Another first touch may have won meanwhile: its entry stays, ours goes (after the map's lock).
  entries_->map.insert_if_absent(addr, std::move(entry));
  co_return WalResult<void>{};
}

template <class Edit>
ll::Task<WalResult<void>> WriteWal::change_content(ll::InodeNo addr, const char* what, Edit edit,
                                                   Applied applied) {
  auto self = shared_from_this();
  if (WalResult<void> ensured = co_await ensure_entry(addr); !ensured) co_return ensured;
  const Clock::time_point now = clock_->now_steady();
  // Dropped after the key lock (declared before it): a pin given back, an entry refused.
  ll::InodeRef released;
  ll::InodeRef refused_pin;
  std::optional<std::shared_ptr<WalEntry>> refused;
  auto key = co_await entries_->map.lock_entry(addr);
  std::optional<std::shared_ptr<WalEntry>> found = key.get();
  if (!found) co_return Unexpected(WalError::fault(std::string("wal ") + what + ": key missing on update"));
  WalEntry& entry = **found;
  if (WalResult<void> edited = edit(entry.content); !edited) co_return edited;
  released = mark_written(entry, now, *backend_, addr);
  // Nothing from here on waits: the change and what its caller records with it are one step,
  // whatever becomes of the task (a cancellation included).
  if (applied && !applied(entry.content.size())) {
    refused = key.remove();
    refused_pin = std::move(entry.pin);
  }
  co_return WalResult<void>{};
}

ll::Task<WalResult<void>> WriteWal::write(ll::InodeNo addr, std::uint64_t offset, std::string_view bytes,
                                          Applied applied) {
  return change_content(addr, "write", [this, offset, bytes](HeapBuf& content) -> WalResult<void> {
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset)
      return Unexpected(WalError::fault("write offset overflow"));
    const std::uint64_t end = offset + bytes.size();
    if (end > content.capacity()) {
      if (auto grown = content.reserve(heap_, end); !grown) return Unexpected(WalError::system(grown.error()));
    }
    content.write_at(offset, as_bytes(bytes));
    return {};
  }, std::move(applied));
}

ll::Task<WalResult<void>> WriteWal::truncate(ll::InodeNo addr, std::uint64_t size, Applied applied) {
  return change_content(addr, "truncate", [this, size](HeapBuf& content) -> WalResult<void> {
    if (size <= content.size()) {
      content.truncate(size);
      return {};
    }
    if (size > content.capacity()) {
      if (auto grown = content.reserve(heap_, size); !grown) return Unexpected(WalError::system(grown.error()));
    }
    content.extend_zeroed(size);
    return {};
  }, std::move(applied));
}

ll::Task<WalResult<void>> WriteWal::replace(ll::InodeNo addr, std::string_view bytes, Applied applied) {
  return change_content(addr, "replace", [this, bytes](HeapBuf& content) -> WalResult<void> {
    // Room first: a content that cannot grow leaves the entry as it was.
    if (bytes.size() > content.capacity()) {
      if (auto grown = content.reserve(heap_, bytes.size()); !grown)
        return Unexpected(WalError::system(grown.error()));
    }
    content.truncate(0);
    content.write_at(0, as_bytes(bytes));
    return {};
  }, std::move(applied));
}

ll::Task<std::optional<std::string>> WriteWal::read(ll::InodeNo addr, std::uint64_t offset, std::uint32_t size) {
  if (!entries_->map.contains(addr)) co_return std::nullopt;
  auto self = shared_from_this();
  auto key = co_await entries_->map.lock_entry(addr);
  std::optional<std::shared_ptr<WalEntry>> found = key.get();
  if (!found) co_return std::nullopt;
  const std::string_view content = (*found)->content.view();
  const std::uint64_t start = std::min<std::uint64_t>(offset, content.size());
  const std::uint64_t end = std::min<std::uint64_t>(content.size(), start + size);
  co_return std::string(content.substr(start, end - start));
}

ll::Task<std::optional<std::string>> WriteWal::read_all(ll::InodeNo addr) {
  if (!entries_->map.contains(addr)) co_return std::nullopt;
  auto self = shared_from_this();
  auto key = co_await entries_->map.lock_entry(addr);
  std::optional<std::shared_ptr<WalEntry>> found = key.get();
  if (!found) co_return std::nullopt;
  co_return std::string((*found)->content.view());
}

ll::Task<std::optional<std::uint64_t>> WriteWal::buffered_size(ll::InodeNo addr) {
  if (!entries_->map.contains(addr)) co_return std::nullopt;
  auto self = shared_from_this();
  auto key = co_await entries_->map.lock_entry(addr);
  std::optional<std::shared_ptr<WalEntry>> found = key.get();
  if (!found) co_return std::nullopt;
  co_return (*found)->content.size();
}

struct WriteWal::Departure {
  std::shared_ptr<WalEntry> entry;
  std::string copy;
  std::uint64_t version = 0;
  std::uint64_t sent = 0;  // the entry's write count when its content was copied
  std::unique_ptr<FlushGuard> guard;
};

ll::Task<std::optional<WriteWal::Departure>> WriteWal::depart(ll::InodeNo addr, bool& busy) {
  busy = false;
  auto key = co_await entries_->map.lock_entry(addr);
  std::optional<std::shared_ptr<WalEntry>> found = key.get();
  if (!found) co_return std::nullopt;
  Departure d;
  d.entry = std::move(*found);
  auto flight = std::make_shared<Flight>();
  std::optional<rt::MutexGuard> running = flight->running.try_lock();  // a fresh mutex: always free
  {
    std::lock_guard lk(d.entry->m);
    busy = d.entry->in_flight;
    if (!d.entry->dirty || d.entry->in_flight) co_return std::nullopt;
    d.entry->in_flight = true;
    d.entry->flight = flight;
    d.sent = d.entry->writes;
  }
  d.guard = std::make_unique<FlushGuard>(d.entry, std::move(flight), std::move(*running));
  d.copy.assign(d.entry->content.view());
  d.version = d.entry->version;
  co_return std::move(d);
}

ll::Task<WalResult<void>> WriteWal::land(ll::InodeNo addr, Departure& d, ll::LlResult<ll::FlushOutcome> stored) {
  note_flush_outcome(*d.entry, stored ? nullptr : &stored.error(), d.sent, clock_->now_steady());
  if (!stored) co_return Unexpected(WalError::backend(std::move(stored.error())));

  ll::InodeRef released;  // dropped after the key lock (declared before it)
  {
    auto key = co_await entries_->map.lock_entry(addr);
    std::optional<std::shared_ptr<WalEntry>> now_there = key.get();
    // Clean only if this very entry is still buffered and nothing was written meanwhile.
    if (now_there && now_there->get() == d.entry.get() && d.entry->version == d.version) {
      if (stored->blob_id) d.entry->stored_oid = *stored->blob_id;
      released = std::move(d.entry->pin);
      std::lock_guard lk(d.entry->m);
      d.entry->dirty = false;
    }
  }
  co_return WalResult<void>{};
}

ll::Task<WalResult<void>> WriteWal::flush(ll::InodeNo addr) {
  auto self = shared_from_this();
  bool busy = false;
  std::optional<Departure> flight = co_await depart(addr, busy);
  if (!flight) co_return WalResult<void>{};  // nothing to store, or a flush of it already runs

  tracing::Span span(Level::Debug, kTarget, "KivoLL::flush_stored_content",
                     {{"ino", addr}, {"content_len", static_cast<std::uint64_t>(flight->copy.size())}});
  ll::LlResult<ll::FlushOutcome> stored = co_await backend_->flush_stored_content(addr, std::move(flight->copy));
  co_return co_await land(addr, *flight, std::move(stored));
}

ll::Task<std::vector<WalResult<void>>> WriteWal::flush_together(std::vector<ll::InodeNo> addrs) {
  auto self = shared_from_this();
  std::vector<WalResult<void>> answers(addrs.size());
  // Each address once; answers go to every place it was asked at.
  std::vector<ll::InodeNo> unique = addrs;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());

  std::vector<ll::InodeNo> departed;
  std::vector<Departure> flights;
  for (ll::InodeNo addr : unique) {
    // A flush of the entry already running (the sweeper's) is waited for: what this store
    // answers is whether the content the entry holds once it ended is stored.
    for (;;) {
      co_await wait_idle(addr);
      bool busy = false;
      std::optional<Departure> flight = co_await depart(addr, busy);
      if (flight) {
        departed.push_back(addr);
        flights.push_back(std::move(*flight));
      }
      if (!busy) break;  // another flight began between the wait and the look: wait for it too
    }
  }

  std::map<ll::InodeNo, WalError> failed;
  if (!flights.empty()) {
    std::vector<ll::ContentToStore> files;
    files.reserve(flights.size());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < flights.size(); ++i) {
      bytes += flights[i].copy.size();
      files.push_back(ll::ContentToStore{departed[i], std::move(flights[i].copy)});
    }
    tracing::Span span(Level::Debug, kTarget, "KivoLL::store_contents",
                       {{"files", static_cast<std::uint64_t>(files.size())}, {"content_len", bytes}});
    std::vector<ll::LlResult<ll::FlushOutcome>> stored = co_await backend_->store_contents(std::move(files));
    if (stored.size() != flights.size())
      throw platform::Panic("store_contents answered for another number of files");
    for (std::size_t i = 0; i < flights.size(); ++i) {
      WalResult<void> landed = co_await land(departed[i], flights[i], std::move(stored[i]));
      flights[i].guard.reset();  // the flight ends here, not when the last one has landed
      if (!landed) failed.emplace(departed[i], std::move(landed.error()));
    }
  }
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (auto it = failed.find(addrs[i]); it != failed.end()) answers[i] = Unexpected(it->second);
  }
  co_return answers;
}

ll::Task<std::vector<ll::LlResult<ll::FlushOutcome>>> WalBackend::store_contents(
    std::vector<ll::ContentToStore> files) {
  std::vector<ll::LlResult<ll::FlushOutcome>> outcomes;
  outcomes.reserve(files.size());
  for (ll::ContentToStore& file : files)
    outcomes.push_back(co_await flush_stored_content(file.ino, std::move(file.content)));
  co_return outcomes;
}

ll::Task<void> WriteWal::remove(ll::InodeNo addr) {
  auto self = shared_from_this();
  std::shared_ptr<WalEntry> removed;  // dropped after the key lock
  ll::InodeRef pin;
  {
    auto key = co_await entries_->map.lock_entry(addr);
    std::optional<std::shared_ptr<WalEntry>> taken = key.remove();
    if (!taken) co_return;
    removed = std::move(*taken);
    pin = std::move(removed->pin);
  }
}

WalResult<HeapBuf> WriteWal::prepare_content(std::string_view content) {
  auto buffer = HeapBuf::from_slice(heap_, content);
  if (!buffer) return Unexpected(WalError::system(buffer.error()));
  return std::move(*buffer);
}

ll::Task<void> WriteWal::adopt_stored(ll::InodeNo addr, HeapBuf&& content, client::BlobId oid, RepoKey repo) {
  auto self = shared_from_this();
  auto entry = std::make_shared<WalEntry>(std::move(content), oid, std::move(repo), clock_->now_steady());
  std::shared_ptr<WalEntry> replaced;  // dropped after the key lock
  ll::InodeRef pin;
  {
    auto key = co_await entries_->map.lock_entry(addr);
    if (std::optional<std::shared_ptr<WalEntry>> old = key.set(std::move(entry))) {
      replaced = std::move(*old);
      pin = std::move(replaced->pin);
    }
  }
  co_return;
}

ll::Task<void> WriteWal::wait_idle(ll::InodeNo addr) {
  std::optional<std::shared_ptr<WalEntry>> entry = entries_->map.get(addr);
  if (!entry) co_return;
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lk((*entry)->m);
    flight = (*entry)->flight;
  }
  if (!flight) co_return;
  // The flush holds this mutex from start to end.
  rt::MutexGuard done = co_await flight->running.lock();
}

ll::Task<std::size_t> WriteWal::remove_repo(const RepoKey& repo) {
  auto self = shared_from_this();
  std::vector<ll::InodeNo> keys;
  entries_->map.for_each([&](ll::InodeNo addr, const std::shared_ptr<WalEntry>& e) {
    if (e->repo == repo) keys.push_back(addr);
  });
  std::size_t removed = 0;
  for (ll::InodeNo addr : keys) {
    std::shared_ptr<WalEntry> taken;
    ll::InodeRef pin;
    {
      auto key = co_await entries_->map.lock_entry(addr);
      std::optional<std::shared_ptr<WalEntry>> now_there = key.get();
      if (!now_there || (*now_there)->repo != repo) continue;
      taken = std::move(*key.remove());
      pin = std::move(taken->pin);
    }
    ++removed;
  }
  co_return removed;
}

bool WriteWal::has_entry(ll::InodeNo addr) const { return entries_->map.contains(addr); }

bool WriteWal::refused_for_good(const WalError& error) {
  const auto* backend = std::get_if<WalError::Backend>(&error.value);
  return backend != nullptr && retrying_cannot_fix(backend->error);
}

bool WriteWal::in_flight(ll::InodeNo addr) const {
  std::optional<std::shared_ptr<WalEntry>> entry = entries_->map.get(addr);
  return entry && (*entry)->flags().in_flight;
}

std::size_t WriteWal::entry_count() const { return entries_->map.size(); }

std::vector<ll::InodeNo> WriteWal::dirty_keys(std::optional<RepoKey> repo) const {
  std::vector<ll::InodeNo> keys;
  entries_->map.for_each([&](ll::InodeNo addr, const std::shared_ptr<WalEntry>& e) {
    if (repo && e->repo != *repo) return;
    if (e->flags().dirty) keys.push_back(addr);
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

ll::Task<void> WriteWal::sweep(Clock::time_point now, std::chrono::milliseconds idle, std::chrono::milliseconds max_age) {
  auto self = shared_from_this();
  std::vector<ll::InodeNo> due;
  entries_->map.for_each([&](ll::InodeNo addr, const std::shared_ptr<WalEntry>& e) {
    const WalEntry::Flags f = e->flags();
    if (f.dirty && !f.in_flight && f.retry_at <= now &&
        (elapsed(f.last_write, now, idle) || elapsed(f.dirty_since, now, max_age)))
      due.push_back(addr);
  });
  std::sort(due.begin(), due.end());
  for (ll::InodeNo addr : due) {
    WalResult<void> flushed = co_await flush(addr);
    if (!flushed) {
      tracing::event(Level::Warn, kTarget, "write_wal sweeper: flush failed",
                     {{"path", backend_->display_path(addr)}, {"err", to_string(flushed.error())}});
    }
  }
}

bool WriteWal::set_sweeper(std::shared_ptr<void> handle) {
  std::lock_guard lk(sweeper_mu_);
  if (sweeper_) return false;
  sweeper_ = std::move(handle);
  return true;
}

bool WriteWal::has_sweeper() const {
  std::lock_guard lk(sweeper_mu_);
  return static_cast<bool>(sweeper_);
}

}  // namespace kivo::core
