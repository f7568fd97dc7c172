// Data layer figures against the local service (in this process):
//  - peak memory of one cold whole read of a 32 MiB blob, above the process's resident memory
//    before it, as a multiple of the blob's size (target <= 1.3 for the shared read);
//  - warm whole reads of that blob with a 256 MiB budget: service calls after the first read
//    (target 0) and throughput as a multiple of copying the same bytes in memory (target >= 0.5);
//  - a blob too heavy for the blobs cache's memory tier (heavier than a quarter of it) but
//    within its memory, read in 4 MiB ranges as the path filesystem reads files: bytes
//    downloaded per byte read (1.0 means one download);
//  - a 2,000-file tree listed and read whole with 2 ms of injected latency per service call,
//    without and with the prefetcher: GetBlob calls per blob, and the ratio of the two times for
//    every run with the prefetcher (target >= 5x each).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/vcs.hpp"
#include "client/wire_ids.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_data/prefetch.hpp"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "ratio_reporter.hpp"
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

// The organisation "bench": "tree" holds the 2,000 small files, "large" the 32 MiB blob.
nlohmann::json fixture(bool with_tree) {
  nlohmann::json files = nlohmann::json::object();
  for (int d = 0; with_tree && d < kDirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::string content(kFileSize, static_cast<char>('a' + (d + f) % 26));
      content += std::to_string(d * kFilesPerDir + f);  // every blob distinct
      files["d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"] = content;
    }
  }
  std::string large(kLargeSize, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  nlohmann::json repos = nlohmann::json::array();
  if (with_tree) {
    repos.push_back({{"name", "tree"}, {"commits", {{{"id", "t1"}, {"files", files}}}}, {"bookmarks", {{"main", "t1"}}}});
  }
  repos.push_back({{"name", "large"},
                   {"commits", {{{"id", "l1"}, {"files", {{"large.bin", large}}}}}},
                   {"bookmarks", {{"main", "l1"}}}});
  return {{"api_keys", {{{"key", "bench-key"}, {"orgs", {"*"}}}}}, {"orgs", {{{"name", "bench"}, {"repos", repos}}}}};
}

struct ServiceAddresses {
  std::string http, grpc_url;
};

// The local service in this process, with its control interface (faults, call counts).
devserver::DevServer& server() {
  static std::unique_ptr<devserver::DevServer> s = [] {
    devserver::ServerConfig config;
    config.fixture_json = fixture(true);
    config.control_http = false;
    auto started = devserver::DevServer::start(config);
    if (!started) throw std::runtime_error("devserver did not start");
    return std::move(*started);
  }();
  return *s;
}
ServiceAddresses in_process() { return {server().addresses().http, server().addresses().grpc_url}; }

// The local service in a process of its own (kivo-devserver), for memory figures that must
// count only what the client holds; it stops when its stdin closes.
class ServiceProcess {
 public:
  ServiceProcess() {
    char tmpl[] = "/tmp/kivo-data-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string path = dir_ + "/fixture.json";
    std::ofstream(path) << fixture(false).dump();
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, to_child[1]);
    ::posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = KIVO_DEVSERVER_PATH;
    std::vector<char*> argv{program.data(), const_cast<char*>("--fixture"), const_cast<char*>(path.c_str()),
                            const_cast<char*>("--no-control"), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("kivo-devserver did not start");
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(from_child[0]);
    auto j = nlohmann::json::parse(line);
    addresses_ = {j.at("http").get<std::string>(), j.at("grpc_url").get<std::string>()};
  }
  ~ServiceProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }
  const ServiceAddresses& addresses() const { return addresses_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  ServiceAddresses addresses_;
};

std::shared_ptr<KivoData> open_repo(const std::string& repo, std::uint64_t memory,
                                    const ServiceAddresses& service = in_process()) {
  core::KivoDataOptions o;
  o.memory = core::CacheMemoryConfig::explicit_bytes(memory);
  auto data = rt::block_on(KivoData::create(std::move(o))).value();
  auto client = client::ServiceClient::create("bench-key", service.http, service.grpc_url);
  data->add_org_sync("bench", *client, std::nullopt);
  auto opened = rt::block_on(data->ensure_repo_state("bench", repo, client::Revision::bookmark("main")));
  if (!opened) throw std::runtime_error(core::to_string(opened.error()));
  return data;
}

