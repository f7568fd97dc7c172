// Path filesystem figures against the local service:
//  - warm `stat` of a file five components deep, per call, as a ratio to stat(2) of a local
//    file at the same depth (target <= 5x);
//  - warm whole-file `read` of a 64 MiB file, as a throughput ratio to read(2) of the same bytes
//    from a page-cached local file into a fresh buffer (target >= 0.5);
//  - `cp -r` of a 1,000-file tracked tree: service calls and snapshots made by the copy and by
//    storing its writes afterwards, and the time of each.
// Figures are printed; nothing passes or fails on time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"
#include "server.hpp"

namespace {

using namespace kivo;
namespace rt = platform::rt;
using core::fs::KivoFs;
using Clock = std::chrono::steady_clock;

// The blob is 64 MiB. bench_read requires every read to return exactly this many bytes, and writes
// the same bytes to a local file for its baseline.
constexpr std::size_t kLargeSize = 64u << 20;
constexpr int kTreeDirs = 10;
// Ten directories of 100 files each give the 1,000 files that the copy figure names.
constexpr int kTreeFiles = 100;  // per directory
// The five components are bench, deep, a, b and f.txt. lookups_many walks the same five names.
constexpr const char* kDeepFile = "/bench/deep/a/b/f.txt";  // five components

std::unique_ptr<devserver::DevServer> start_server() {
  // Paths carry a "tree/" prefix inside the "copy" repository, so bench_copy copies
  // /bench/copy/tree. Each file holds "file N\n" with N = d*100+f; for example, d3/f7 holds "file
  // 307\n".
  nlohmann::json tree = nlohmann::json::object();
  for (int d = 0; d < kTreeDirs; ++d) {
    for (int f = 0; f < kTreeFiles; ++f) {
      tree["tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"] =
          "file " + std::to_string(d * kTreeFiles + f) + "\n";
    }
  }
  std::string large(kLargeSize, '\0');
  // Byte i is 'a' plus (i*7 mod 26), a repeating pattern. For example, byte 4 gives 28 mod 26 = 2,
  // which is 'c'.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  // Each repository gets one commit, "<name>-1", which bookmark "main" points at; "main" is also
  // the default bookmark.
  auto repo = [](const char* name, nlohmann::json files) {
    return nlohmann::json{{"name", name},
                          {"default_bookmark", "main"},
                          {"commits", {{{"id", std::string(name) + "-1"}, {"files", std::move(files)}}}},
                          {"bookmarks", {{"main", std::string(name) + "-1"}}}};
  };
  nlohmann::json fixture = {
      {"api_keys", {{{"key", "bench-key"}, {"orgs", {"*"}}}}},
      {"orgs",
       {{{"name", "bench"},
         {"repos",
          {repo("deep", {{"a/b/f.txt", "deep\n"}}), repo("large", {{"large.bin", large}}),
           repo("copy", tree)}}}}}};
  devserver::ServerConfig config;
  config.fixture_json = fixture;
  config.control_http = false;
  config.chunk_size = 1u << 20;
  auto started = devserver::DevServer::start(config);
  if (!started) throw std::runtime_error("devserver did not start");
  return std::move(*started);
}

// The engine gets 1 GiB of cache memory and has prefetching off. Its write-ahead log lives under
// scratch, so main's removal of scratch removes it too.
std::shared_ptr<KivoFs> connect(devserver::DevServer& server, const std::filesystem::path& scratch) {
  core::ll::EngineConfig c = core::ll::EngineConfig::defaults();
  c.api_base_url = server.addresses().http;
  c.vcs_url = server.addresses().grpc_url;
  c.cache_memory = core::ll::MemorySetting::explicit_bytes(std::uint64_t{1} << 30);
  c.prefetch.enabled = false;
  c.wal.dir = scratch / "wal";
  std::vector<core::ll::OrgConfig> orgs;
  orgs.push_back(core::ll::OrgConfig{"bench", {}, client::SecretText("bench-key"), std::nullopt});
  auto made = rt::block_on(KivoFs::create(std::move(c).with_orgs(std::move(orgs))));
  if (!made) throw std::runtime_error(core::fs::to_string(made.error()));
  return *made;
}

// Returns the wall time of one call of f in seconds, measured on the steady clock.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- warm stat

rt::Task<void> stat_many(KivoFs& fs, int n) {
  // Each of the n stats resolves the whole path again. The first error throws, and main's catch
  // reports it and returns 1.
  for (int i = 0; i < n; ++i) {
    auto attr = co_await fs.stat(kDeepFile);
    if (!attr) throw std::runtime_error(core::fs::to_string(attr.error()));
  }
}

// The engine's share of a stat: the same lookups and final getattr, without the path layer.
rt::Task<void> lookups_many(KivoFs& fs, int n) {
  core::ll::KivoLL& engine = *fs.engine();
  const std::vector<std::string> names = {"bench", "deep", "a", "b", "f.txt"};
  for (int i = 0; i < n; ++i) {
    // Each round starts again from the root, so every round pays all five lookups. Each found
    // inode replaces `here` and releases the previous handle.
    core::ll::InodeRef here = engine.root();
    for (const auto& name : names) {
      auto found = co_await engine.lookup(here, name);
      if (!found) throw std::runtime_error(core::ll::to_string(found.error()));
      here = std::move(found->inode);
    }
    auto attr = co_await engine.getattr(here);
    if (!attr) throw std::runtime_error(core::ll::to_string(attr.error()));
  }
}

void bench_stat(KivoFs& fs, const std::filesystem::path& scratch) {
  // The local file is created empty; only the depth of its path matters to fstatat.
  std::filesystem::create_directories(scratch / "a/b/c/d");  // a/b/c/d/f.txt: five components
  { std::FILE* f = std::fopen((scratch / "a/b/c/d/f.txt").c_str(), "w"); std::fclose(f); }
  // fstatat resolves the relative path "a/b/c/d/f.txt" from a descriptor of scratch, so the kernel
  // walks five components, as ours does.
  const int base = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
  // Each per-call time divides its loop's total by its own count: 1,000,000 local calls against
  // 100,000 of ours.
  constexpr int kLocal = 1'000'000;
  struct stat st {};
  const double local = seconds([&] {
    for (int i = 0; i < kLocal; ++i) ::fstatat(base, "a/b/c/d/f.txt", &st, 0);
  }) / kLocal;
  ::close(base);

  constexpr int kOurs = 100'000;
  // These 1,000 untimed stats come first, so every timed stat finds its lookups already done.
  rt::block_on(stat_many(fs, 1000));  // warm
  const double ours = seconds([&] { rt::block_on(stat_many(fs, kOurs)); }) / kOurs;
  const double engine = seconds([&] { rt::block_on(lookups_many(fs, kOurs)); }) / kOurs;
  // The ratio is ours over local. For example, 2,000 ns against 400 ns prints 5.0x.
  std::printf("warm stat, five components deep: %.0f ns per call (the engine's lookups and getattr alone: %.0f ns); "
              "stat(2): %.0f ns; ratio %.1fx (target <= 5x)\n",
              ours * 1e9, engine * 1e9, local * 1e9, ours / local);
}

// ---- warm whole-file read

void bench_read(KivoFs& fs, const std::filesystem::path& scratch) {
  const std::string path = "/bench/large/large.bin";
  // This first read is cold. Its bytes are also the source of the local file, so both sides read
  // identical content.
  auto first = rt::block_on(fs.read(path));  // cold: downloads the blob
  if (!first || first->size() != kLargeSize) throw std::runtime_error("64 MiB read failed");
  const std::filesystem::path local_file = scratch / "large.bin";
  {
    std::FILE* f = std::fopen(local_file.c_str(), "w");
    std::fwrite(first->data(), 1, first->size(), f);
    std::fclose(f);
  }
  // Clearing and shrinking releases the 64 MiB copy before anything is timed.
  first->clear();
  first->shrink_to_fit();

  constexpr int kRounds = 20;
  auto read_local = [&] {
    const int fd = ::open(local_file.c_str(), O_RDONLY);
    std::string buffer;
    // Each local read allocates a new 64 MiB buffer, so the baseline includes allocation and
    // first-touch page faults.
    buffer.resize(kLargeSize);
    std::size_t got = 0;
    while (got < kLargeSize) {
      const ssize_t n = ::read(fd, buffer.data() + got, kLargeSize - got);
      // The loop stops on end of file or on an error. Any short total then throws.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != kLargeSize) throw std::runtime_error("local read short");
  };
  // This untimed read puts the local file in the page cache before timing.
  read_local();  // into the page cache
  const double local = seconds([&] {
    for (int i = 0; i < kRounds; ++i) read_local();
  }) / kRounds;
  // Warm: a failed read here would leave every timed read cold (or failing) and the figure wrong.
  if (auto warm = rt::block_on(fs.read(path)); !warm || warm->size() != kLargeSize)
    throw std::runtime_error("64 MiB read failed");
  const double ours = seconds([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto content = rt::block_on(fs.read(path));
      if (!content || content->size() != kLargeSize) throw std::runtime_error("64 MiB read failed");
    }
  }) / kRounds;
  const double mib = static_cast<double>(kLargeSize) / (1 << 20);
  // The throughput ratio is local time over our time. For example, 20 ms locally against 40 ms
  // ours gives 0.50.
  std::printf("warm read of 64 MiB: %.1f ms (%.0f MiB/s); read(2) of a page-cached file: %.1f ms (%.0f MiB/s); "
              "throughput ratio %.2f (target >= 0.5)\n",
              ours * 1e3, mib / ours, local * 1e3, mib / local, local / ours);
}

// ---- cp -r of a tracked tree

std::map<std::string, std::uint64_t> counters(devserver::DevServer& server) { return server.control().counters(); }

// Each method's count is the difference from `before`, where a method absent from `before` counts
// from 0. Methods whose count is unchanged are left out, and methods found only in `before` are
// never visited.
void print_calls(const char* what, const std::map<std::string, std::uint64_t>& before,
                 const std::map<std::string, std::uint64_t>& after, double secs) {
  std::uint64_t total = 0;
  std::string per_method;
  for (const auto& [method, n] : after) {
    const std::uint64_t b = before.count(method) ? before.at(method) : 0;
    if (n == b) continue;
    total += n - b;
    per_method += " " + method + "=" + std::to_string(n - b);
  }
  // Snapshots are the change in the SnapshotChange counter alone, with a method missing on either
  // side counted as 0.
  const std::uint64_t snaps = (after.count("SnapshotChange") ? after.at("SnapshotChange") : 0) -
                              (before.count("SnapshotChange") ? before.at("SnapshotChange") : 0);
  std::printf("%s: %.2f s, %llu service calls (%llu snapshots):%s\n", what, secs,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(snaps), per_method.c_str());
}

void bench_copy(KivoFs& fs, devserver::DevServer& server) {
  const auto before = counters(server);
  const double copy = seconds([&] {
    auto copied = rt::block_on(fs.cp("/bench/copy/tree", "/bench/copy/tree-copy", true));
    if (!copied) throw std::runtime_error(core::fs::to_string(copied.error()));
  });
  const auto after_copy = counters(server);
  print_calls("cp -r of 1,000 tracked files", before, after_copy, copy);
  const double store = seconds([&] {
    // The deadline is ten minutes from now. Any file still dirty afterwards throws, so the printed
    // store figure always covers every copied write.
    auto report = rt::block_on(fs.flush_all(Clock::now() + std::chrono::minutes(10)));
    if (report.still_dirty != 0) throw std::runtime_error("writes left unstored");
  });
  // Counting starts from after_copy, so these calls are the store's alone, not the copy's.
  print_calls("  then storing the copied contents (flush_all)", after_copy, counters(server), store);
}

}  // namespace

// With an argument, runs only the figures named in it ("stat", "read", "copy").
int main(int argc, char** argv) {
  // Figures are chosen by substring and always run in the order stat, read, copy. For example,
  // "copy,stat" runs stat and then copy.
  const std::string only = argc > 1 ? argv[1] : "stat,read,copy";
  auto server = start_server();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-fs-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl then holds the created directory's
  // name.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path scratch = tmpl;
  int rc = 0;
  try {
    // fs lives inside the try block, so the filesystem is destroyed before scratch is removed
    // below.
    auto fs = connect(*server, scratch);
    if (only.find("stat") != std::string::npos) bench_stat(*fs, scratch);
    if (only.find("read") != std::string::npos) bench_read(*fs, scratch);
    if (only.find("copy") != std::string::npos) bench_copy(*fs, *server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fs_bench: %s\n", e.what());
    rc = 1;
  }
  // The error_code overload keeps a failed cleanup from throwing; such a failure leaves rc
  // unchanged.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return rc;
}
