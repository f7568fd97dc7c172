// Test harness for suites that talk to the local version-control service.
//
//   kivo::devserver::Harness server;            // in-process, free loopback ports, basic fixture
//   ServiceClient::new(server.api_key(), server.rest_base_url(), server.grpc_url());
//   server.control().add_fault({.method = "GetBlob", .status = 14});
//
// Harness runs DevServer in the test process (control through Controller directly); ProcessHarness
// runs the kivo-devserver binary (KIVO_DEVSERVER_PATH) and reaches its control API over HTTP. Both stop
// their server when destroyed. A harness is not copyable; its methods may be called from any thread.
// Relative fixture paths are taken from the source tree (KIVO_SOURCE_DIR of the including test).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.hpp"
#include "server.hpp"

namespace kivo::devserver {

#ifdef KIVO_SOURCE_DIR
inline constexpr const char* kHarnessSourceDir = KIVO_SOURCE_DIR;
#else
inline constexpr const char* kHarnessSourceDir = ".";
#endif
#ifdef KIVO_DEVSERVER_PATH
inline constexpr const char* kHarnessBinary = KIVO_DEVSERVER_PATH;
#else
inline constexpr const char* kHarnessBinary = "kivo-devserver";
#endif

// The key of tests/fixtures/devserver/basic.json with access to every organisation; "other-key" reads
// only the organisation "other".
inline constexpr const char* kTestApiKey = "test-key";

struct HarnessOptions {
  std::string fixture = "tests/fixtures/devserver/basic.json";
  // An inline fixture instead of the file (Harness only); "dir" entries are relative to source_dir.
  std::optional<nlohmann::json> fixture_json;
  std::string source_dir = kHarnessSourceDir;
  std::uint32_t page_size = 2;   // small, so that listings span several pages
  std::uint32_t chunk_size = 4;  // small, so that blobs span several chunks
  std::vector<std::string> extra_api_keys;
  std::string tls_cert;  // PEM files: serve gRPC and REST over TLS
  std::string tls_key;
  bool control_http = true;
  bool prune_empty_dirs = false;  // the service removes directories an operation leaves empty, as git does
};

class Harness {
 public:
  // Starts the server; throws std::runtime_error with the reason when it cannot.
  explicit Harness(HarnessOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const Addresses& addresses() const;
  std::string grpc_url() const;       // "http://127.0.0.1:PORT": the VCS URL of ServiceClient::new
  std::string grpc_target() const;    // "127.0.0.1:PORT": for grpc::CreateChannel
  std::string rest_base_url() const;  // "http://127.0.0.1:PORT": the REST URL, without "/v1"
  std::string api_key() const;        // kTestApiKey
  Controller& control();
  Store& store();
  DevServer& server();
  // Clears faults, gates, log and counters; with `store`, reloads the fixture too.
  void reset(bool store = true);

  // Facts of the loaded store.
  std::string repo_id(const std::string& org, const std::string& name) const;
  Oid bookmark_commit(const std::string& repo_id, const std::string& bookmark) const;
  ChangeId bookmark_change(const std::string& repo_id, const std::string& bookmark) const;
  Oid root_tree(const std::string& repo_id, const Oid& commit) const;

 private:
  std::unique_ptr<DevServer> server_;
};

class ProcessHarness {
 public:
  // Starts `binary` with the options; throws std::runtime_error when it does not report its addresses.
  explicit ProcessHarness(HarnessOptions options = {}, std::string binary = kHarnessBinary);
  ~ProcessHarness();  // closes its stdin and waits; kills it after 5 s
  ProcessHarness(const ProcessHarness&) = delete;
  ProcessHarness& operator=(const ProcessHarness&) = delete;

  const Addresses& addresses() const;
  pid_t pid() const;
  // One control request ("GET", "POST" or "DELETE" on a /control/... path); returns the JSON answer and
  // throws std::runtime_error on a transport failure or a status other than 200.
  nlohmann::json control_request(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object()) const;
  void add_fault(const GrpcFault& fault) const;
  void add_http_fault(const HttpFault& fault) const;
  void reset(bool store = true) const;

 private:
  Addresses addresses_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace kivo::devserver
