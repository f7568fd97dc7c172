#include "client/grpc_bridge.hpp"

#include <grpcpp/support/client_callback.h>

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
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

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

// The gRPC side of a ServerStream. Reads are started from outside reactions, so the reactor holds
// the call open (AddHold) until the stream is read to its end or abandoned. It keeps itself
// alive until gRPC reports the call done.
class StreamReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                            public std::enable_shared_from_this<StreamReactor> {
 public:
  StreamReactor(platform::rt::Executor home, std::unique_ptr<grpc::ClientContext> ctx, grpc::ByteBuffer request)
      : home_(asio::prefer(home, asio::execution::outstanding_work.tracked)),
        ctx_(std::move(ctx)),
        request_(std::move(request)) {}

  grpc::ClientContext* context() { return ctx_.get(); }

  void start() {
    self_ = shared_from_this();
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  void abandon() {
    if (stop_reading()) {
      ctx_->TryCancel();
      RemoveHold();
    }
  }

  template <class Handler>
  void read(grpc::ByteBuffer& out, Handler handler) {
    auto* c = make_completion<bool>(std::move(handler));
    c->on_cancel([ctx = ctx_.get()] { ctx->TryCancel(); });
    {
      std::lock_guard lock(mu_);
      if (!reading_) {
        c->complete(false);
        return;
      }
      pending_read_ = c;
    }
    StartRead(&out);
  }

  template <class Handler>
  void finish(Handler handler) {
    auto* c = make_completion<grpc::Status>(std::move(handler));
    c->on_cancel([ctx = ctx_.get()] { ctx->TryCancel(); });
    {
      std::lock_guard lock(mu_);
      if (done_) {
        c->complete(status_);
        return;
      }
      pending_finish_ = c;
    }
    abandon();  // finishing before the end of the stream cancels the rest
  }

  void OnReadDone(bool ok) override {
    Completion<bool>* c;
    {
      std::lock_guard lock(mu_);
      c = std::exchange(pending_read_, nullptr);
    }
    if (!ok && stop_reading()) RemoveHold();
    if (c) c->complete(ok);
  }

  void OnDone(const grpc::Status& status) override {
    Completion<grpc::Status>* c;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      status_ = status;
      c = std::exchange(pending_finish_, nullptr);
    }
    if (c) c->complete(status);
    // The context holds a reference on the channel: release it on the runtime, not here.
    auto home = home_;
    asio::post(home, [keep = std::move(self_)] {});
  }

 private:
  // True exactly once: when this call moves the stream out of its reading state.
  bool stop_reading() {
    std::lock_guard lock(mu_);
    return std::exchange(reading_, false);
  }

  asio::any_io_executor home_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  grpc::ByteBuffer request_;
  std::mutex mu_;
  bool reading_ = true;
  bool done_ = false;
  grpc::Status status_;
  Completion<bool>* pending_read_ = nullptr;
  Completion<grpc::Status>* pending_finish_ = nullptr;
  std::shared_ptr<StreamReactor> self_;
};

ServerStream::ServerStream(platform::rt::Executor home, grpc::GenericStub& stub,
                           std::unique_ptr<grpc::ClientContext> ctx, const std::string& method,
                           grpc::ByteBuffer request)
    : reactor_(std::make_shared<StreamReactor>(std::move(home), std::move(ctx), std::move(request))) {
  stub.PrepareBidiStreamingCall(reactor_->context(), method, grpc::StubOptions(), reactor_.get());
  reactor_->start();
}

ServerStream::~ServerStream() { reactor_->abandon(); }

platform::rt::Task<bool> ServerStream::read(grpc::ByteBuffer& out) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &out](auto handler) { reactor_->read(out, std::move(handler)); }, asio::use_awaitable);
}

platform::rt::Task<grpc::Status> ServerStream::finish() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [this](auto handler) { reactor_->finish(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace kivo::client::detail
