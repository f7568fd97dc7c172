// Cold reads of many small files (5,000 of about 1 KiB) through the path filesystem, beside bare
// gRPC clients fetching the same blobs from the same local service with the same concurrency, in
// one run. The service runs in a process of its own, so the CPU figures (getrusage of this
// process around each phase) count the client side only.
//
// Each round, in this order (so a loaded machine weighs on all alike):
// - bare: a generated stub on one channel, 8 threads each streaming GetBlob of its share of the
//   blobs to the end (no retries, no cache, no request compression); the baseline of the ratios;
// - bare on the asynchronous API: one completion queue polled by one thread, 8 streams in flight;
// - bare on the callback API: 8 streams in flight;
// - ours, 8 readers: a fresh filesystem (prefetcher off, listings read first and not timed),
//   8 tasks each reading whole files (`read_content`) until none are left;
// - ours, as grep reads: a fresh filesystem with the default prefetcher (8 blob loads at once),
//   each directory listed and each file read in order by one reader, as `find | xargs grep` does
//   (timed from the first listing).
// Prints per phase the best wall time, the least CPU per blob (and the kernel's part of it) and
// the fewest voluntary context switches per blob (over the rounds), and the wall-time ratio
// against bare. Never fails on time. Arguments:
// [rounds (3)] [files (5000)] [only this phase: bare, bare_cq, bare_callback, ours or grep (for a
// profiler; "none" runs only the set-up)].
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kivo_fs/kivo_fs.hpp"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "objects.hpp"
#include "platform/rt/runtime.hpp"
#include "test_harness.hpp"

namespace {

using namespace kivo;
namespace rt = platform::rt;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrency = 8;  // the prefetcher's default blob loads at once
constexpr int kFilesPerDir = 100;
constexpr const char* kRepoId = "repo-small-files";

struct Tree {
  std::vector<std::string> dirs;   // "d00"
  std::vector<std::string> paths;  // "d00/f000.py"
  std::vector<std::string> contents;
};

// About 1 KiB of Python-like text per file; every tenth holds "foo".
Tree make_tree(int files) {
  Tree t;
  for (int i = 0; i < files; ++i) {
    if (i % kFilesPerDir == 0) {
      char dir[16];
      std::snprintf(dir, sizeof dir, "d%02d", i / kFilesPerDir);
      t.dirs.emplace_back(dir);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/f%03d.py", i % kFilesPerDir);
    t.paths.push_back(t.dirs.back() + name);
    std::string body;
    for (int line = 0; body.size() < 1000; ++line)
      body += "def function_" + std::to_string(line) + "_of_file_" + std::to_string(i) + "(x):\n    return x\n";
    if (i % 10 == 0) body += "# foo\n";
    t.contents.push_back(std::move(body));
  }
  return t;
}

std::filesystem::path write_fixture(const Tree& t) {
  nlohmann::json files = nlohmann::json::object();
  for (std::size_t i = 0; i < t.paths.size(); ++i) files[t.paths[i]] = t.contents[i];
  nlohmann::json fixture = {
      {"api_keys", {{{"key", "bench-key"}, {"orgs", {"*"}}}}},
      {"orgs",
       {{{"name", "bench"},
         {"repos",
          {{{"name", "small"},
            {"id", kRepoId},
            {"default_bookmark", "main"},
            {"commits", {{{"id", "c1"}, {"message", "tree"}, {"files", files}}}},
            {"bookmarks", {{"main", "c1"}}}}}}}}}};
  char tmpl[] = "/tmp/kivo-cold-small-reads-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path path = std::filesystem::path(dir) / "fixture.json";
  std::ofstream(path) << fixture.dump();
  return path;
}

struct Usage {
  double cpu = 0;          // seconds of user and system time, every thread of this process
  double sys = 0;          // of which system time (the kernel: sockets, wake-ups, switches)
  double switches = 0;     // voluntary context switches (a thread waiting to be woken)
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double sys = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
    return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6 + sys, sys,
            static_cast<double>(u.ru_nvcsw)};
  }
};

