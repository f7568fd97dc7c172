// The gRPC service kivo.vcs.VCSService of the local service: the eleven methods over the Store, bearer
// authentication, opaque page tokens, chunked blob streams, and the test controls (Controller) applied
// around every call. Built by DevServer (server.hpp); the gRPC synchronous server runs its handlers on its
// own threads, which may block at a gate or in an injected delay.
#pragma once

#include <cstdint>
#include <memory>

namespace grpc {
class Service;
}

namespace kivo::devserver {

class Store;
class Controller;

struct ServiceOptions {
  std::uint32_t page_size = 100;       // items per page when a request asks for 0
  std::uint32_t max_page_size = 1000;  // cap on a requested page size
  std::uint32_t chunk_size = 64 * 1024;  // bytes per GetBlob chunk
  std::int64_t max_request_bytes = std::int64_t{1} << 30;  // larger requests are refused (after logging)
};

std::unique_ptr<grpc::Service> make_vcs_service(Store& store, Controller& control, ServiceOptions options);

}  // namespace kivo::devserver
