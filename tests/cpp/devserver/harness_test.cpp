// The test harness starts the service in-process and as a subprocess, and a plain gRPC stub can use it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kivo/vcs/vcs.grpc.pb.h"
#include "test_harness.hpp"

namespace kivo::devserver {
namespace {

namespace pb = kivo::vcs;

grpc::Status resolve_main(const std::string& target, const std::string& key, pb::ResolveRefResponse* out) {
  auto stub = pb::VCSService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + key);
  pb::ResolveRefRequest req;
  req.set_repo_id("repo-web");
  req.set_ref_name("refs/heads/main");
  return stub->ResolveRef(&ctx, req, out);
}

TEST(Harness, InProcessServerAnswersAStubAndLogsTheCall) {
  Harness server;
  pb::ResolveRefResponse resp;
  ASSERT_TRUE(resolve_main(server.grpc_target(), server.api_key(), &resp).ok());
  EXPECT_EQ(resp.ref().target_oid().value(), server.bookmark_commit("repo-web", "main").raw());
  EXPECT_EQ(server.control().count("ResolveRef"), 1u);
  EXPECT_EQ(server.grpc_url(), "http://" + server.grpc_target());
}

TEST(Harness, SubprocessServerReportsItsAddressesAndObeysItsControlPort) {
  ProcessHarness server;
  GrpcFault fault;
  fault.method = "ResolveRef";
  fault.status = 14;
  server.add_fault(fault);
  pb::ResolveRefResponse resp;
  EXPECT_EQ(resolve_main(server.addresses().grpc, kTestApiKey, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(resolve_main(server.addresses().grpc, kTestApiKey, &resp).ok());
  auto counters = server.control_request("GET", "/control/counters");
  EXPECT_EQ(counters.at("ResolveRef"), 2);
}

}  // namespace
}  // namespace kivo::devserver

namespace kivo::devserver {
namespace {

TEST(Harness, TakesAnInlineFixture) {
  HarnessOptions options;
  options.fixture_json = nlohmann::json::parse(R"({
    "api_keys": [{"key": "inline-key"}],
    "orgs": [{"name": "o", "repos": [{"name": "r", "id": "r1",
      "commits": [{"id": "c", "files": {"f": "x"}}], "bookmarks": {"main": "c"}}]}]})");
  Harness server(options);
  EXPECT_EQ(server.repo_id("o", "r"), "r1");
  EXPECT_TRUE(server.store().key_known("inline-key"));
}

// A second service on ports the first listens on does not start (sharing them, each would answer
// some of the requests from a store of its own): it names the port and why.
TEST(Harness, APortInUseIsRefusedAtStartNamingThePort) {
  Harness first;
  const Addresses& taken = first.addresses();
  struct Case {
    const char* what;
    std::uint16_t ServerConfig::*port;
    std::uint16_t in_use;
  };
  const Case cases[] = {
      {"gRPC", &ServerConfig::grpc_port, taken.grpc_port},
      {"REST", &ServerConfig::http_port, taken.http_port},
      {"control", &ServerConfig::control_port, taken.control_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig config = first.server().config();
    config.grpc_port = config.http_port = config.control_port = 0;
    config.*c.port = c.in_use;
    auto second = DevServer::start(config);
    ASSERT_FALSE(second) << "started on a port in use";
    EXPECT_EQ(second.error().message, std::string("cannot listen for ") + c.what + " on 127.0.0.1:" +
                                          std::to_string(c.in_use) + ": address already in use");
  }
  // The first one still answers alone.
  pb::ResolveRefResponse resp;
  EXPECT_TRUE(resolve_main(first.grpc_target(), first.api_key(), &resp).ok());
  EXPECT_EQ(first.control().count("ResolveRef"), 1u);
}

}  // namespace
}  // namespace kivo::devserver
