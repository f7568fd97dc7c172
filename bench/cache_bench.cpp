// Hybrid cache throughput: memory-tier hit, miss+insert and get-or-fetch at 1 and 8 threads,
// disk-tier reads as a ratio to plain pread of the same bytes in the same run, and disk-tier hits
// as callers make them (HybridCache::lookup on a runtime worker after a memory miss) against
// pread on the same worker. Every disk figure reads from the page cache (the files were just
// written and are read whole before timing).
//
// Each benchmark thread drives its own io_context, so the figures are the cache's cost plus
// one coroutine frame per call, not the runtime's cross-thread hand-offs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "ratio_reporter.hpp"
#include "core/kivo_data/cache/bundle.hpp"

namespace {

using kivo::core::ConflictsCache;
using kivo::platform::ByteBuffer;
namespace rt = kivo::platform::rt;
namespace fs = std::filesystem;

constexpr int kBatch = 1000;
constexpr std::uint64_t kValueSize = 1024;
constexpr std::uint64_t kKeys = 1 << 16;  // 64 MiB of 1 KiB values

// A distinct value per key: hits on different keys must not share one reference count.
std::shared_ptr<const ByteBuffer> value_of(std::uint64_t) {
  return std::make_shared<const ByteBuffer>(ByteBuffer::copy_of(std::string(kValueSize, 'v')));
}

std::shared_ptr<ConflictsCache> memory_cache(std::uint64_t capacity) {
  kivo::platform::HybridCacheOptions o;
  o.name = "bench";
  o.memory_capacity = capacity;
  return ConflictsCache::open(std::move(o), kivo::core::blob_weight<std::uint64_t>).cache;
}

// Runs `body` as one coroutine on a thread-local io_context until it finishes.
template <class F>
void run_batch(F body) {
  thread_local asio::io_context ctx;
  asio::co_spawn(ctx, body(), asio::detached);
  ctx.restart();
  ctx.run();
}

ConflictsCache& warm_cache() {
  static auto cache = [] {
    auto c = memory_cache(2 * kKeys * (kValueSize + 64));
    for (std::uint64_t k = 0; k < kKeys; ++k) c->insert(k, value_of(k));
    return c;
  }();
  return *cache;
}

// The memory tier alone, as the hot path of a reader that checks memory before awaiting.
void BM_MemoryHitSync(benchmark::State& state) {
  auto& cache = warm_cache();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto v = cache.lookup_memory(k++ % kKeys);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MemoryHitSync)->Threads(1)->Threads(8)->UseRealTime();

// The same hits through the awaitable lookup (one coroutine frame per call).
void BM_MemoryHit(benchmark::State& state) {
  auto& cache = warm_cache();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    run_batch([&]() -> rt::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto v = co_await cache.lookup(k++ % kKeys);
        benchmark::DoNotOptimize(v);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MemoryHit)->Threads(1)->Threads(8)->UseRealTime();

// Baseline for the hit path: a shared_mutex-guarded unordered_map of the same values.
void BM_BaselineLockedMapHit(benchmark::State& state) {
  static std::shared_mutex mu;
  static auto* map = [] {
    auto* m = new std::unordered_map<std::uint64_t, std::shared_ptr<const ByteBuffer>>();
    for (std::uint64_t k = 0; k < kKeys; ++k) (*m)[k] = value_of(k);
    return m;
  }();
  std::uint64_t k = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::shared_lock lk(mu);
      auto v = map->find(k++ % kKeys)->second;
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BaselineLockedMapHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_MissThenInsert(benchmark::State& state) {
  static auto cache = memory_cache(16ull << 20);  // steady eviction
  std::uint64_t k = (static_cast<std::uint64_t>(state.thread_index()) + 1) << 40;
  for (auto _ : state) {
    run_batch([&]() -> rt::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        const std::uint64_t key = k++;
        if (!co_await cache->lookup(key)) cache->insert(key, value_of(key));
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MissThenInsert)->Threads(1)->Threads(8)->UseRealTime();

struct Result {
  using value_type = std::shared_ptr<const ByteBuffer>;
  value_type v;
  Result(value_type x) : v(std::move(x)) {}  // NOLINT
  bool has_value() const { return true; }
  const value_type& value() const { return v; }
};

rt::Task<Result> immediate_fetch(std::uint64_t key) { co_return Result(value_of(key)); }

// Half the keys hit, half run a (trivial) fetch: the flight bookkeeping is on the path.
void BM_GetOrFetch(benchmark::State& state) {
  static auto cache = memory_cache(16ull << 20);
  std::uint64_t k = (static_cast<std::uint64_t>(state.thread_index()) + 1) << 40;
  for (auto _ : state) {
    run_batch([&]() -> rt::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        const std::uint64_t key = (i & 1) ? k - 1 : k++;
        auto r = co_await cache->get_or_fetch(key, [key] { return immediate_fetch(key); });
        benchmark::DoNotOptimize(r);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GetOrFetch)->Threads(1)->Threads(8)->UseRealTime();

// ---- disk tier vs plain pread ----

struct DiskRig {
  fs::path dir;
  std::unique_ptr<kivo::platform::DiskStore> store;
  std::uint64_t value_size = 0, entries = 0;
  int fd = -1;  // the region file, for the baseline

  static constexpr std::uint64_t kKeyLen = 8;
  std::uint64_t value_offset(std::uint64_t i) const {
    return kivo::platform::DiskStore::kRegionHeaderSize +
           i * (kivo::platform::DiskStore::kEntryHeaderSize + kKeyLen + value_size) +
           kivo::platform::DiskStore::kEntryHeaderSize + kKeyLen;
  }
  static std::string key(std::uint64_t i) { return std::string(reinterpret_cast<const char*>(&i), 8); }

  explicit DiskRig(std::uint64_t vsize) : value_size(vsize) {
    char tmpl[] = "/tmp/kivo-cache-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    entries = (64ull << 20) / vsize;
    kivo::platform::DiskStoreOptions o;
    o.dir = dir;
    o.capacity = 256ull << 20;
    o.region_size = 256ull << 20;  // one region: offsets are known for the baseline
    store = std::move(kivo::platform::DiskStore::open(o).store);
    std::string value(vsize, 'd');
    for (std::uint64_t i = 0; i < entries; ++i) store->append(key(i), value);
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("region-", 0) == 0) fd = ::open(e.path().c_str(), O_RDONLY);
  }
  ~DiskRig() {
    ::close(fd);
    store.reset();
    fs::remove_all(dir);
  }
};

DiskRig& disk_rig(std::uint64_t vsize) {
  static std::map<std::uint64_t, std::unique_ptr<DiskRig>> rigs;
  auto& r = rigs[vsize];
  if (!r) r = std::make_unique<DiskRig>(vsize);
  return *r;
}

void BM_DiskTierRead(benchmark::State& state) {
  auto& rig = disk_rig(static_cast<std::uint64_t>(state.range(0)));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto v = rig.store->read(DiskRig::key(rng() % rig.entries));
    if (!v) state.SkipWithError("miss");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.value_size));
}
BENCHMARK(BM_DiskTierRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_PlainPread(benchmark::State& state) {
  auto& rig = disk_rig(static_cast<std::uint64_t>(state.range(0)));
  std::mt19937_64 rng(1);
  std::vector<char> buf(rig.value_size);
  for (auto _ : state) {
    const auto i = rng() % rig.entries;
    if (::pread(rig.fd, buf.data(), buf.size(), static_cast<off_t>(rig.value_offset(i))) !=
        static_cast<ssize_t>(buf.size()))
      state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.value_size));
}
BENCHMARK(BM_PlainPread)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// Collects throughput figures so ratios can be printed after the run.

// This thread's processor time (user and system), so other load on the machine does not count.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadClock>;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};

// Alternates batches of disk-tier reads and plain preads of the same entries, so both see the
// same conditions; returns disk-tier throughput / pread throughput, in thread processor time.
double interleaved_disk_ratio(std::uint64_t value_size) {
  auto& rig = disk_rig(value_size);
  std::vector<char> buf(rig.value_size);
  std::mt19937_64 rng(7);
  using clock = ThreadClock;
  clock::duration disk{}, plain{};
  const int rounds = 40, batch = static_cast<int>(std::max<std::uint64_t>(4, (8ull << 20) / value_size));
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::uint64_t> picks(batch);
    for (auto& p : picks) p = rng() % rig.entries;
    auto read_disk = [&] {
      auto t0 = clock::now();
      for (auto i : picks) benchmark::DoNotOptimize(rig.store->read(DiskRig::key(i)));
      disk += clock::now() - t0;
    };
    auto read_plain = [&] {
      auto t0 = clock::now();
      for (auto i : picks) {
        benchmark::DoNotOptimize(::pread(rig.fd, buf.data(), buf.size(), static_cast<off_t>(rig.value_offset(i))));
        benchmark::ClobberMemory();
      }
      plain += clock::now() - t0;
    };
    // Whichever goes second finds the bytes warm in the processor's caches: alternate.
    if (r % 2) {
      read_disk();
      read_plain();
    } else {
      read_plain();
      read_disk();
    }
  }
  return std::chrono::duration<double>(plain).count() / std::chrono::duration<double>(disk).count();
}

// ---- disk-tier hits through HybridCache::lookup ----

// A cache with no memory tier over a directory written by DiskRig's layout (one region, known
// value offsets), so every lookup is a disk hit and pread can read the very same bytes.
struct LookupRig {
  fs::path dir;
  std::shared_ptr<ConflictsCache> cache;
  std::uint64_t value_size, entries;
  int fd = -1;
  std::uint64_t value_offset(std::uint64_t i) const {
    return kivo::platform::DiskStore::kRegionHeaderSize +
           i * (kivo::platform::DiskStore::kEntryHeaderSize + DiskRig::kKeyLen + value_size) +
           kivo::platform::DiskStore::kEntryHeaderSize + DiskRig::kKeyLen;
  }

  explicit LookupRig(std::uint64_t vsize) : value_size(vsize), entries((32ull << 20) / vsize) {
    char tmpl[] = "/tmp/kivo-lookup-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    {
      kivo::platform::DiskStoreOptions o;
      o.dir = dir;
      o.capacity = 256ull << 20;
      o.region_size = 256ull << 20;
      auto store = std::move(kivo::platform::DiskStore::open(o).store);
      const std::string value(vsize, 'd');
      for (std::uint64_t i = 0; i < entries; ++i) store->append(DiskRig::key(i), value);
    }
    kivo::platform::HybridCacheOptions o;
    o.name = "lookup-bench";
    o.memory_capacity = 0;  // every lookup goes to the disk tier
    o.disk = kivo::platform::DiskTierOptions{dir, 256ull << 20, 256ull << 20, false};
    cache = ConflictsCache::open(std::move(o), kivo::core::blob_weight<std::uint64_t>).cache;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("region-", 0) == 0) fd = ::open(e.path().c_str(), O_RDONLY);
    std::vector<char> sink(1 << 20);  // into the page cache, whole
    for (off_t off = 0; ::pread(fd, sink.data(), sink.size(), off) > 0; off += static_cast<off_t>(sink.size())) {
    }
  }
  ~LookupRig() {
    ::close(fd);
    cache.reset();
    fs::remove_all(dir);
  }
};

// Alternates batches of lookups and preads of the same entries, each batch one task on a
// runtime worker, in wall time (the lookup's work may run on other threads); returns pread
// time / lookup time, so 1.0 means as fast as pread.
double lookup_ratio(std::uint64_t value_size) {
  LookupRig rig(value_size);
  auto ex = rt::Runtime::global().executor();
  std::mt19937_64 rng(11);
  using clock = std::chrono::steady_clock;
  clock::duration lookups{}, preads{};
  const int rounds = 30, batch = static_cast<int>(std::max<std::uint64_t>(32, (16ull << 20) / value_size));
  std::vector<char> buf(value_size);
  bool missed = false;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::uint64_t> picks(batch);
    for (auto& p : picks) p = rng() % rig.entries;
    auto run_lookups = [&] {
      const auto t0 = clock::now();
      asio::co_spawn(ex, [&]() -> rt::Task<void> {
        for (auto i : picks) {
          auto v = co_await rig.cache->lookup(i);
          if (!v || v->size() != value_size) missed = true;
        }
      }, asio::use_future).get();
      lookups += clock::now() - t0;
    };
    auto run_preads = [&] {
      const auto t0 = clock::now();
      asio::co_spawn(ex, [&]() -> rt::Task<void> {
        for (auto i : picks) {
          if (::pread(rig.fd, buf.data(), buf.size(), static_cast<off_t>(rig.value_offset(i))) !=
              static_cast<ssize_t>(buf.size()))
            missed = true;
          benchmark::ClobberMemory();
        }
        co_return;
      }, asio::use_future).get();
      preads += clock::now() - t0;
    };
    if (r % 2) {
      run_lookups();
      run_preads();
    } else {
      run_preads();
      run_lookups();
    }
  }
  if (missed) std::printf("  (some lookups missed: figure invalid)\n");
  return std::chrono::duration<double>(preads).count() / std::chrono::duration<double>(lookups).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kivo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n== ratios (same run)\n");
  for (const char* size : {"4096", "65536", "1048576"}) {
    const std::string disk = std::string("BM_DiskTierRead/") + size, base = std::string("BM_PlainPread/") + size;
    const double disk_rate = reporter.counter(disk, "bytes_per_second");
    const double base_rate = reporter.counter(base, "bytes_per_second");
    if (disk_rate > 0 && base_rate > 0)
      std::printf("disk-tier read / plain pread, %7s-byte values: %.2f separate runs, %.2f interleaved (target >= 0.7)\n",
                  size, disk_rate / base_rate, interleaved_disk_ratio(std::stoull(size)));
  }
  std::printf("disk-tier hit through HybridCache::lookup / pread, both on a runtime worker, every value in the page cache:\n");
  for (std::uint64_t size : {4096ull, 65536ull, 1048576ull}) {
    std::printf("  %7llu-byte values: %.2f (target >= %.1f)\n", static_cast<unsigned long long>(size), lookup_ratio(size),
                size >= (1u << 20) ? 0.7 : 0.5);
  }
  for (const char* threads : {"threads:1", "threads:8"}) {
    const std::string base = std::string("BM_BaselineLockedMapHit/real_time/") + threads;
    for (const char* which : {"BM_MemoryHitSync", "BM_MemoryHit"}) {
      const std::string hit = std::string(which) + "/real_time/" + threads;
      const double hit_rate = reporter.counter(hit, "items_per_second");
      const double base_rate = reporter.counter(base, "items_per_second");
      if (hit_rate > 0 && base_rate > 0)
        std::printf("%s / locked unordered_map hit, %s: %.2f\n", which, threads, hit_rate / base_rate);
    }
  }
  benchmark::Shutdown();
  return 0;
}
