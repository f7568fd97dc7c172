// Data layer figures against the local service:
//  - a blob too heavy for the blobs cache's memory tier (heavier than one of its shards) but
//    within its memory, read in 4 MiB ranges as the path filesystem reads files: bytes
//    downloaded per byte read (1.0 means one download);
//  - a 2,000-file tree listed and read whole with 2 ms of injected latency per service call,
//    without and with the prefetcher; the ratio of the two is printed (target >= 5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/kivo_data/kivo_data.hpp"
#include "core/prefetch.hpp"
#include "server.hpp"

namespace {

using namespace kivo;
using core::KivoData;
namespace rt = platform::rt;

constexpr int kDirs = 20;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kFileSize = 1024;
constexpr std::size_t kLargeSize = 32u << 20;
constexpr std::uint64_t kRange = 4u << 20;

devserver::DevServer& server() {
  static std::unique_ptr<devserver::DevServer> s = [] {
    nlohmann::json files = nlohmann::json::object();
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string content(kFileSize, static_cast<char>('a' + (d + f) % 26));
        content += std::to_string(d * kFilesPerDir + f);  // every blob distinct
        files["d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"] = content;
      }
    }
    std::string large(kLargeSize, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
    nlohmann::json fixture = {
        {"api_keys", {{{"key", "bench-key"}, {"orgs", {"*"}}}}},
        {"orgs",
         {{{"name", "bench"},
           {"repos",
            {{{"name", "tree"}, {"commits", {{{"id", "t1"}, {"files", files}}}}, {"bookmarks", {{"main", "t1"}}}},
             {{"name", "large"},
              {"commits", {{{"id", "l1"}, {"files", {{"large.bin", large}}}}}},
              {"bookmarks", {{"main", "l1"}}}}}}}}}};
    devserver::ServerConfig config;
    config.fixture_json = fixture;
    config.control_http = false;
    auto started = devserver::DevServer::start(config);
    if (!started) throw std::runtime_error("devserver did not start");
    return std::move(*started);
  }();
  return *s;
}

std::shared_ptr<KivoData> open_repo(const std::string& repo, std::uint64_t memory) {
  core::KivoDataOptions o;
  o.memory = core::CacheMemoryConfig::explicit_bytes(memory);
  auto data = rt::block_on(KivoData::create(std::move(o))).value();
  auto service = client::ServiceClient::create("bench-key", server().addresses().http, server().addresses().grpc_url);
  data->add_org_sync("bench", *service, std::nullopt);
  auto opened = rt::block_on(data->ensure_repo_state("bench", repo, client::Revision::bookmark("main")));
  if (!opened) throw std::runtime_error(core::to_string(opened.error()));
  return data;
}

void BM_LargeBlobIn4MiBRanges(benchmark::State& state) {
  std::uint64_t read = 0, downloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = open_repo("large", 64u << 20);  // blobs get 51.2 MiB of memory, 6.4 MiB per shard
    auto root = rt::block_on(data->list_tree("bench", "large", rt::block_on(data->resolve_root_tree("bench", "large")).value())).value();
    const auto id = std::get<client::BackingOid::Blob>(root.at(0).oid.value).id;
    const auto before = server().control().count("GetBlob");
    state.ResumeTiming();
    for (std::uint64_t off = 0;; off += kRange) {
      auto part = rt::block_on(data->read_blob("bench", "large", id, off, kRange)).value();
      if (part.empty()) break;
      read += part.size();
    }
    downloads += server().control().count("GetBlob") - before;
  }
  state.counters["bytes_downloaded_per_byte_read"] = static_cast<double>(downloads * kLargeSize) / static_cast<double>(read);
  state.counters["ranges_per_download"] =
      static_cast<double>(read) / static_cast<double>(kRange) / static_cast<double>(downloads);
}
BENCHMARK(BM_LargeBlobIn4MiBRanges)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lists every directory and reads every file, one after another, as a reader walking the tree.
rt::Task<std::uint64_t> read_everything(KivoData& data, core::Prefetcher* prefetcher, client::TreeId tree) {
  std::uint64_t bytes = 0;
  if (prefetcher) prefetcher->prefetch_tree("bench", "tree", tree);  // as lookup and opendir do
  auto listing = (co_await data.list_tree("bench", "tree", tree)).value();
  for (const auto& e : listing) {
    if (const auto* sub = std::get_if<client::BackingOid::Tree>(&e.oid.value)) {
      bytes += co_await read_everything(data, prefetcher, sub->id);
    } else if (const auto* blob = std::get_if<client::BackingOid::Blob>(&e.oid.value)) {
      bytes += (co_await data.read_blob("bench", "tree", blob->id, 0, 0)).value().size();
    }
  }
  co_return bytes;
}

double g_without_ms = 0, g_with_ms = 0;

void tree_read(benchmark::State& state, bool with_prefetch) {
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = open_repo("tree", 256u << 20);
    auto root = rt::block_on(data->resolve_root_tree("bench", "tree")).value();
    std::shared_ptr<core::Prefetcher> prefetcher;
    if (with_prefetch) prefetcher = core::Prefetcher::create(data, core::PrefetchConfig{}, 256u << 20);
    server().control().add_fault({.method = "*", .times = -1, .delay_ms = 2});
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto bytes = rt::block_on(read_everything(*data, prefetcher.get(), root));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    server().control().reset();
    if (prefetcher) {
      while (prefetcher->walks_running() != 0) std::this_thread::yield();
    }
    benchmark::DoNotOptimize(bytes);
    state.ResumeTiming();
  }
  (with_prefetch ? g_with_ms : g_without_ms) = total_ms / static_cast<double>(state.iterations());
}
void BM_TreeReadWithoutPrefetch(benchmark::State& state) { tree_read(state, false); }
void BM_TreeReadWithPrefetch(benchmark::State& state) { tree_read(state, true); }
BENCHMARK(BM_TreeReadWithoutPrefetch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TreeReadWithPrefetch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_without_ms > 0 && g_with_ms > 0) {
    std::printf("2,000-file tree with 2 ms per call: %.0f ms without prefetch, %.0f ms with: %.1fx faster (target >= 5x)\n",
                g_without_ms, g_with_ms, g_without_ms / g_with_ms);
  }
  return 0;
}
