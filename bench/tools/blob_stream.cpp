// The baseline of the Python filesystem benchmark's cold read: a bare gRPC client (generated stub,
// synchronous reader, no retries, no cache) streaming one blob from the service, as our client
// asks for it (gzip, bearer key). Usage: blob_stream GRPC_ADDRESS API_KEY REPO_ID BLOB_OID_HEX
// ROUNDS. Prints the fastest round's milliseconds and the bytes received.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kivo/vcs/vcs.grpc.pb.h"

namespace {

std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s GRPC_ADDRESS API_KEY REPO_ID BLOB_OID_HEX ROUNDS\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  auto stub = kivo::vcs::VCSService::NewStub(channel);
  const int rounds = std::max(1, std::atoi(argv[5]));
  double best_ms = 0;
  std::size_t received = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto began = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ctx.AddMetadata("authorization", std::string("Bearer ") + argv[2]);
    kivo::vcs::GetBlobRequest req;
    req.set_repo_id(argv[3]);
    req.mutable_blob_oid()->set_value(bytes_of_hex(argv[4]));
    req.mutable_range();
    auto reader = stub->GetBlob(&ctx, req);
    std::string out;
    kivo::vcs::BlobChunk chunk;
    while (reader->Read(&chunk)) {
      out.append(chunk.data());
      if (chunk.eof()) break;
    }
    ctx.TryCancel();
    reader->Finish();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (round == 0 || ms < best_ms) best_ms = ms;
    received = out.size();
  }
  std::printf("%.3f %zu\n", best_ms, received);
  return 0;
}
