// WriteWal: the engine's write-back buffer of whole-file contents for stored files.
//
// A write or truncation of a stored file changes a copy of the whole file held here (in a
// HeapBuf of the buffer's own memory-mapped heap); reads of the file answer from that copy; the
// sweeper (LeakyBucket) later stores each changed copy through the engine's
// `flush_stored_content`. Despite the name nothing is logged or replayed: the chunk files are
// never read back and go with the heap.
//
// Per entry (one per inode number): absent -> clean (first touch loads the stored content) ->
// dirty (written; the entry pins its inode so it is not evicted) -> in flight (a flush runs) ->
// clean (flush stored this version) or dirty (written meanwhile, or the flush failed). A failed
// entry is swept again at the next due tick, or, after a refusal that retrying cannot fix, once
// a growing delay has passed (see kFirstRefusedRetry).
//
// Ownership: the engine holds the buffer (`file_wal`) by shared reference; the sweeper holds it
// weakly and strongly only during a sweep. The buffer reaches the engine only through its
// WalBackend, which holds the engine weakly. The buffer owns its heap and its entries; its
// destructor drops the entries (and their pins) before the heap unmaps.
//
// Thread-safety and locks: every public function may be called from any task. An entry's
// content, version, pin and stored id change only under that entry's asynchronous key lock,
// which is never held across a backend call or a service call; the flags and timestamps the
// sweep scans are also kept under a small per-entry mutex so that the sweep and the flush guard
// read and clear them without the key lock. Calls: the heap, the backend, the clock, tracing.
// Defined in write_buffer/write_wal.cpp, beside its sweeper and the engine's side of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/ids.hpp"
#include "core/kivo_data/types.hpp"
#include "core/kivo_ll/engine_config.hpp"
#include "core/kivo_ll/heaps/mmap_heap.hpp"
#include "core/kivo_ll/inode_ref.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "core/shared/fault_detail.hpp"
#include "platform/clock.hpp"
#include "platform/expected.hpp"
#include "platform/io_error.hpp"
#include "platform/rt/task.hpp"

namespace kivo::core {

// The error of write-buffer operations: the engine's error, or a fault of the buffer itself.
struct WalError {
  struct Backend {
    ll::LlError error;
  };
  struct Fault {
    FaultDetail detail;
  };
  std::variant<Backend, Fault> value;

  static WalError backend(ll::LlError e) { return WalError{Backend{std::move(e)}}; }
  static WalError fault(std::string_view message, std::source_location where = std::source_location::current()) {
    return WalError{Fault{FaultDetail::internal(std::string(message), where)}};
  }
  static WalError system(const platform::IoError& e, std::source_location where = std::source_location::current()) {
    return WalError{Fault{FaultDetail::system(e, where)}};
  }
};

// "Backend(<LlError debug form>)" or "Fault(<detail debug form>)".
std::string debug_string(const WalError& e);
// The display text of what it carries.
std::string to_string(const WalError& e);
// Backend -> the carried error; Fault -> LlError Fault with the same detail.
ll::LlError to_ll_error(WalError e);

template <class T>
using WalResult = platform::Expected<T, WalError>;

// The engine side of the buffer, reached weakly (engine_wal_backend.hpp implements it).
class WalBackend {
 public:
  virtual ~WalBackend() = default;
  // A file's stored content, the id it was stored under (20 zero bytes for a conflicted file,
  // whose content is its conflict text) and its repository.
  struct Stored {
    std::string content;
    client::BlobId oid;
    RepoKey repo;
  };
  virtual ll::Task<ll::LlResult<Stored>> load_stored_content(ll::InodeNo addr) = 0;
  virtual ll::Task<ll::LlResult<ll::FlushOutcome>> flush_stored_content(ll::InodeNo addr, std::string content) = 0;
  // Several files' contents stored together: one outcome per file, in order, each as
  // flush_stored_content's. By default each file is flushed alone, one after another.
  virtual ll::Task<std::vector<ll::LlResult<ll::FlushOutcome>>> store_contents(
      std::vector<ll::ContentToStore> files);
  // A counted handle on the inode (counting nothing when the engine or the inode is gone).
  virtual ll::InodeRef pin(ll::InodeNo addr) = 0;
  // "org/repo/path" of the inode for reports, or empty when it cannot be told any more.
  virtual std::string display_path(ll::InodeNo addr) = 0;
};

class WriteWal : public std::enable_shared_from_this<WriteWal> {
 public:
  // A flush the service refuses with a status that sending the same request again cannot
  // change (resource exhausted, invalid argument, not found, failed precondition, permission
  // denied; out of range, the client's form of a message over a size limit) leaves its entry
  // dirty as any failed flush does, but the sweep next tries it only after this delay, doubled
  // after each further such refusal up to the last; any other outcome of a flush ends the
  // delay, and so does a write (the delay is for sending the same content again: new content,
  // also one written while the refused flush ran, is due as any write is). A direct `flush` (a
  // switch, a rename, the store at exit) is never put off.
  static constexpr std::chrono::milliseconds kFirstRefusedRetry{1000};
  static constexpr std::chrono::milliseconds kLastRefusedRetry{60000};

