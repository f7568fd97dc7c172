// HybridCache<K, V, Codec, Hash>: a weighted in-memory cache with an optional disk tier.
//
// Values are shared and immutable (`std::shared_ptr<const V>`). The memory tier (MemoryTier,
// S3-FIFO, sharded) holds what fits its capacity; what it evicts is queued for the disk tier
// (DiskStore) and written by a background drain on the I/O executor (the runtime's disk
// pool by default). Lookups answer from memory, then from the queue of entries waiting to be
// written, then from disk: a value of at most kInPlaceReadLimit bytes that the page cache
// holds is read and verified on the calling thread (no hand-off), anything else on the I/O
// executor; a disk hit is promoted to memory unless the key was written meanwhile. A failed or
// corrupt disk read is a miss. `get_or_fetch` (and `fetch_once`, for callers that looked the
// key up themselves) keeps one fetch in flight per key: concurrent callers await the same
// outcome, a failure (error value or exception) reaches every one of them, the fetch runs as
// its own task so a cancelled caller does not strand the others, and a cancelled caller
// returns at once. When the last caller of a flight is cancelled, the flight is dropped and
// its fetch cancelled: nobody waits for it any more.
// `close` writes what memory still holds to disk and releases the directory; when the last
// handle goes, that happens in the background on the I/O executor (see PendingCloses).
// Memory the user holds beside the tier can be reserved against the memory capacity. The queue
// towards the disk is bounded (by default a quarter of the memory capacity): past the bound the
// oldest queued writes are dropped, so that evictions outrunning the disk do not hold memory
// beyond the cache's budget.
//
// Codec (static members) turns keys and values into bytes for the disk tier:
//   void encode_key(const K&, std::string& out);
//   std::string_view encode_value(const V&, std::string& scratch);  // view of v or of scratch
//   std::optional<V> decode_value(ByteBuffer&& bytes);              // nullopt: unreadable
//
// Ownership: always held through std::shared_ptr (made by `open`). Thread-safe: every
// member may be called from any thread or task. It calls nothing of the rest of the system.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hybrid_cache/disk_store.hpp"
#include "platform/hybrid_cache/events.hpp"
#include "platform/hybrid_cache/memory_tier.hpp"
#include "platform/hybrid_cache/metrics.hpp"
#include "platform/hybrid_cache/pending_close.hpp"
#include "platform/hybrid_cache/shared_outcome.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::platform {

struct DiskTierOptions {
  std::filesystem::path dir;
  std::uint64_t capacity = 0;     // bytes
  std::uint64_t region_size = 0;  // 0: the store's choice
  bool start_empty = false;       // ignore (and delete) what an earlier run left
  std::shared_ptr<const DirHandle> parent;  // the checked directory `dir` is in (DiskStoreOptions)
};

struct HybridCacheOptions {
  std::string name;
  std::uint64_t memory_capacity = 0;  // weight units
  std::size_t shards = 8;
  std::optional<DiskTierOptions> disk;
  std::unique_ptr<MetricsRegistry> metrics;  // null: metrics are discarded
  EventSink events;                           // default: the tracing facade
  std::optional<rt::Executor> io_executor;    // default: the runtime's disk pool
  // Weight of evicted entries that may wait in memory for the disk writer. None: a quarter of
  // the memory capacity (following resizes), at least 4 MiB and at most 64 MiB.
  std::optional<std::uint64_t> max_pending_bytes;
};

template <class K, class V, class Codec, class Hash = std::hash<K>>
class HybridCache : public std::enable_shared_from_this<HybridCache<K, V, Codec, Hash>> {
 public:
  using ValuePtr = std::shared_ptr<const V>;
  using Weigher = typename MemoryTier<K, V, Hash>::Weigher;

  // Disk values up to this size are read on the calling thread when the page cache holds them:
  // a hand-off to the I/O executor and back costs more than reading that much from memory.
  static constexpr std::size_t kInPlaceReadLimit = std::size_t{1} << 20;
  // Bounds of the queue towards the disk when the options leave it to the cache. The queue holds
  // values the memory tier let go but memory still holds, outside the memory capacity: a quarter
  // of that capacity keeps the two together near the budget the cache was given, and the floor
  // keeps a disk tier useful behind a memory tier of (almost) nothing.
  static constexpr std::uint64_t kMinPendingBytes = 4ull << 20;
  static constexpr std::uint64_t kMaxPendingBytes = 64ull << 20;