struct Figure {
  double wall = 1e9;    // seconds
  double cpu = 0;       // seconds of this process's CPU
  double sys = 0;       // of which in the kernel
  double switches = 0;  // voluntary context switches of this process
};

template <class F>
Figure measure(F&& f) {
  const Usage u0 = Usage::now();
  const auto t0 = Clock::now();
  f();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage u1 = Usage::now();
  return {wall, u1.cpu - u0.cpu, u1.sys - u0.sys, u1.switches - u0.switches};
}

// Over the rounds: the best wall time, and the least CPU and switches (a loaded machine adds
// to both, never takes away).
struct Best {
  Figure f;
  double cpu = 1e9, sys = 0, switches = 1e18;  // sys: of the round with the least CPU
  void add(const Figure& r) {
    if (r.wall < f.wall) f = r;
    if (r.cpu < cpu) {
      cpu = r.cpu;
      sys = r.sys;
    }
    switches = std::min(switches, r.switches);
  }
};

// ---- the bare client

void bare_fetch(vcs::VCSService::Stub& stub, const std::string& oid_raw, std::size_t expected) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer bench-key");
  vcs::GetBlobRequest req;
  req.set_repo_id(kRepoId);
  req.mutable_blob_oid()->set_value(oid_raw);
  req.mutable_range();
  auto reader = stub.GetBlob(&ctx, req);
  std::string out;
  vcs::BlobChunk chunk;
  while (reader->Read(&chunk)) out.append(chunk.data());
  grpc::Status status = reader->Finish();
  if (!status.ok() || out.size() != expected)
    throw std::runtime_error("bare GetBlob failed: " + status.error_message());
}

Figure bare_round(const std::string& target, const std::vector<std::string>& oids, const Tree& t) {
  // A fresh channel per round, connected before the clock starts, as ours connects on its walk.
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = vcs::VCSService::NewStub(channel);
  bare_fetch(*stub, oids[0], t.contents[0].size());
  return measure([&] {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrency; ++i)
      threads.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < oids.size();) bare_fetch(*stub, oids[k], t.contents[k].size());
      });
    for (auto& th : threads) th.join();
  });
}

// The same fetches on gRPC's asynchronous API: one completion queue polled by one thread (the
// thread that waits on the queue does gRPC's network work), 8 streams in flight.
Figure bare_cq_round(const std::string& target, const std::vector<std::string>& oids, const Tree& t) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = vcs::VCSService::NewStub(channel);
  bare_fetch(*stub, oids[0], t.contents[0].size());
  struct Stream {
    std::size_t k = 0;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<vcs::BlobChunk>> reader;
    vcs::BlobChunk chunk;
    std::string out;
    grpc::Status status;
    int step = 0;  // 0 started, 1 reading, 2 finishing
  };
  return measure([&] {
    grpc::CompletionQueue cq;
    std::size_t next = 0, done = 0;
    auto start = [&](std::size_t k) {
      auto* s = new Stream;
      s->k = k;
      s->ctx.AddMetadata("authorization", "Bearer bench-key");
      vcs::GetBlobRequest req;
      req.set_repo_id(kRepoId);
      req.mutable_blob_oid()->set_value(oids[k]);
      req.mutable_range();
      s->reader = stub->AsyncGetBlob(&s->ctx, req, &cq, s);
    };
    for (; next < std::min<std::size_t>(kConcurrency, oids.size()); ++next) start(next);
    void* tag;
    bool ok;
    while (done < oids.size() && cq.Next(&tag, &ok)) {
      auto* s = static_cast<Stream*>(tag);
      if (s->step == 0 || (s->step == 1 && ok)) {
        if (s->step == 1) s->out.append(s->chunk.data());
        s->step = 1;
        if (ok) {
          s->reader->Read(&s->chunk, s);
          continue;
        }
      }
      if (s->step == 1) {
        s->step = 2;
        s->reader->Finish(&s->status, s);
        continue;
      }
      if (!s->status.ok() || s->out.size() != t.contents[s->k].size())
        throw std::runtime_error("bare async GetBlob failed: " + s->status.error_message());
      delete s;
      ++done;
      if (next < oids.size()) start(next++);
    }
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  });
}

