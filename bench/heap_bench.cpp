// The memory-mapped heap against ordinary memory: buffers made from bytes and freed, raw block
// allocate/free, and appending to a growing buffer, each as a ratio to std::vector<char> (or
// std::allocator) measured in the same run. Ratio = vector time / heap time: 1.0 is parity,
// above 1 the heap is faster. Target: at least 0.8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/kivo_ll/heaps/heap_dir.hpp"
#include "core/kivo_ll/heaps/mmap_heap.hpp"
#include "ratio_reporter.hpp"

namespace {

using kivo::core::HeapAllocator;
using kivo::core::HeapBuf;
using kivo::core::MmapHeap;

// Made by main() before the benchmarks run and dropped after them.
MmapHeap* g_heap = nullptr;
MmapHeap& heap() { return *g_heap; }

const std::string& source(std::size_t n) {
  static std::string bytes(1 << 20, 'k');
  return bytes.size() >= n ? bytes : bytes = std::string(n, 'k');
}

// A buffer holding a copy of n bytes, then freed.
void BM_VectorFromSlice(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string& src = source(n);
  for (auto _ : state) {
    std::vector<char> v(src.data(), src.data() + n);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
void BM_HeapBufFromSlice(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string& src = source(n);
  MmapHeap& h = heap();
  for (auto _ : state) {
    auto buf = HeapBuf::from_slice(h, std::string_view(src.data(), n));
    benchmark::DoNotOptimize(buf->bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Bare blocks: allocate, touch one byte, free.
void BM_StdAllocate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::allocator<char> a;
  for (auto _ : state) {
    char* p = a.allocate(n);
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    a.deallocate(p, n);
  }
}
void BM_HeapAllocate(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  HeapAllocator a = heap().allocator();
  for (auto _ : state) {
    std::byte* p = a.allocate(n, 1);
    p[0] = std::byte{1};
    benchmark::DoNotOptimize(p);
    a.deallocate(p, n, 1);
  }
}

// Growing a buffer to 1 MiB by appending pieces of range(0) bytes.
constexpr std::size_t kAppendTotal = 1 << 20;
void BM_VectorAppend(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  const std::string& src = source(piece);
  for (auto _ : state) {
    std::vector<char> v;
    for (std::size_t done = 0; done < kAppendTotal; done += piece) v.insert(v.end(), src.data(), src.data() + piece);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAppendTotal));
}
void BM_HeapBufAppend(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  const auto bytes = std::as_bytes(std::span(source(piece).data(), piece));
  MmapHeap& h = heap();
  for (auto _ : state) {
    HeapBuf b;
    for (std::size_t done = 0; done < kAppendTotal; done += piece) {
      if (!b.reserve(h, b.size() + piece)) std::abort();
      b.append(bytes);
    }
    benchmark::DoNotOptimize(b.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAppendTotal));
}

// Five runs each; the ratios use the medians (the machine is shared, single runs wander).
#define KIVO_HEAP_BENCH(fn, ...) BENCHMARK(fn)->__VA_ARGS__->Repetitions(5)->ReportAggregatesOnly(true)
KIVO_HEAP_BENCH(BM_VectorFromSlice, Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20));
KIVO_HEAP_BENCH(BM_HeapBufFromSlice, Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20));
KIVO_HEAP_BENCH(BM_StdAllocate, Arg(64)->Arg(4096)->Arg(65536));
KIVO_HEAP_BENCH(BM_HeapAllocate, Arg(64)->Arg(4096)->Arg(65536));
KIVO_HEAP_BENCH(BM_VectorAppend, Arg(64)->Arg(4096));
KIVO_HEAP_BENCH(BM_HeapBufAppend, Arg(64)->Arg(4096));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto dir = kivo::core::unique_temp_dir("kivo-heap-bench");
  if (!dir) return 1;
  auto made = MmapHeap::create(*dir / "chunks", 256ull << 20);
  if (!made) return 1;
  auto owned = std::make_unique<MmapHeap>(std::move(*made));
  g_heap = owned.get();
  kivo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Pair {
    const char* baseline;
    const char* heap;
  };
  const Pair pairs[] = {{"BM_VectorFromSlice", "BM_HeapBufFromSlice"},
                        {"BM_StdAllocate", "BM_HeapAllocate"},
                        {"BM_VectorAppend", "BM_HeapBufAppend"}};
  std::printf("\nheap throughput as a ratio to ordinary memory (target >= 0.80):\n");
  const std::string median = "_median";
  for (const auto& [name, r] : reporter.results()) {
    if (name.size() < median.size() || name.compare(name.size() - median.size(), median.size(), median) != 0) continue;
    for (const auto& p : pairs) {
      const std::string prefix = std::string(p.heap) + "/";
      if (name.rfind(prefix, 0) != 0) continue;
      const auto* base = reporter.find(std::string(p.baseline) + name.substr(std::strlen(p.heap)));
      const std::string shown = name.substr(0, name.find("/repeats"));
      if (base && r.time > 0)
        std::printf("  %-28s %6.2f  (vs %s)\n", shown.c_str(), base->time / r.time, p.baseline);
    }
  }
  owned.reset();  // deletes the chunk files and their directory
  std::error_code ignored;
  std::filesystem::remove(*dir, ignored);
  benchmark::Shutdown();
  return 0;
}