void BM_LargeBlobIn4MiBRanges(benchmark::State& state) {
  std::uint64_t read = 0, downloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = open_repo("large", 64u << 20);  // blobs get 51.2 MiB of memory: 12.8 MiB at most per entry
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

// ---- one large blob read whole ----

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

client::BlobId large_blob_id(KivoData& data) {
  auto root = rt::block_on(data.list_tree("bench", "large", rt::block_on(data.resolve_root_tree("bench", "large")).value()));
  return std::get<client::BackingOid::Blob>(root.value().at(0).oid.value).id;
}

// Peak resident memory of each round's cold whole reads, above what the process held just
// before each (the peak is reset through /proc/self/clear_refs), as multiples of the blob.
struct PeakRound {
  double transport = 0, shared = 0, copy = 0;
};
std::vector<PeakRound> g_peaks;

// The same download through a bare generated stub that keeps nothing: what gRPC's receive side
// holds by itself (its flow-control window grows with bandwidth-delay probing).
void bare_download(const std::string& target, const std::string& repo_id, const client::BlobId& id) {
  auto stub = vcs::VCSService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer bench-key");
  vcs::GetBlobRequest req;
  req.set_repo_id(repo_id);
  client::to_wire(id, req.mutable_blob_oid());
  req.mutable_range();
  auto reader = stub->GetBlob(&ctx, req);
  vcs::BlobChunk chunk;
  while (reader->Read(&chunk) && !chunk.eof()) {
  }
  ctx.TryCancel();
  (void)reader->Finish();
}

template <class F>
double peak_of(F&& read) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_bytes("VmRSS");
  read();
  return static_cast<double>(status_bytes("VmHWM") - before) / static_cast<double>(kLargeSize);
}