  struct OpenResult {
    std::shared_ptr<HybridCache> cache;  // null on failure
    std::string error;                   // why the disk tier could not be opened
  };

  // Opens the cache; blocks on the disk tier's directory scan, and first on the close of an
  // earlier cache of the same directory if one is still pending. A disk directory held by
  // another open cache is not a failure: the cache runs memory-only and a warning is emitted.
  static OpenResult open(HybridCacheOptions options, Weigher weigher) {
    OpenResult result;
    if (!options.events) options.events = tracing_events("kivo_platform::hybrid_cache");
    std::shared_ptr<DiskStore> disk;
    if (options.disk) {
      PendingCloses::global().settle(options.disk->dir);
      DiskStoreOptions d;
      d.dir = options.disk->dir;
      d.parent = options.disk->parent;
      d.capacity = options.disk->capacity;
      d.region_size = options.disk->region_size;
      d.start_empty = options.disk->start_empty;
      d.name = options.name;
      d.events = options.events;
      auto opened = DiskStore::open(d);
      if (!opened.error.empty()) {
        result.error = std::move(opened.error);
        return result;
      }
      disk = std::move(opened.store);
    }
    if (options.memory_capacity < options.shards) {
      emit(options.events, EventLevel::Warn, "cache memory capacity is below the shard count",
           {{"cache", options.name}, {"capacity", std::to_string(options.memory_capacity)},
            {"shards", std::to_string(options.shards)}});
    }
    // Callers get a handle of their own: when the last one goes, the cache closes (in the
    // background), releasing its directory, even if a drain or fetch still holds the object.
    std::shared_ptr<HybridCache> inner(new HybridCache(std::move(options), std::move(weigher), std::move(disk)));
    HybridCache* raw = inner.get();
    result.cache = std::shared_ptr<HybridCache>(raw, [inner = std::move(inner)](HybridCache*) mutable {
      close_in_background(std::move(inner));
    });
    return result;
  }

  ~HybridCache() { close(); }
  HybridCache(const HybridCache&) = delete;
  HybridCache& operator=(const HybridCache&) = delete;

  const std::string& name() const { return name_; }

  // The value of `key` if the memory tier (or the queue towards the disk) holds it, else
  // null, without suspending: lets hot paths skip a coroutine frame on a memory hit.
  ValuePtr lookup_memory(const K& key) {
    if (ValuePtr v = memory_.get(key)) {
      metrics_.memory_hits->increase(1);
      return v;
    }
    if (ValuePtr v = pending_get(key)) {
      metrics_.memory_hits->increase(1);
      return v;
    }
    return nullptr;
  }

  // The value of `key`, or null on a miss. Never fails: disk trouble is a miss.
  rt::Task<ValuePtr> lookup(K key) {
    // Read before memory is asked: a write of the key from here on forbids the promotion below.
    const std::uint64_t seen = version_of(key).load(std::memory_order_acquire);
    if (ValuePtr v = lookup_memory(key)) co_return v;
    if (!disk_ || is_closed()) {
      metrics_.misses->increase(1);
      co_return nullptr;
    }
    std::string ek;
    Codec::encode_key(key, ek);
    std::optional<ByteBuffer> bytes;
    DiskStore::InPlaceRead here = disk_->read_in_place(ek, kInPlaceReadLimit);
    if (here.status == DiskStore::InPlaceRead::Status::kHit) {
      bytes.emplace(std::move(here.value));
    } else if (here.status == DiskStore::InPlaceRead::Status::kNeedsIo) {
      // Named first: GCC 12 destroys an initiation started inside a co_await expression twice.
      auto read = asio::co_spawn(io_, read_disk(disk_, ek), asio::use_awaitable);
      bytes = co_await std::move(read);
    }
    if (!bytes) {
      metrics_.misses->increase(1);
      co_return nullptr;
    }
    std::optional<V> decoded = Codec::decode_value(std::move(*bytes));
    if (!decoded) {
      metrics_.disk_corrupt->increase(1);
      emit(events_, EventLevel::Warn, "disk cache entry could not be decoded — dropped", {{"cache", name_}});
      disk_->remove(ek);
      metrics_.misses->increase(1);
      co_return nullptr;
    }
    metrics_.disk_hits->increase(1);
    ValuePtr v = std::make_shared<const V>(std::move(*decoded));
    promote(key, v, seen);
    co_return v;
  }

