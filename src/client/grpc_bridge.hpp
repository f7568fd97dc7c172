// gRPC's asynchronous API bridged into the runtime's coroutines, on raw message bytes.
//
// The client talks through gRPC's generic stub with byte buffers, so that it decodes replies
// itself (reply_decoder) and can report why a reply was refused. Every call is bound to the
// call pump's completion queue (grpc_pump.hpp): its operations finish on the pump thread, and
// the call's completion is posted back to the awaiting coroutine's executor. Cancelling the
// awaiting coroutine calls ClientContext::TryCancel; the await still ends only when gRPC reports
// the call finished, so what the call uses outlives it.
// Internal to src/client; includes gRPC and Asio, so keep it out of public headers.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client::detail {

// One unary call: sends `request` on `method` and fills `reply`; completes with the status.
platform::rt::Task<grpc::Status> unary_call(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                                            const std::string& method, const grpc::ByteBuffer& request,
                                            grpc::ByteBuffer& reply);

}  // namespace kivo::client::detail

namespace kivo::client::detail {

// Handles one message of a server stream: false to read on, true to stop with success, or an
// error text that fails the call (reported as status 13).
using StreamMessageHandler = std::function<platform::Expected<bool, std::string>(const grpc::ByteBuffer&)>;

// A server-streaming call on raw message bytes: sends `request` (taken over: left empty; a
// grpc::ByteBuffer cannot be moved) as the only request message,
// half-closes, and hands every reply message to `on_message` on the pump thread, one at a time,
// starting the next read only after the handler returned (back-pressure without a hop to the
// coroutine per message). Completes with OK when the handler stopped the stream or the stream
// ended with OK; otherwise with the call's status, or 13 with the handler's text. The handler is
// never called after completion. After the handler stopped it, the rest of the stream (trailers
// included) is never handed on: its end is read when it follows, and the call is cancelled when
// another message comes instead, or when the end has not come within the pump's grace
// (CallPump::kGraceMs). The call holds `channel` (and the context) until its end, and
// lets go of them on `home` (the awaiting coroutine's executor) when it holds the channel's
// last reference. Cancelling the awaiting coroutine cancels the call.
platform::rt::Task<grpc::Status> consume_stream(platform::rt::Executor home, std::shared_ptr<grpc::Channel> channel,
                                                std::unique_ptr<grpc::ClientContext> ctx,
                                                const std::string& method, grpc::ByteBuffer& request,
                                                StreamMessageHandler on_message);

}  // namespace kivo::client::detail