// The same fetches on gRPC's callback API, 8 streams in flight.
Figure bare_callback_round(const std::string& target, const std::vector<std::string>& oids, const Tree& t) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = vcs::VCSService::NewStub(channel);
  bare_fetch(*stub, oids[0], t.contents[0].size());
  class Reader final : public grpc::ClientReadReactor<vcs::BlobChunk> {
   public:
    Reader(vcs::VCSService::Stub& stub, const std::string& oid, std::function<void(bool)> done) : done_(std::move(done)) {
      ctx_.AddMetadata("authorization", "Bearer bench-key");
      req_.set_repo_id(kRepoId);
      req_.mutable_blob_oid()->set_value(oid);
      req_.mutable_range();
      stub.async()->GetBlob(&ctx_, &req_, this);
      StartRead(&chunk_);
      StartCall();
    }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      out_.append(chunk_.data());
      StartRead(&chunk_);
    }
    void OnDone(const grpc::Status& s) override {
      auto done = std::move(done_);
      const bool good = s.ok();
      const std::size_t size = out_.size();
      delete this;
      done(good && size > 0);
    }
   private:
    grpc::ClientContext ctx_;
    vcs::GetBlobRequest req_;
    vcs::BlobChunk chunk_;
    std::string out_;
    std::function<void(bool)> done_;
  };
  return measure([&] {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0, done = 0;
    bool failed = false;
    std::function<void(bool)> finished;
    auto start = [&](std::size_t k) { new Reader(*stub, oids[k], finished); };
    finished = [&](bool good) {
      std::size_t k = 0;
      {
        std::lock_guard lk(mu);
        ++done;
        failed = failed || !good;
        if (next >= oids.size()) {
          cv.notify_all();
          return;
        }
        k = next++;
      }
      start(k);
    };
    {
      std::lock_guard lk(mu);
      next = std::min<std::size_t>(kConcurrency, oids.size());
    }
    for (std::size_t k = 0; k < std::min<std::size_t>(kConcurrency, oids.size()); ++k) start(k);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done == oids.size(); });
    if (failed) throw std::runtime_error("bare callback GetBlob failed");
  });
}

// ---- ours

std::shared_ptr<core::fs::KivoFs> connect(const devserver::Addresses& a, bool prefetch) {
  core::ll::EngineConfig c = core::ll::EngineConfig::defaults();
  c.api_base_url = a.http;
  c.vcs_url = a.grpc_url;
  c.prefetch.enabled = prefetch;
  std::vector<core::ll::OrgConfig> orgs;
  orgs.push_back(core::ll::OrgConfig{"bench", {}, client::SecretText(std::string("bench-key")), std::nullopt});
  auto made = rt::block_on(core::fs::KivoFs::create(std::move(c).with_orgs(std::move(orgs))));
  if (!made) throw std::runtime_error(core::fs::to_string(made.error()));
  return *made;
}

rt::Task<void> list_all(core::fs::KivoFs& fs, const Tree& t) {
  for (const auto& d : t.dirs) {
    auto names = co_await fs.readdir("/bench/small/" + d);
    if (!names) throw std::runtime_error(core::fs::to_string(names.error()));
  }
}

rt::Task<void> read_one(core::fs::KivoFs& fs, const Tree& t, std::size_t k) {
  auto content = co_await fs.read_content("/bench/small/" + t.paths[k]);
  if (!content) throw std::runtime_error(core::fs::to_string(content.error()));
  if (content->size() != t.contents[k].size()) throw std::runtime_error("short read of " + t.paths[k]);
}

rt::Task<void> reader(core::fs::KivoFs& fs, const Tree& t, std::atomic<std::size_t>& next) {
  for (std::size_t k; (k = next.fetch_add(1)) < t.paths.size();) co_await read_one(fs, t, k);
}

