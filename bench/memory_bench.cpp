// Memory under load: peak resident memory of one process that reads every file of a 2,000-file
// repository ten times, with the caches' memory budget set to 64 MiB.
//
// The repository (about 150 MiB of incompressible bytes: many small files, some of a few hundred
// KiB, a few of several MiB) lives in a kivo-devserver process of its own, so that only the
// reader's memory is measured. Each measured run is a fresh process (this program run again with
// --run), so that its peak (VmHWM) is its own. A run connects the path filesystem (client, data
// layer with its caches, prefetcher, engine) with an explicit 64 MiB cache memory setting, then
// reads every file ten times, whole, with eight concurrent readers, each pass in another order.
// It prints the resident memory after start-up, after connect and at its peak, and the overhead:
// peak - (resident after connect + 64 MiB); a sampler (every 10 ms) shows what the caches, the
// queue towards the disk tier and malloc held at the peak; after the reads, what malloc_trim and
// dropping the filesystem give back. Runs are made without and with a disk cache, each with
// glibc's allocator as it comes and held to two arenas with a fixed mmap threshold.
//
// Figures are printed; nothing passes or fails on them. Options: --runs N (3 per setting).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"
#include "test_harness.hpp"

namespace {

using namespace kivo;
namespace rt = platform::rt;
namespace fsys = std::filesystem;
using core::fs::KivoFs;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kBudget = 64 * kMiB;
constexpr std::uint64_t kDiskCache = 512 * kMiB;
constexpr int kFiles = 2000;
constexpr int kDirs = 20;
constexpr int kPasses = 10;
constexpr int kReaders = 8;
constexpr const char* kOrg = "bench";
constexpr const char* kRepo = "load";
constexpr const char* kKey = "bench-key";

// ---- the repository

// Sizes in a fixed mix: every 100th file 1.5 to 4 MiB, every 10th 128 to 512 KiB, the rest 1 to
// 48 KiB.
std::size_t file_size(int i, std::mt19937_64& rng) {
  if (i % 100 == 0) return static_cast<std::size_t>(3 * kMiB / 2 + rng() % (5 * kMiB / 2));
  if (i % 10 == 0) return static_cast<std::size_t>(128 * 1024 + rng() % (384 * 1024));
  return static_cast<std::size_t>(1024 + rng() % (47 * 1024));
}

std::string file_path(int i) { return "d" + std::to_string(i % kDirs) + "/f" + std::to_string(i) + ".bin"; }

struct Repository {
  std::vector<std::string> paths;  // repository-relative
  std::vector<std::size_t> sizes;
  std::uint64_t total = 0;
};

// Writes the files under `root`/files and a fixture naming them; returns what was written.
Repository write_repository(const fsys::path& root) {
  Repository repo;
  std::mt19937_64 rng(29);
  std::string content;
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t size = file_size(i, rng);
    content.resize(size);
    for (std::size_t at = 0; at < size; at += 8) {
      const std::uint64_t word = rng();
      std::memcpy(content.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    const fsys::path file = root / "files" / file_path(i);
    fsys::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    repo.paths.push_back(file_path(i));
    repo.sizes.push_back(size);
    repo.total += size;
  }
  const nlohmann::json fixture = {
      {"api_keys", {{{"key", kKey}, {"orgs", {"*"}}}}},
      {"orgs",
       {{{"name", kOrg},
         {"repos",
          {{{"name", kRepo},
            {"default_bookmark", "main"},
            {"commits", {{{"id", "c1"}, {"dir", "files"}}}},
            {"bookmarks", {{"main", "c1"}}}}}}}}}};
  std::ofstream(root / "fixture.json") << fixture.dump();
  return repo;
}

// ---- one measured run (a process of its own)

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stoull(line.substr(n + 1));
  }
  return 0;
}

std::uint64_t rss() { return status_kib("VmRSS") * 1024; }
std::uint64_t peak_rss() { return status_kib("VmHWM") * 1024; }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

struct RunSettings {
  std::string grpc_url;
  std::string http;
  bool disk = false;
  fsys::path scratch;
};

std::shared_ptr<KivoFs> connect(const RunSettings& s) {
  core::ll::EngineConfig c = core::ll::EngineConfig::defaults();
  c.api_base_url = s.http;
  c.vcs_url = s.grpc_url;
  c.cache_memory = core::ll::MemorySetting::explicit_bytes(kBudget);
  if (s.disk) c.disk_cache = core::ll::DiskCacheSetting::enabled((s.scratch / "cache").string(), kDiskCache);
  c.wal.dir = s.scratch / "wal";
  std::vector<core::ll::OrgConfig> orgs;
  orgs.push_back(core::ll::OrgConfig{kOrg, {}, client::SecretText(kKey), std::nullopt});
  auto made = rt::block_on(KivoFs::create(std::move(c).with_orgs(std::move(orgs))));
  if (!made) throw std::runtime_error(core::fs::to_string(made.error()));
  return *made;
}

