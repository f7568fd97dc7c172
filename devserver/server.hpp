// DevServer: the whole local version-control service in one object. It loads the fixture into a Store,
// starts the gRPC server (kivo.vcs.VCSService), the REST server and the control HTTP server on loopback
// ports (0 picks free ones), and stops them all when stopped or destroyed. Owned by main.cpp or by a test
// harness; addresses() and control() may be used from any thread while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.hpp"
#include "objects.hpp"
#include "store.hpp"

namespace kivo::devserver {

struct ServerConfig {
  std::filesystem::path fixture;               // a JSON fixture file, or
  std::optional<nlohmann::json> fixture_json;  // an inline fixture (directories relative to fixture_dir)
  std::filesystem::path fixture_dir = ".";
  std::string host = "127.0.0.1";  // loopback only: "127.0.0.1" or "::1"
  std::uint16_t grpc_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t control_port = 0;
  bool control_http = true;             // serve the control API over HTTP too
  std::vector<std::string> api_keys;    // keys with access to every organisation, besides the fixture's
  std::uint32_t page_size = 100;        // gRPC listings, when a request asks for page size 0
  std::uint32_t rest_page_size = 0;     // REST listings without a limit; 0: page_size
  std::uint32_t chunk_size = 64 * 1024; // GetBlob chunk size
  std::int64_t max_request_bytes = std::int64_t{1} << 30;  // larger gRPC requests get RESOURCE_EXHAUSTED
  std::filesystem::path tls_cert;       // PEM certificate chain and key: serve gRPC and REST over TLS
  std::filesystem::path tls_key;
  std::string control_token;            // required as "X-Control-Token" on the control port; empty: random
  bool prune_empty_dirs = false;        // ApplyOps removes directories it leaves empty (a store reset restores it)
};

struct Addresses {
  std::string grpc;          // "127.0.0.1:PORT": a gRPC target
  std::string grpc_url;      // "http://127.0.0.1:PORT" (https with TLS): the client's VCS URL
  std::string http;          // "http://127.0.0.1:PORT": REST base without "/v1"
  std::string rest;          // http + "/v1"
  std::string control;       // "http://127.0.0.1:PORT" or empty without the control port
  std::string control_token;
  std::uint16_t grpc_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t control_port = 0;
  nlohmann::json to_json() const;
};

class DevServer {
 public:
  static Result<std::unique_ptr<DevServer>> start(ServerConfig config);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const Addresses& addresses() const;
  Controller& control();
  Store& store();
  const ServerConfig& config() const;
  // Reloads the fixture: every change, commit and bookmark made since start is forgotten.
  Result<bool> reset_store();
  // Stops all servers; held calls are let through first. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit DevServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Seeds a fresh store from the configuration's fixture and extra keys.
Result<bool> seed_store(Store& store, const ServerConfig& config);

}  // namespace kivo::devserver
