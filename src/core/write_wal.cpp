/*
 * Converts WalError values to text and to the lower layer's LlError, and builds the WriteWal
 * object. WriteWal owns the mapped heap, the WAL configuration, the backend, a clock and the entry
 * table. A WalError holds either a Backend alternative wrapping an ll::LlError or a Fault carrying
 * a FaultDetail, and each conversion tests for Backend first. The sweeper slot is guarded by its
 * own mutex and can be filled only once.
 */
#include "core/write_wal.hpp"

#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

using platform::Unexpected;

std::string debug_string(const WalError& e) {
  if (const auto* b = std::get_if<WalError::Backend>(&e.value)) return "Backend(" + ll::debug_string(b->error) + ")";
  return "Fault(" + debug_string(std::get<WalError::Fault>(e.value).detail) + ")";
}

std::string to_string(const WalError& e) {
  if (const auto* b = std::get_if<WalError::Backend>(&e.value)) return ll::to_string(b->error);
  return to_string(std::get<WalError::Fault>(e.value).detail);
}

// A backend error passes through unchanged, so callers above see the lower layer's own error. A
// fault is rewrapped as the LlError Fault alternative with the same detail, so its display text
// does not change.
ll::LlError to_ll_error(WalError e) {
  if (auto* b = std::get_if<WalError::Backend>(&e.value)) return std::move(b->error);
  return ll::LlError{ll::LlError::Fault{std::move(std::get<WalError::Fault>(e.value).detail)}};
}

struct WriteWal::Entries {};

WriteWal::WriteWal(MmapHeap heap, ll::WalConfig config, std::unique_ptr<WalBackend> backend,
                   std::shared_ptr<platform::Clock> clock)
    : heap_(std::move(heap)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : platform::SystemClock::shared()),
      entries_(std::make_unique<Entries>()) {}

WriteWal::~WriteWal() {
  // Entries (their buffers and pins) go while the heap is still mapped.
  entries_.reset();
}

ll::Task<WalResult<void>> WriteWal::ensure_entry(ll::InodeNo) { co_return Unexpected(WalError::fault("not built yet")); }
ll::Task<WalResult<void>> WriteWal::write(ll::InodeNo, std::uint64_t, std::string_view) {
  co_return Unexpected(WalError::fault("not built yet"));
}
ll::Task<WalResult<void>> WriteWal::truncate(ll::InodeNo, std::uint64_t) {
  co_return Unexpected(WalError::fault("not built yet"));
}
ll::Task<std::optional<std::string>> WriteWal::read(ll::InodeNo, std::uint64_t, std::uint32_t) { co_return std::nullopt; }
ll::Task<WalResult<void>> WriteWal::flush(ll::InodeNo) { co_return Unexpected(WalError::fault("not built yet")); }
ll::Task<void> WriteWal::remove(ll::InodeNo) { co_return; }
ll::Task<void> WriteWal::wait_idle(ll::InodeNo) { co_return; }
ll::Task<std::size_t> WriteWal::remove_repo(const RepoKey&) { co_return 0; }
bool WriteWal::has_entry(ll::InodeNo) const { return false; }
std::vector<ll::InodeNo> WriteWal::dirty_keys(std::optional<RepoKey>) const { return {}; }
ll::Task<void> WriteWal::sweep(std::chrono::steady_clock::time_point, std::chrono::milliseconds,
                               std::chrono::milliseconds) {
  co_return;
}
std::size_t WriteWal::entry_count() const { return 0; }

bool WriteWal::set_sweeper(std::shared_ptr<void> handle) {
  std::lock_guard lk(sweeper_mu_);
  // Only the first handle is kept. A later call returns false and does not store its handle,
  // leaving the existing one in place.
  if (sweeper_) return false;
  sweeper_ = std::move(handle);
  return true;
}

bool WriteWal::has_sweeper() const {
  std::lock_guard lk(sweeper_mu_);
  return static_cast<bool>(sweeper_);
}

}  // namespace kivo::core