// Each round reads the blob cold three ways, against the service in a process of its own (so
// only the client's memory counts). Runs first, before other benchmarks leave freed memory
// behind for the reads to reuse.
void BM_ColdWholeReadPeakMemory(benchmark::State& state) {
  static ServiceProcess service;
  const std::string target = service.addresses().grpc_url.substr(std::string("http://").size());
  for (auto _ : state) {
    PeakRound round;
    {
      auto data = open_repo("large", 256u << 20, service.addresses());
      const auto id = large_blob_id(*data);
      const std::string repo_id = data->repo_state("bench", "large")->client->repo_id();
      round.transport = peak_of([&] { bare_download(target, repo_id, id); });
      round.shared = peak_of([&] {
        if (rt::block_on(data->read_blob_shared("bench", "large", id, 0, 0)).value().size() != kLargeSize)
          state.SkipWithError("short read");
      });
    }
    {
      auto data = open_repo("large", 256u << 20, service.addresses());
      const auto id = large_blob_id(*data);
      round.copy = peak_of([&] {
        if (rt::block_on(data->read_blob("bench", "large", id, 0, 0)).value().size() != kLargeSize)
          state.SkipWithError("short read");
      });
    }
    g_peaks.push_back(round);
  }
}
BENCHMARK(BM_ColdWholeReadPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Warm whole reads of the 32 MiB blob with a 256 MiB budget (blobs get 204.8 MiB). The data
// layer is opened and the blob read once before timing.
struct WarmRig {
  std::shared_ptr<KivoData> data;
  client::BlobId id;
  WarmRig() : data(open_repo("large", 256u << 20)), id(large_blob_id(*data)) {
    (void)rt::block_on(data->read_blob("bench", "large", id, 0, 0)).value();
  }
};
WarmRig& warm_rig() {
  static WarmRig rig;
  return rig;
}

std::uint64_t g_warm_calls = 0;

void warm_read(benchmark::State& state, bool shared) {
  auto& rig = warm_rig();
  const auto before = server().control().count("GetBlob");
  for (auto _ : state) {
    if (shared) {
      auto bytes = rt::block_on(rig.data->read_blob_shared("bench", "large", rig.id, 0, 0)).value();
      benchmark::DoNotOptimize(bytes.data());
    } else {
      auto bytes = rt::block_on(rig.data->read_blob("bench", "large", rig.id, 0, 0)).value();
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  const auto calls = server().control().count("GetBlob") - before;
  g_warm_calls += calls;
  state.counters["service_calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}
void BM_WarmWholeReadCopy(benchmark::State& state) { warm_read(state, false); }
void BM_WarmWholeReadShared(benchmark::State& state) { warm_read(state, true); }

// Baselines: copying the same 32 MiB in memory, into a new string (what a copying read must
// do, page faults included) and into a buffer reused across iterations (memcpy alone).
const std::string& large_bytes() {
  static const std::string bytes = [] {
    std::string b(kLargeSize, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i * 7 % 26);
    return b;
  }();
  return bytes;
}
void BM_MemcpyIntoNewString(benchmark::State& state) {
  const std::string& src = large_bytes();
  for (auto _ : state) {
    std::string copy(src.data(), src.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}
void BM_MemcpyIntoReusedBuffer(benchmark::State& state) {
  const std::string& src = large_bytes();
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}

BENCHMARK(BM_MemcpyIntoReusedBuffer)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_MemcpyIntoNewString)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_WarmWholeReadCopy)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_WarmWholeReadShared)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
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

double g_without_ms = 0;
std::vector<double> g_with_ms;          // one per run with the prefetcher
std::vector<std::uint64_t> g_get_blob;  // GetBlob calls of each run with the prefetcher

void tree_read(benchmark::State& state, bool with_prefetch) {
  double total_ms = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = open_repo("tree", 256u << 20);
    auto root = rt::block_on(data->resolve_root_tree("bench", "tree")).value();
    std::shared_ptr<core::Prefetcher> prefetcher;
    if (with_prefetch) prefetcher = core::Prefetcher::create(data, core::PrefetchConfig{}, 256u << 20);
    server().control().add_fault({.method = "*", .times = -1, .delay_ms = 2});
    const auto before = server().control().count("GetBlob");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto bytes = rt::block_on(read_everything(*data, prefetcher.get(), root));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total_ms += ms;
    state.PauseTiming();
    if (prefetcher) {
      while (prefetcher->walks_running() != 0) std::this_thread::yield();
    }
    calls += server().control().count("GetBlob") - before;
    if (with_prefetch) {
      g_with_ms.push_back(ms);
      g_get_blob.push_back(server().control().count("GetBlob") - before);
    }
    server().control().reset();
    benchmark::DoNotOptimize(bytes);
    state.ResumeTiming();
  }
  state.counters["get_blob_per_file"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations()) / (kDirs * kFilesPerDir);
  if (!with_prefetch) g_without_ms = total_ms / static_cast<double>(state.iterations());
}
void BM_TreeReadWithoutPrefetch(benchmark::State& state) { tree_read(state, false); }
void BM_TreeReadWithPrefetch(benchmark::State& state) { tree_read(state, true); }
BENCHMARK(BM_TreeReadWithoutPrefetch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TreeReadWithPrefetch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kivo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n== figures (same run)\n");
  for (std::size_t i = 0; i < g_peaks.size(); ++i) {
    const PeakRound& p = g_peaks[i];
    std::printf("cold whole read of a 32 MiB blob (service in its own process), peak memory above baseline, round "
                "%zu: read_blob_shared %.2fx the blob (target <= 1.3), read_blob %.2fx (adds the caller's copy); "
                "a bare gRPC read keeping nothing %.2fx\n",
                i + 1, p.shared, p.copy, p.transport);
  }
  const double reused = reporter.counter("BM_MemcpyIntoReusedBuffer/min_time:0.500/real_time", "bytes_per_second");
  const double fresh = reporter.counter("BM_MemcpyIntoNewString/min_time:0.500/real_time", "bytes_per_second");
  const double copy = reporter.counter("BM_WarmWholeReadCopy/min_time:0.500/real_time", "bytes_per_second");
  const double shared = reporter.counter("BM_WarmWholeReadShared/min_time:0.500/real_time", "bytes_per_second");
  if (reused > 0 && fresh > 0 && copy > 0 && shared > 0) {
    std::printf("warm whole read of a 32 MiB blob (256 MiB budget): %llu service calls after the first read (target 0)\n",
                static_cast<unsigned long long>(g_warm_calls));
    std::printf("  read_blob (copies into a new string): %.2fx memcpy into a reused buffer, %.2fx memcpy into a new "
                "string (target >= 0.5)\n",
                copy / reused, copy / fresh);
    std::printf("  read_blob_shared (no copy): %.0fx memcpy into a reused buffer\n", shared / reused);
  }
  if (g_without_ms > 0 && !g_with_ms.empty()) {
    std::printf("2,000-file tree with 2 ms per call: %.0f ms without prefetch; with it, per run:", g_without_ms);
    double worst = 1e300;
    for (std::size_t i = 0; i < g_with_ms.size(); ++i) {
      std::printf(" %.0f ms (%.1fx, %llu GetBlob)", g_with_ms[i], g_without_ms / g_with_ms[i],
                  static_cast<unsigned long long>(g_get_blob[i]));
      worst = std::min(worst, g_without_ms / g_with_ms[i]);
    }
    std::printf("; slowest run %.1fx faster (target >= 5x every run, exactly %d GetBlob)\n", worst, kDirs * kFilesPerDir);
  }
  return 0;
}
