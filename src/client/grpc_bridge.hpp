// gRPC's callback API bridged into the runtime's coroutines, on raw message bytes.
//
// The client talks through gRPC's generic stub with byte buffers, so that it decodes replies
// itself (reply_decoder) and can report why a reply was refused. A call completes on a gRPC
// thread; the completion is posted back to the awaiting coroutine's executor. Cancelling the
// awaiting coroutine calls ClientContext::TryCancel; the await still ends only when gRPC reports
// the call finished, so the context and buffers (owned by the caller's frame) outlive it.
// Internal to src/client; includes gRPC and Asio, so keep it out of public headers.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <string>

#include "platform/rt/runtime.hpp"

namespace kivo::client::detail {

// One unary call: sends `request` on `method` and fills `reply`; completes with the status.
platform::rt::Task<grpc::Status> unary_call(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                                            const std::string& method, const grpc::ByteBuffer& request,
                                            grpc::ByteBuffer& reply);

}  // namespace kivo::client::detail

namespace kivo::client::detail {

class StreamReactor;

// A server-streaming call on raw message bytes, driven by the awaiting coroutine one message at
// a time (natural back-pressure). Owned by one coroutine; dropping it before the stream ended
// cancels the call on the transport (the service sees it cancelled).
class ServerStream {
 public:
  // Starts the call: sends `request` as the only request message, then half-closes. `home` is
  // the awaiting coroutine's executor: the call's last resources are released there, never on
  // a gRPC thread (dropping a channel's last reference on one of gRPC's callback threads makes
  // gRPC tear down the queue that thread serves).
  ServerStream(platform::rt::Executor home, grpc::GenericStub& stub, std::unique_ptr<grpc::ClientContext> ctx,
               const std::string& method, grpc::ByteBuffer request);
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The next message into `out`; false at the end of the stream or when the call failed.
  platform::rt::Task<bool> read(grpc::ByteBuffer& out);
  // The final status; call after read() gave false.
  platform::rt::Task<grpc::Status> finish();

 private:
  std::shared_ptr<StreamReactor> reactor_;
};

}  // namespace kivo::client::detail