  // Takes the heap over. An empty buffer with no sweeper; the engine shares it at once.
  WriteWal(MmapHeap heap, ll::WalConfig config, std::unique_ptr<WalBackend> backend,
           std::shared_ptr<platform::Clock> clock);
  ~WriteWal();
  WriteWal(const WriteWal&) = delete;
  WriteWal& operator=(const WriteWal&) = delete;

  // What a change of an entry's content tells its caller in the same step, under the entry's
  // lock, once the content is changed: the new length. The caller records what goes with the
  // content (the inode's size and time) there, so that nobody who orders themselves by the
  // entry sees the one without the other; it answers false when the content can never be
  // stored (its inode was retired meanwhile), and the entry is then dropped in that same step.
  // Must not wait, take the entry's lock or drop an inode handle.
  using Applied = std::function<bool(std::uint64_t length)>;

  // First touch: an entry made from the stored content (clean, version 0) unless one exists.
  ll::Task<WalResult<void>> ensure_entry(ll::InodeNo addr);
  // Writes `bytes` at `offset` (zero-filling a gap), marking the entry dirty. `bytes` must
  // outlive the await.
  ll::Task<WalResult<void>> write(ll::InodeNo addr, std::uint64_t offset, std::string_view bytes, Applied applied = {});
  // Cuts or zero-extends the content to `size`, marking the entry dirty (even at the same size).
  ll::Task<WalResult<void>> truncate(ll::InodeNo addr, std::uint64_t size, Applied applied = {});
  // Makes `bytes` the whole content in one step under the entry's lock, marking the entry dirty:
  // a read or a flush sees the old content or the new one, never an emptied file. `bytes` must
  // outlive the await.
  ll::Task<WalResult<void>> replace(ll::InodeNo addr, std::string_view bytes, Applied applied = {});
  // Bytes [min(offset, len), min(offset + size, len)) of the buffered content; nothing when the
  // buffer holds no entry for the inode.
  ll::Task<std::optional<std::string>> read(ll::InodeNo addr, std::uint64_t offset, std::uint32_t size);
  // The whole buffered content, copied in one step under the entry's lock; nothing when the
  // buffer holds no entry for the inode.
  ll::Task<std::optional<std::string>> read_all(ll::InodeNo addr);
  // The length of the buffered content; nothing when the buffer holds no entry for the inode.
  ll::Task<std::optional<std::uint64_t>> buffered_size(ll::InodeNo addr);
  // Stores the entry's content now through the backend. A missing, clean or in-flight entry is
  // left alone (success at once, no waiting).
  ll::Task<WalResult<void>> flush(ll::InodeNo addr);
  // Stores the content of these entries now, all together (the backend's store_contents): a
  // flush of one already running is waited for first, then each entry still dirty is sent; a
  // missing or clean entry needs nothing. One answer per address, in order. An entry whose store
  // failed stays dirty, as after a failed flush; one written meanwhile stays dirty with its new
  // content. Never put off by a refusal's delay (see kFirstRefusedRetry).
  ll::Task<std::vector<WalResult<void>>> flush_together(std::vector<ll::InodeNo> addrs);
  // Drops the entry (content discarded, pin released); a flush in flight for it changes nothing
  // when it ends.
  ll::Task<void> remove(ll::InodeNo addr);
  // A copy of `content` in this buffer's heap, for adopt_stored: taken before the content is
  // sent, so that a heap out of room (a full disk) refuses the operation before anything is done.
  WalResult<HeapBuf> prepare_content(std::string_view content);
  // Makes `content` (from prepare_content), just stored under `oid` (20 zero bytes: not known
  // yet), the inode's clean entry, replacing any entry it had: reads answer from it, and later
  // writes start from it without loading anything. For a file created with its content. Never
  // fails. `content` is moved from during the call and must outlive the await.
  ll::Task<void> adopt_stored(ll::InodeNo addr, HeapBuf&& content, client::BlobId oid, RepoKey repo);
  // Waits until no flush of the inode is in flight.
  ll::Task<void> wait_idle(ll::InodeNo addr);
  // Drops every entry of the repository; returns how many.
  ll::Task<std::size_t> remove_repo(const RepoKey& repo);
  bool has_entry(ll::InodeNo addr) const;
  // Whether a flush of the inode's entry is running now.
  bool in_flight(ll::InodeNo addr) const;
  // Whether a failed flush was one of the refusals that sending the same content again cannot
  // change (see kFirstRefusedRetry).
  static bool refused_for_good(const WalError& error);
  // The inodes with dirty entries (of one repository, or all), ascending.
  std::vector<ll::InodeNo> dirty_keys(std::optional<RepoKey> repo = std::nullopt) const;
  // One sweeper tick at `now`: flushes, one at a time in ascending order, every dirty entry not
  // in flight that is idle for `idle` or dirty for `max_age`, unless a refusal put it off past
  // `now` (below). Failures are logged as warnings naming the file and the error.
  ll::Task<void> sweep(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle,
                       std::chrono::milliseconds max_age);
  // The same with the configured delays.
  ll::Task<void> sweep(std::chrono::steady_clock::time_point now) {
    return sweep(now, config_.idle_flush_delay, config_.max_dirty_age);
  }