  // Stores `value`, replacing an earlier value of `key` in both tiers.
  void insert(const K& key, ValuePtr value) {
    if (!value) return;
    metrics_.inserts->increase(1);
    version_of(key).fetch_add(1, std::memory_order_acq_rel);
    forget_on_disk(key);
    admit(key, std::move(value));
  }

  void remove(const K& key) {
    version_of(key).fetch_add(1, std::memory_order_acq_rel);
    if (auto w = memory_.remove(key)) {
      metrics_.memory_usage->decrease(*w);
      metrics_.memory_entries->decrease(1);
    }
    forget_on_disk(key);
  }

  // Answers from the cache, else runs `fetch` (a callable returning rt::Task<R>, where R is an
  // expected-like result holding a ValuePtr) once for all concurrent callers of this key and
  // caches a successful result. Every caller receives a copy of the same R.
  // GCC 12: a lambda (or braced temporary) whose captures have destructors, written inside the
  // co_await expression, is destroyed twice by the caller. Name it first, then pass std::move(it).
  template <class F, class R = typename std::invoke_result_t<F&>::value_type>
  rt::Task<R> get_or_fetch(K key, F fetch) {
    if (ValuePtr v = co_await lookup(key)) co_return R(std::move(v));
    co_return co_await fetch_once(std::move(key), std::move(fetch));
  }