// What the sampler saw: the moment resident memory was highest, and the largest queue towards
// the disk tier at any moment.
struct Sample {
  std::uint64_t rss = 0;
  std::uint64_t caches = 0;        // trees + blobs memory tiers, as they count themselves
  std::uint64_t disk_queue = 0;    // trees + blobs values evicted and waiting for the disk tier
  std::uint64_t heap_used = 0;     // malloc: bytes in use
  std::uint64_t heap_free = 0;     // malloc: free bytes kept in its arenas
};

class Sampler {
 public:
  explicit Sampler(std::shared_ptr<KivoFs> fs) : fs_(std::move(fs)), thread_([this] { loop(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  Sample highest() {
    std::lock_guard lk(mu_);
    return highest_;
  }
  std::uint64_t largest_disk_queue() {
    std::lock_guard lk(mu_);
    return largest_queue_;
  }

 private:
  void loop() {
    while (!stop_) {
      take();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void take() {
    Sample s;
    s.rss = rss();
    const auto& data = fs_->engine()->data();
    s.caches = data->trees()->memory_usage() + data->blobs()->memory_usage();
    s.disk_queue = data->trees()->pending_disk_weight() + data->blobs()->pending_disk_weight();
    const struct mallinfo2 mi = mallinfo2();  // every arena
    s.heap_used = mi.uordblks + mi.hblkhd;
    s.heap_free = mi.fordblks;
    std::lock_guard lk(mu_);
    if (s.rss > highest_.rss) highest_ = s;
    largest_queue_ = std::max(largest_queue_, s.disk_queue);
  }

  std::shared_ptr<KivoFs> fs_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Sample highest_;
  std::uint64_t largest_queue_ = 0;
  std::thread thread_;
};

// One reader: takes the next read of the schedule until none is left.
rt::Task<void> reader(KivoFs& fs, const std::vector<std::string>& schedule, const std::vector<std::size_t>& expected,
                      std::atomic<std::size_t>& next, std::atomic<std::uint64_t>& bytes) {
  for (std::size_t i = next++; i < schedule.size(); i = next++) {
    auto content = co_await fs.read(schedule[i]);
    if (!content) throw std::runtime_error(schedule[i] + ": " + core::fs::to_string(content.error()));
    if (content->size() != expected[i]) throw std::runtime_error(schedule[i] + ": short read");
    bytes += content->size();
  }
}

// Every file ten times, each pass in its own order, with the sizes the reads must return.
void make_schedule(std::vector<std::string>& schedule, std::vector<std::size_t>& expected) {
  std::mt19937_64 sizes_rng(29);  // replays write_repository's draws
  std::vector<std::size_t> sizes;
  for (int i = 0; i < kFiles; ++i) {
    sizes.push_back(file_size(i, sizes_rng));
    for (std::size_t at = 0; at < sizes.back(); at += 8) sizes_rng();
  }
  std::mt19937_64 rng(7);
  std::vector<int> order(kFiles);
  for (int i = 0; i < kFiles; ++i) order[i] = i;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      schedule.push_back(std::string("/") + kOrg + "/" + kRepo + "/" + file_path(i));
      expected.push_back(sizes[static_cast<std::size_t>(i)]);
    }
  }
}

int run(const RunSettings& s) {
  fsys::create_directories(s.scratch);
  rt::Runtime::global();  // the runtime's threads are part of the start-up figure
  const std::uint64_t at_start = rss();
  auto fs = connect(s);
  const std::uint64_t after_connect = rss();
  std::vector<std::string> schedule;
  std::vector<std::size_t> expected;
  make_schedule(schedule, expected);

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  const auto began = Clock::now();
  Sample top;
  std::uint64_t largest_queue = 0;
  {
    Sampler sampler(fs);
    std::vector<std::future<void>> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(asio::co_spawn(rt::Runtime::global().executor(), reader(*fs, schedule, expected, next, bytes),
                                       asio::use_future));
    }
    for (auto& r : readers) r.get();
    top = sampler.highest();
    largest_queue = sampler.largest_disk_queue();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  const std::uint64_t peak = peak_rss();

  // Where the memory is once the readers are done: what malloc gives back when asked, and what
  // is left once the filesystem is gone.
  const std::uint64_t at_end = rss();
  malloc_trim(0);
  const std::uint64_t trimmed = rss();
  fs.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the caches close in the background
  malloc_trim(0);
  const std::uint64_t dropped = rss();

  nlohmann::json r = {{"rss_start", at_start},   {"rss_connected", after_connect},
                      {"rss_peak", peak},         {"rss_end", at_end},
                      {"rss_trimmed", trimmed},   {"rss_dropped", dropped},
                      {"bytes", bytes.load()},    {"reads", schedule.size()},
                      {"seconds", secs},          {"peak_sampled_rss", top.rss},
                      {"peak_caches", top.caches}, {"peak_disk_queue", top.disk_queue},
                      {"peak_heap_used", top.heap_used}, {"peak_heap_free", top.heap_free},
                      {"largest_disk_queue", largest_queue}};
  std::printf("%s\n", r.dump().c_str());
  std::fflush(stdout);
  return 0;
}

// ---- the driver

// How a measured run is set up: with or without the disk cache, with glibc's allocator as it
// comes or held to two arenas and a fixed mmap threshold (what a deployment can set with
// GLIBC_TUNABLES; the library sets nothing of the process's allocator).
struct Setting {
  const char* name;
  bool disk;
  bool tuned;
};
constexpr const char* kTunedAllocator = "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072";

// Runs this program again with --run and returns the JSON line it printed.
nlohmann::json measure(const devserver::Addresses& server, const Setting& setting, const fsys::path& scratch) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (setting.tuned) setenv("GLIBC_TUNABLES", kTunedAllocator, 1);
    else unsetenv("GLIBC_TUNABLES");
    std::vector<std::string> args{"/proc/self/exe", "--run", server.grpc_url, server.http,
                                  setting.disk ? "disk" : "memory", scratch.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto brace = text.rfind('{');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || brace == std::string::npos) {
    throw std::runtime_error("measured run failed: " + text);
  }
  return nlohmann::json::parse(text.substr(brace));
}

std::int64_t overhead_of(const nlohmann::json& r) {
  return static_cast<std::int64_t>(r.at("rss_peak").get<std::uint64_t>()) -
         static_cast<std::int64_t>(r.at("rss_connected").get<std::uint64_t>() + kBudget);
}

void print_run(int n, const nlohmann::json& r) {
  auto m = [&](const char* k) { return mib(r.at(k).get<std::uint64_t>()); };
  std::printf("  run %d: rss after start %.1f MiB, after connect %.1f MiB, peak %.1f MiB; overhead %+.1f MiB; "
              "%.0f MiB in %llu reads, %.1f s (%.0f MiB/s)\n",
              n, m("rss_start"), m("rss_connected"), m("rss_peak"), static_cast<double>(overhead_of(r)) / kMiB,
              m("bytes"), r.at("reads").get<unsigned long long>(), r.at("seconds").get<double>(),
              m("bytes") / r.at("seconds").get<double>());
  std::printf("         at the sampled peak of %.1f MiB: caches %.1f MiB, queued for the disk %.1f MiB (largest %.1f), "
              "malloc in use %.1f MiB, malloc free but kept %.1f MiB\n",
              m("peak_sampled_rss"), m("peak_caches"), m("peak_disk_queue"), m("largest_disk_queue"),
              m("peak_heap_used"), m("peak_heap_free"));
  std::printf("         after the reads %.1f MiB, after malloc_trim %.1f MiB, filesystem dropped %.1f MiB\n",
              m("rss_end"), m("rss_trimmed"), m("rss_dropped"));
}

int drive(int runs) {
  const fsys::path root = fsys::temp_directory_path() / ("kivo-memory-bench-" + std::to_string(getpid()));
  fsys::create_directories(root);
  int rc = 0;
  try {
    const Repository repo = write_repository(root);
    devserver::HarnessOptions options;
    options.fixture = (root / "fixture.json").string();
    options.page_size = 100;
    options.chunk_size = 64 * 1024;
    devserver::ProcessHarness server(options);
    fsys::remove_all(root / "files");  // the service holds them now
    std::printf("memory under load: %d files, %.1f MiB (largest %.1f MiB), each read %d times by %d concurrent "
                "readers; cache memory budget %.0f MiB; each run a fresh process; "
                "overhead = peak rss - (rss after connect + budget)\n",
                kFiles, mib(repo.total), mib(*std::max_element(repo.sizes.begin(), repo.sizes.end())), kPasses,
                kReaders, mib(kBudget));
    const Setting settings[] = {
        {"memory only", false, false},
        {"with a 512 MiB disk cache", true, false},
        {"memory only, allocator held to 2 arenas and a 128 KiB mmap threshold", false, true},
        {"with the disk cache, allocator held to 2 arenas and a 128 KiB mmap threshold", true, true},
    };
    for (const Setting& setting : settings) {
      std::printf("%s:\n", setting.name);
      std::int64_t worst = INT64_MIN;
      for (int n = 1; n <= runs; ++n) {
        const fsys::path scratch = root / ("run-" + std::to_string(n));
        const nlohmann::json r = measure(server.addresses(), setting, scratch);
        fsys::remove_all(scratch);
        print_run(n, r);
        worst = std::max(worst, overhead_of(r));
      }
      std::printf("  largest overhead: %+.1f MiB\n", static_cast<double>(worst) / kMiB);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    rc = 1;
  }
  fsys::remove_all(root);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string(argv[1]) == "--run") {
      return run(RunSettings{argv[2], argv[3], std::string(argv[4]) == "disk", argv[5]});
    }
    int runs = 3;
    if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
    return drive(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    return 1;
  }
}