Figure ours_concurrent_round(const devserver::Addresses& a, const Tree& t) {
  auto fs = connect(a, /*prefetch=*/false);
  rt::block_on(list_all(*fs, t));
  Figure f = measure([&] {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrency; ++i) threads.emplace_back([&] { rt::block_on(reader(*fs, t, next)); });
    for (auto& th : threads) th.join();
  });
  return f;
}

// One reader, in path order, each directory listed when the walk reaches it: what a grep over
// the tree asks of the filesystem. The prefetcher loads the listed directories' blobs meanwhile.
rt::Task<void> grep_like(core::fs::KivoFs& fs, const Tree& t) {
  co_await list_all(fs, t);
  for (std::size_t k = 0; k < t.paths.size(); ++k) co_await read_one(fs, t, k);
}

Figure ours_grep_round(const devserver::Addresses& a, const Tree& t) {
  auto fs = connect(a, /*prefetch=*/true);
  // The repository opened (its bookmark resolved) before the clock starts, as for the others.
  auto root = rt::block_on(fs->readdir("/bench/small"));
  if (!root) throw std::runtime_error(core::fs::to_string(root.error()));
  return measure([&] { rt::block_on(grep_like(*fs, t)); });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int files = argc > 2 ? std::max(kFilesPerDir, std::atoi(argv[2])) : 5000;
  const std::string only = argc > 3 ? argv[3] : "";
  auto runs = [&only](const char* phase) { return only.empty() || only == phase; };
  const Tree tree = make_tree(files);
  const std::filesystem::path fixture = write_fixture(tree);
  std::vector<std::string> oids;
  for (const auto& c : tree.contents) oids.push_back(devserver::hash_blob(c).raw());

  devserver::HarnessOptions options;
  options.fixture = fixture.string();
  options.page_size = 1000;
  options.chunk_size = 64u << 10;
  devserver::ProcessHarness service(options);
  std::filesystem::remove_all(fixture.parent_path());

  const double n = static_cast<double>(files);
  std::printf("cold reads of %d files of about 1 KiB, %d at once; the service in its own process; %d rounds: "
              "best wall time, least client CPU and context switches\n",
              files, kConcurrency, rounds);
  Best bare, bare_cq, bare_callback, concurrent, grep;
  for (int r = 0; r < rounds; ++r) {
    if (runs("bare")) bare.add(bare_round(service.addresses().grpc, oids, tree));
    if (runs("bare_cq")) bare_cq.add(bare_cq_round(service.addresses().grpc, oids, tree));
    if (runs("bare_callback")) bare_callback.add(bare_callback_round(service.addresses().grpc, oids, tree));
    if (runs("ours")) concurrent.add(ours_concurrent_round(service.addresses(), tree));
    if (runs("grep")) grep.add(ours_grep_round(service.addresses(), tree));
  }
  auto line = [&](const char* label, const Best& b) {
    std::printf("%-44s %7.1f ms  %6.1f us/blob  CPU %6.1f us/blob (kernel %5.1f)  %5.2f switches/blob  x%.2f of bare\n",
                label, b.f.wall * 1e3, b.f.wall / n * 1e6, b.cpu / n * 1e6, b.sys / n * 1e6, b.switches / n,
                runs("bare") ? b.f.wall / bare.f.wall : 0.0);
  };
  if (runs("bare")) line("bare gRPC client (8 threads, sync stub)", bare);
  if (runs("bare_cq")) line("bare, async completion queue, 1 thread", bare_cq);
  if (runs("bare_callback")) line("bare, callback API", bare_callback);
  if (runs("ours")) line("ours: read_content, 8 readers, no prefetch", concurrent);
  if (runs("grep")) line("ours: list + read in order, prefetcher (8)", grep);
  std::printf("targets: ours / bare <= 1.5x; client CPU per small blob <= 80 us\n");
  return 0;
}
