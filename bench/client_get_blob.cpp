// Cold download of a 64 MiB blob through VcsClient::get_blob, against a bare gRPC C++ client
// (generated stub, synchronous reader) streaming the same blob from the same local service in the
// same run. Prints both throughputs and their ratio (ours / bare; 1.0 means no overhead).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

#include "ratio_reporter.hpp"
#include "client/service_client.hpp"
#include "client/vcs.hpp"
#include "client/wire_ids.hpp"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "server.hpp"
#include "test_harness.hpp"

namespace {

using namespace kivo;
namespace rt = platform::rt;

constexpr std::size_t kBlobBytes = 64u << 20;

struct Setup {
  std::unique_ptr<devserver::DevServer> server;
  std::shared_ptr<client::ServiceClient> service;
  std::shared_ptr<client::VcsClient> vcs;
  client::BlobId blob;
};

// A function-local static is built on the first call only, so both benchmarks share one server and
// one uploaded blob. Setup runs before their timed loops, and any failed step throws.
Setup& setup() {
  static Setup s = [] {
    Setup s;
    devserver::ServerConfig config;
    config.fixture = std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/devserver/basic.json";
    config.control_http = false;
    // Allows requests up to 256 MiB, so the create_file call below, which carries the whole 64 MiB
    // file, fits.
    config.max_request_bytes = 256 << 20;
    auto started = devserver::DevServer::start(config);
    if (!started) throw std::runtime_error(started.error().message);
    s.server = std::move(*started);
    auto svc = client::ServiceClient::create(devserver::kTestApiKey, s.server->addresses().http,
                                             s.server->addresses().grpc_url);
    if (!svc) throw std::runtime_error(svc.error().message);
    s.service = *svc;
    s.vcs = client::VcsClient::create(*s.service, client::SecretText(devserver::kTestApiKey), "repo-web", {});
    // Store a blob of random bytes through the client itself.
    std::string content(kBlobBytes, '\0');
    std::mt19937_64 gen(42);
    // Fills 8 bytes per step; 64 MiB is a multiple of 8, so every byte is set. The fixed seed
    // gives the same content each run, and random bytes leave gzip nothing to shrink.
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      auto v = gen();
      std::memcpy(&content[i], &v, 8);
    }
    // Each step needs the previous step's id: a change from main, the file written into it, a
    // snapshot into a commit, then that commit's tree listed to find the blob id of big.bin.
    auto change = rt::block_on(s.vcs->create_from_rev(client::Revision::bookmark("main")));
    if (!change) throw std::runtime_error(to_string(change.error()));
    auto id = client::from_wire<client::ChangeId>(change->id());
    auto applied = rt::block_on(s.vcs->create_file(id, "big.bin", content, std::nullopt));
    if (!applied) throw std::runtime_error(to_string(applied.error()));
    auto snap = rt::block_on(s.vcs->snapshot(id, "big"));
    if (!snap) throw std::runtime_error(to_string(snap.error()));
    auto commit = rt::block_on(s.vcs->get_commit(client::from_wire<client::CommitId>(snap->commit_oid())));
    auto entries =
        rt::block_on(s.vcs->list_tree(client::from_wire<client::TreeId>(commit->tree_oid()), {}).collect());
    for (const auto& e : *entries) {
      if (e.name() == "big.bin") s.blob = client::from_wire<client::BlobId>(e.target_oid());
    }
    return s;
  }();
  return s;
}

void BM_GetBlobThroughClient(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Each iteration is one whole download, blocking until it completes; a failed or wrong-sized
    // result marks the run with an error.
    auto blob = rt::block_on(s.vcs->get_blob(s.blob, 0, 0));
    if (!blob || blob->size() != kBlobBytes) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}

void BM_GetBlobBareGrpc(benchmark::State& state) {
  auto& s = setup();
  // The channel and stub are reused across iterations; only the per-call context and request are
  // rebuilt.
  auto channel = grpc::CreateChannel(s.server->addresses().grpc, grpc::InsecureChannelCredentials());
  auto stub = vcs::VCSService::NewStub(channel);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ctx.AddMetadata("authorization", std::string("Bearer ") + devserver::kTestApiKey);
    vcs::GetBlobRequest req;
    req.set_repo_id("repo-web");
    client::to_wire(s.blob, req.mutable_blob_oid());
    req.mutable_range();
    auto reader = stub->GetBlob(&ctx, req);
    std::string out;
    vcs::BlobChunk chunk;
    // Stops at the chunk flagged eof instead of waiting for the stream to end. TryCancel then lets
    // Finish return at once; its status is not checked, and the size check alone decides failure.
    while (reader->Read(&chunk)) {
      out.append(chunk.data());
      if (chunk.eof()) break;
    }
    if (out.size() != kBlobBytes) state.SkipWithError("download failed");
    ctx.TryCancel();
    reader->Finish();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}


}  // namespace

// The run names looked up in main depend on these options, which add "/min_time:2.000/real_time"
// to each name.
BENCHMARK(BM_GetBlobBareGrpc)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBlobThroughClient)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kivo::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Milliseconds per 64 MiB download (the benchmarks' unit).
  const auto* ours = reporter.find("BM_GetBlobThroughClient/min_time:2.000/real_time");
  const auto* bare = reporter.find("BM_GetBlobBareGrpc/min_time:2.000/real_time");
  // Times are milliseconds per download, so throughput is 64 / (time / 1000) MiB/s, and bare time
  // / client time equals client throughput / bare throughput. For example, bare at 50 ms gives
  // 1280 MiB/s, client at 64 ms gives 1000 MiB/s, and the ratio is 0.78.
  if (ours && bare && ours->time > 0 && bare->time > 0) {
    std::printf("get_blob 64 MiB: client %.0f MiB/s, bare gRPC %.0f MiB/s, ratio (client/bare) %.2f\n",
                64 / (ours->time / 1e3), 64 / (bare->time / 1e3), bare->time / ours->time);
  }
  benchmark::Shutdown();
  return 0;
}
