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
