#include "client/grpc_bridge.hpp"

#include <utility>

namespace kivo::client::detail {
namespace {

// Holds the coroutine's completion handler while gRPC runs the call. Created by the initiation,
// deleted on the coroutine's executor just before the handler runs.
template <class Handler>
struct PendingUnary {
  Handler handler;
  asio::any_io_executor work;  // keeps the executor alive while gRPC holds the call

  static void start(Handler h, grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& method,
                    const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) {
    auto ex = asio::get_associated_executor(h);
    auto* op = new PendingUnary{std::move(h), asio::prefer(ex, asio::execution::outstanding_work.tracked)};
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      // Runs on the coroutine's executor; TryCancel is safe from any thread while the call runs.
      slot.assign([&ctx](asio::cancellation_type) { ctx.TryCancel(); });
    }
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &reply,
                   [op](grpc::Status status) { op->complete(std::move(status)); });
  }

  void complete(grpc::Status status) {
    auto ex = work;
    asio::post(ex, [this, status = std::move(status)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(handler);
      delete this;
      std::move(h)(std::move(status));
    });
  }
};

}  // namespace

platform::rt::Task<grpc::Status> unary_call(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                                            const std::string& method, const grpc::ByteBuffer& request,
                                            grpc::ByteBuffer& reply) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [&](auto handler) {
        PendingUnary<decltype(handler)>::start(std::move(handler), stub, ctx, method, request, reply);
      },
      asio::use_awaitable);
}

}  // namespace kivo::client::detail