  const ll::WalConfig& config() const noexcept { return config_; }
  platform::Clock& clock() const noexcept { return *clock_; }
  // The directory holding the chunk files.
  const std::filesystem::path& dir() const { return heap_.dir(); }
  // Deletes the heap's chunk files and directory (MmapHeap::remove_files); entries stay readable.
  void remove_files() { heap_.remove_files(); }
  std::size_t entry_count() const;

  // The sweeper's slot (LeakyBucket::start): stores the task's handle unless one is stored;
  // false when one was.
  bool set_sweeper(std::shared_ptr<void> handle);
  bool has_sweeper() const;

 private:
  struct Entries;

  // What every change of an entry's content shares: the entry made on first touch, its key lock
  // held while `edit(content)` changes the content (`what` names the change in a fault), the entry
  // marked written once `edit` succeeded and `applied` told (or dropped when it refuses).
  // Defined and used in write_buffer/write_wal.cpp.
  template <class Edit>
  ll::Task<WalResult<void>> change_content(ll::InodeNo addr, const char* what, Edit edit, Applied applied);

  // A flight begun on one entry (the content copied for it, what it was then, the guard that ends
  // it); defined in write_buffer/write_wal.cpp, shared by flush and flush_together.
  struct Departure;
  // Begins a flight of the entry when it is dirty and none runs (`busy` tells that one ran);
  // nothing for a missing or clean entry.
  ll::Task<std::optional<Departure>> depart(ll::InodeNo addr, bool& busy);
  // Ends it with the backend's answer: the entry turns clean when that stored the content it
  // still holds.
  ll::Task<WalResult<void>> land(ll::InodeNo addr, Departure& flight, ll::LlResult<ll::FlushOutcome> stored);

  MmapHeap heap_;  // declared first: unmapped after the entries are gone
  ll::WalConfig config_;
  std::unique_ptr<WalBackend> backend_;
  std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<Entries> entries_;
  mutable std::mutex sweeper_mu_;
  std::shared_ptr<void> sweeper_;
};

}  // namespace kivo::core