  // get_or_fetch for a caller that has looked the key up already and missed: joins the fetch
  // of `key` in flight, or starts one (which first checks memory again, for a fetch that ended
  // meanwhile). The same rules and GCC 12 caution as get_or_fetch.
  template <class F, class R = typename std::invoke_result_t<F&>::value_type>
  rt::Task<R> fetch_once(K key, F fetch) {
    std::shared_ptr<SharedOutcome<R>> flight;
    std::shared_ptr<FlightControl> control;
    bool leader = false;
    const rt::Executor here = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(flights_mu_);
      Flight& slot = flights_[key];
      if (slot.outcome && *slot.type == typeid(R)) {
        flight = std::static_pointer_cast<SharedOutcome<R>>(slot.outcome);
        control = slot.control;
        ++control->callers;
      } else if (!slot.outcome) {
        flight = std::make_shared<SharedOutcome<R>>();
        // Serial (a worker, else a strand on `here`): the fetch's own steps and the cancellation
        // emitted at it never run at once.
        control = std::make_shared<FlightControl>(rt::Runtime::serial_executor(here));
        slot = Flight{flight, &typeid(R), control};
        leader = true;
      }
    }
    if (!flight) co_return co_await fetch();  // same key fetched with another result type
    if (leader) {
      auto cancel_slot = control->signal.slot();
      // The completion keeps the signal (and so the slot the fetch listens on) alive to the end.
      auto done = [control](std::exception_ptr) {};
      asio::co_spawn(control->ex, run_fetch<R>(this->shared_from_this(), key, flight, std::move(fetch)),
                     asio::bind_cancellation_slot(cancel_slot, std::move(done)));
    }
    std::optional<R> got;
    try {
      got.emplace(co_await flight->wait());
    } catch (...) {
      leave(key, flight, control);
      throw;
    }
    co_return std::move(*got);
  }

  // Memory that the cache's user holds beside the memory tier (a value the tier cannot keep),
  // counted against the memory capacity while the reservation lives: the tier's own share
  // shrinks by it (what no longer fits goes towards the disk), and memory_usage() includes
  // it. Move-only; returns what it reserved when dropped, even after the last handle went.
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept : cache_(std::move(o.cache_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        release();
        cache_ = std::move(o.cache_);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Reservation() { release(); }
    std::uint64_t bytes() const { return bytes_; }
    // Returns the bytes now.
    void release() noexcept {
      if (auto c = cache_.lock(); c && bytes_ != 0) c->release_memory(bytes_);
      bytes_ = 0;
      cache_.reset();
    }

   private:
    friend class HybridCache;
    Reservation(std::weak_ptr<HybridCache> c, std::uint64_t bytes) : cache_(std::move(c)), bytes_(bytes) {}
    std::weak_ptr<HybridCache> cache_;
    std::uint64_t bytes_;
  };

  // Reserves `bytes`, or nothing when the reservations would pass the memory capacity.
  std::optional<Reservation> reserve_memory(std::uint64_t bytes) {
    {
      std::lock_guard lk(capacity_mu_);
      if (bytes > capacity_ || reserved_ > capacity_ - bytes) return std::nullopt;
      reserved_ += bytes;
      metrics_.memory_usage->increase(bytes);
      fit_tier_locked();
    }
    return Reservation(this->weak_from_this(), bytes);
  }

  // Sets the memory capacity; what no longer fits goes to the disk tier.
  void resize_memory(std::uint64_t capacity) {
    std::lock_guard lk(capacity_mu_);
    capacity_ = capacity;
    max_pending_ = pending_limit(max_pending_option_, capacity);
    fit_tier_locked();
  }

  std::uint64_t memory_usage() const {
    std::lock_guard lk(capacity_mu_);
    return memory_.usage() + reserved_;
  }
  std::uint64_t memory_capacity() const {
    std::lock_guard lk(capacity_mu_);
    return capacity_;
  }
  std::uint64_t memory_reserved() const {
    std::lock_guard lk(capacity_mu_);
    return reserved_;
  }
  // Whether the memory tier itself holds `key` (not the queue towards the disk); counts as no hit.
  bool memory_holds(const K& key) const { return memory_.contains(key); }
  bool has_disk() const { return disk_ != nullptr; }
  std::uint64_t disk_capacity() const { return disk_ ? disk_->capacity() : 0; }
  std::uint64_t disk_usage() const { return disk_ ? disk_->usage() : 0; }
  // Weight of evicted values queued for the disk tier: held in memory, outside memory_usage().
  std::uint64_t pending_disk_weight() const {
    std::lock_guard lk(queue_mu_);
    return pending_weight_;
  }
  std::size_t disk_entries() const { return disk_ ? disk_->entries() : 0; }

  // Blocks until every evicted entry queued so far is on disk.
  void flush() { drain(); }

  // Writes what memory holds to disk, closes the disk tier and releases its directory.
  // Idempotent; the cache keeps answering from memory afterwards. Blocks on disk I/O.
  void close() {
    {
      std::lock_guard lk(queue_mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (!disk_) return;
    drain();
    std::vector<std::pair<K, ValuePtr>> held;
    memory_.for_each([&](const K& k, const ValuePtr& v) { held.emplace_back(k, v); });
    std::string ek, scratch;
    for (auto& [k, v] : held) {
      ek.clear();
      Codec::encode_key(k, ek);
      if (!disk_->contains(ek)) disk_->append(ek, Codec::encode_value(*v, scratch));
    }
    disk_->close();
    update_disk_gauges();
  }

 private:
  using Evicted = typename MemoryTier<K, V, Hash>::Evicted;
  struct Op {
    K key;
    ValuePtr value;
  };
  // What cancels a flight's fetch once its last caller has left.
  struct FlightControl {
    explicit FlightControl(rt::Executor e) : ex(std::move(e)) {}
    const rt::Executor ex;             // the fetch runs here
    asio::cancellation_signal signal;  // emitted only on `ex`
    std::size_t callers = 1;           // callers still waiting; under flights_mu_
  };
  struct Flight {
    std::shared_ptr<void> outcome;
    const std::type_info* type = nullptr;
    std::shared_ptr<FlightControl> control;
  };

  HybridCache(HybridCacheOptions options, Weigher weigher, std::shared_ptr<DiskStore> disk)
      : name_(options.name),
        events_(options.events),
        io_(options.io_executor ? *options.io_executor : rt::Runtime::global().disk_executor()),
        max_pending_option_(options.max_pending_bytes),
        max_pending_(pending_limit(options.max_pending_bytes, options.memory_capacity)),
        weigher_(weigher),
        memory_(options.memory_capacity, options.shards, std::move(weigher)),
        capacity_(options.memory_capacity),
        disk_(std::move(disk)),
        registry_(options.metrics ? std::move(options.metrics) : noop_metrics()),
        metrics_(CacheMetrics::make(*registry_, name_)) {
    if (disk_) metrics_.disk_region_size->absolute(disk_->region_size());
    update_disk_gauges();
  }

  // Runs `close` of a cache whose last handle went on its I/O executor, registered with
  // PendingCloses so that an open of the same directory settles it first. If the executor
  // never runs the job (it is destroyed first), the close runs where the job is destroyed.
  struct CloseJob {
    std::shared_ptr<PendingCloses::Job> job;
    explicit CloseJob(std::shared_ptr<PendingCloses::Job> j) : job(std::move(j)) {}
    CloseJob(CloseJob&&) noexcept = default;
    CloseJob& operator=(CloseJob&&) = delete;
    ~CloseJob() {
      if (job) PendingCloses::global().run(job);
    }
    void operator()() { PendingCloses::global().run(std::exchange(job, nullptr)); }
  };
  static void close_in_background(std::shared_ptr<HybridCache> self) {
    if (!self->disk_ || self->is_closed()) return;  // nothing to write: dropping it is cheap
    const rt::Executor io = self->io_;
    const std::filesystem::path dir = self->disk_->dir();
    auto job = PendingCloses::global().add(dir, [self = std::move(self)] { self->close(); });
    asio::post(io, CloseJob(std::move(job)));
  }

  // Wins over nothing: only a key nobody wrote or removed since the lookup began (`seen`)
  // and that memory still lacks takes the value read from disk. Already on disk: an eviction
  // will not write it again, nor is it queued when the tier refuses it.
  void promote(const K& key, const ValuePtr& value, std::uint64_t seen) {
    std::vector<Evicted> evicted;
    auto unchanged = [&] { return version_of(key).load(std::memory_order_acquire) == seen; };
    auto change = memory_.insert_if_absent(key, value, evicted, unchanged);
    if (!change) return;
    std::erase_if(evicted, [&](const Evicted& e) { return e.value == value; });
    account(*change, evicted);
  }

  // Writes of a key bump its stripe's counter before they touch memory or the disk queue.
  static constexpr std::size_t kVersionStripes = 64;
  std::atomic<std::uint64_t>& version_of(const K& key) { return versions_[Hash{}(key) % kVersionStripes]; }

  void release_memory(std::uint64_t bytes) {
    std::lock_guard lk(capacity_mu_);
    reserved_ -= bytes;
    metrics_.memory_usage->decrease(bytes);
    fit_tier_locked();
  }
  // The tier gets what the reservations leave of the capacity. Under capacity_mu_.
  void fit_tier_locked() {
    std::vector<Evicted> evicted;
    account(memory_.resize(capacity_ > reserved_ ? capacity_ - reserved_ : 0, evicted), evicted);
  }

  // Runs on the I/O executor. A plain coroutine function: GCC 12 mishandles the captures of
  // coroutine lambdas handed to co_spawn.
  static rt::Task<std::optional<ByteBuffer>> read_disk(std::shared_ptr<DiskStore> disk, std::string ek) {
    co_return disk->read(ek);
  }

  bool is_closed() const {
    std::lock_guard lk(queue_mu_);
    return closed_;
  }

  // A caller whose wait ended without the outcome (cancelled, or the fetch failed) leaves the
  // flight. The last one to leave a flight still registered drops it, so the next caller starts
  // a fresh one, and cancels its fetch: a cancelled fetch fails, and a failure is not cached.
  template <class R>
  void leave(const K& key, const std::shared_ptr<SharedOutcome<R>>& flight,
             const std::shared_ptr<FlightControl>& control) {
    {
      std::lock_guard lk(flights_mu_);
      if (--control->callers != 0) return;
      auto it = flights_.find(key);
      if (it == flights_.end() || it->second.outcome != flight) return;  // ended meanwhile
      flights_.erase(it);
    }
    // A flight is set before its fetch's task ends, and both run serially: a flight not
    // yet set has a fetch still listening on the signal.
    asio::post(control->ex, [flight, control] {
      if (!flight->done()) control->signal.emit(asio::cancellation_type::terminal);
    });
  }

  template <class R, class F>
  static rt::Task<void> run_fetch(std::shared_ptr<HybridCache> self, K key,
                                  std::shared_ptr<SharedOutcome<R>> flight, F fetch) {
    std::optional<R> result;
    std::exception_ptr error;
    const auto start = std::chrono::steady_clock::now();
    try {
      // A flight that ended between our lookup and our registration may have filled memory.
      if (ValuePtr v = self->memory_.get(key)) result.emplace(std::move(v));
      else if (ValuePtr q = self->pending_get(key)) result.emplace(std::move(q));
      else result.emplace(co_await fetch());
    } catch (...) {
      error = std::current_exception();
    }
    self->metrics_.fetch_seconds->record(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result && result->has_value() && result->value()) self->insert(key, result->value());
    {
      std::lock_guard lk(self->flights_mu_);
      auto it = self->flights_.find(key);
      if (it != self->flights_.end() && it->second.outcome == flight) self->flights_.erase(it);
    }
    if (error) flight->fail(error);
    else flight->set(std::move(*result));
  }

  // Puts a value into memory and sends what it evicts towards the disk.
  void admit(const K& key, ValuePtr value) {
    {
      std::lock_guard lk(queue_mu_);
      auto it = pending_.find(key);
      if (it != pending_.end()) {
        pending_weight_ -= weigher_(it->first, *it->second);
        pending_.erase(it);
      }
    }
    std::vector<Evicted> evicted;
    account(memory_.insert(key, std::move(value), evicted), evicted);
  }

  static void apply(Gauge& g, std::int64_t delta) {
    if (delta > 0) g.increase(static_cast<std::uint64_t>(delta));
    else if (delta < 0) g.decrease(static_cast<std::uint64_t>(-delta));
  }

  void account(typename MemoryTier<K, V, Hash>::Change change, std::vector<Evicted>& evicted) {
    apply(*metrics_.memory_usage, change.weight);
    apply(*metrics_.memory_entries, change.entries);
    if (evicted.empty()) return;
    metrics_.evictions->increase(evicted.size());
    if (!disk_) return;
    bool schedule = false;
    {
      std::lock_guard lk(queue_mu_);
      if (closed_) return;
      for (auto& e : evicted) {
        const std::uint64_t w = weigher_(e.key, *e.value);
        auto [it, fresh] = pending_.insert_or_assign(e.key, e.value);
        (void)it;
        (void)fresh;
        pending_weight_ += w;
        queue_.push_back(Op{std::move(e.key), std::move(e.value)});
      }
      shed_pending_locked();
      if (!drain_scheduled_) schedule = drain_scheduled_ = true;
    }
    if (schedule) schedule_drain();
  }

  void forget_on_disk(const K& key) {
    bool schedule = false;
    {
      std::lock_guard lk(queue_mu_);
      auto it = pending_.find(key);
      if (it != pending_.end()) {
        pending_weight_ -= weigher_(it->first, *it->second);
        pending_.erase(it);
      }
      if (!disk_ || closed_) return;
    }
    std::string ek;
    Codec::encode_key(key, ek);
    if (!disk_->contains(ek)) return;
    {
      std::lock_guard lk(queue_mu_);
      removals_.push_back(key);
      if (!drain_scheduled_) schedule = drain_scheduled_ = true;
    }
    if (schedule) schedule_drain();
  }

  // Drops the oldest queued writes while the queue holds more than its limit, but never the
  // newest, so a value heavier than the limit (a blob too large for memory) still reaches the
  // disk. Removals wait in a queue of their own and are never dropped: losing one would leave
  // an older value on disk, served again for a key that was removed or replaced.
  void shed_pending_locked() {
    const std::uint64_t limit = max_pending_.load(std::memory_order_relaxed);
    while (pending_weight_ > limit && queue_.size() > 1) {
      Op op = std::move(queue_.front());
      queue_.pop_front();
      auto it = pending_.find(op.key);
      if (it != pending_.end() && it->second == op.value) {
        pending_weight_ -= weigher_(it->first, *it->second);
        pending_.erase(it);
      }
    }
  }

  static std::uint64_t pending_limit(const std::optional<std::uint64_t>& option, std::uint64_t memory_capacity) {
    if (option) return *option;
    return std::clamp(memory_capacity / 4, kMinPendingBytes, kMaxPendingBytes);
  }

  ValuePtr pending_get(const K& key) const {
    std::lock_guard lk(queue_mu_);
    auto it = pending_.find(key);
    return it == pending_.end() ? nullptr : it->second;
  }

  void schedule_drain() {
    std::weak_ptr<HybridCache> weak = this->weak_from_this();
    asio::post(io_, [weak] {
      if (auto self = weak.lock()) self->drain();
    });
  }

  void drain() {
    std::lock_guard dl(drain_mu_);
    std::string ek, scratch;
    for (;;) {
      Op op;
      std::optional<K> removal;
      {
        std::lock_guard lk(queue_mu_);
        if (!removals_.empty()) {
          removal.emplace(std::move(removals_.front()));
          removals_.pop_front();
        } else if (queue_.empty()) {
          drain_scheduled_ = false;
          break;
        } else {
          op = std::move(queue_.front());
          queue_.pop_front();
          auto it = pending_.find(op.key);
          if (it == pending_.end() || it->second != op.value) continue;  // replaced or removed
        }
      }
      ek.clear();
      // Removals go first. That never loses a current value: a removal of a key is queued only
      // by a write or removal of that key, which makes every write of it queued earlier stale.
      if (removal) {
        Codec::encode_key(*removal, ek);
        disk_->remove(ek);
        continue;
      }
      Codec::encode_key(op.key, ek);
      const bool written = !disk_->contains(ek) && disk_->append(ek, Codec::encode_value(*op.value, scratch));
      bool superseded = false;
      {
        std::lock_guard lk(queue_mu_);
        auto it = pending_.find(op.key);
        if (it != pending_.end() && it->second == op.value) {
          pending_weight_ -= weigher_(it->first, *it->second);
          pending_.erase(it);
        } else {
          superseded = true;  // replaced or removed while we wrote
        }
      }
      if (written && superseded) disk_->remove(ek);  // never leave an older value on disk
    }
    update_disk_gauges();
  }

  void update_disk_gauges() {
    if (!disk_) return;
    const std::size_t regions = disk_->live_regions();
    metrics_.disk_usage->absolute(disk_->usage());
    metrics_.disk_regions_active->absolute(regions ? 1 : 0);
    metrics_.disk_regions_sealed->absolute(regions ? regions - 1 : 0);
  }

  const std::string name_;
  const EventSink events_;
  const rt::Executor io_;
  const std::optional<std::uint64_t> max_pending_option_;
  std::atomic<std::uint64_t> max_pending_;  // written under capacity_mu_, read under queue_mu_
  const Weigher weigher_;
  MemoryTier<K, V, Hash> memory_;
  mutable std::mutex capacity_mu_;  // capacity_, reserved_, and the tier's capacity that follows them
  std::uint64_t capacity_;          // the memory capacity given to the cache
  std::uint64_t reserved_ = 0;      // held beside the tier by Reservations
  std::array<std::atomic<std::uint64_t>, kVersionStripes> versions_{};
  const std::shared_ptr<DiskStore> disk_;
  std::unique_ptr<MetricsRegistry> registry_;
  CacheMetrics metrics_;

  mutable std::mutex queue_mu_;  // queue_, removals_, pending_, pending_weight_, drain_scheduled_, closed_
  std::deque<Op> queue_;      // evicted values to write, oldest first
  std::deque<K> removals_;    // keys to forget on disk, written before any value
  std::unordered_map<K, ValuePtr, Hash> pending_;
  std::uint64_t pending_weight_ = 0;
  bool drain_scheduled_ = false;
  bool closed_ = false;
  std::mutex drain_mu_;  // one drain at a time

  std::mutex flights_mu_;
  std::unordered_map<K, Flight, Hash> flights_;
};

}  // namespace kivo::platform
