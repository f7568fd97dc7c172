#include "client/grpc_bridge.hpp"

#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace kivo::client::detail {
namespace {

// A completion handler waiting for gRPC, type-erased so the reactor can hold it. complete() may
// run on any thread: it posts the handler back to the coroutine's executor and deletes itself.
template <class Arg>
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Arg value) = 0;
};

template <class Arg, class Handler>
struct CompletionFor final : Completion<Arg> {
  Handler handler;
  asio::any_io_executor work;

  explicit CompletionFor(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)) {}

  // Maps the coroutine's cancellation onto `cancel` (called on the coroutine's executor).
  template <class Cancel>
  void on_cancel(Cancel cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
  }

  void complete(Arg value) override {
    auto ex = work;
    asio::post(ex, [this, value = std::move(value)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(handler);
      delete this;
      std::move(h)(std::move(value));
    });
  }
};

template <class Arg, class Handler>
CompletionFor<Arg, Handler>* make_completion(Handler h) {
  return new CompletionFor<Arg, Handler>(std::move(h));
}

}  // namespace

platform::rt::Task<grpc::Status> unary_call(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                                            const std::string& method, const grpc::ByteBuffer& request,
                                            grpc::ByteBuffer& reply) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [&](auto handler) {
        auto* c = make_completion<grpc::Status>(std::move(handler));
        // TryCancel is safe from any thread while the call runs; the context outlives the call.
        c->on_cancel([&ctx] { ctx.TryCancel(); });
        stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &reply,
                       [c](grpc::Status status) { c->complete(std::move(status)); });
      },
      asio::use_awaitable);
}

// The gRPC side of consume_stream. Every read is started from a reaction (or before the call
// starts), so no hold is needed. It keeps itself alive until gRPC reports the call done, then
// lets go of itself on the home executor.
class StreamReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                            public std::enable_shared_from_this<StreamReactor> {
 public:
  StreamReactor(platform::rt::Executor home, std::unique_ptr<grpc::ClientContext> ctx,
                grpc::ByteBuffer request, StreamMessageHandler on_message)
      : home_(asio::prefer(home, asio::execution::outstanding_work.tracked)),
        ctx_(std::move(ctx)),
        request_(std::move(request)),
        on_message_(std::move(on_message)) {}

  grpc::ClientContext* context() { return ctx_.get(); }

  void start(Completion<grpc::Status>* done) {
    done_ = done;
    self_ = shared_from_this();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&message_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the end of the stream or a failure: OnDone follows with the status
    auto step = on_message_(message_);
    message_.Clear();
    if (!step) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, step.error()));
      ctx_->TryCancel();
    } else if (*step) {
      finish(grpc::Status::OK);
      ctx_->TryCancel();
    } else {
      StartRead(&message_);
    }
  }

  void OnDone(const grpc::Status& status) override {
    finish(status);
    // The context holds a reference on the channel: release it on the runtime, not here.
    auto home = home_;
    asio::post(home, [keep = std::move(self_)] {});
  }

 private:
  void finish(const grpc::Status& status) {
    if (auto* c = done_.exchange(nullptr)) c->complete(status);
  }

  asio::any_io_executor home_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer message_;
  StreamMessageHandler on_message_;
  std::atomic<Completion<grpc::Status>*> done_{nullptr};
  std::shared_ptr<StreamReactor> self_;
};

platform::rt::Task<grpc::Status> consume_stream(platform::rt::Executor home, grpc::GenericStub& stub,
                                                std::unique_ptr<grpc::ClientContext> ctx,
                                                const std::string& method, grpc::ByteBuffer request,
                                                StreamMessageHandler on_message) {
  auto reactor =
      std::make_shared<StreamReactor>(home, std::move(ctx), std::move(request), std::move(on_message));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [&](auto handler) {
        auto* c = make_completion<grpc::Status>(std::move(handler));
        c->on_cancel([ctx = reactor->context()] { ctx->TryCancel(); });
        stub.PrepareBidiStreamingCall(reactor->context(), method, grpc::StubOptions(), reactor.get());
        reactor->start(c);
      },
      asio::use_awaitable);
}

}  // namespace kivo::client::detail
