#include "client/grpc_bridge.hpp"

#include <atomic>
#include <utility>

#include "client/grpc_pump.hpp"

namespace kivo::client::detail {
namespace {

// A completion handler waiting for gRPC, type-erased so the call can hold it. complete() may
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

// The one event of a unary call: its Finish.
class UnaryFinish final : public PumpEvent {
 public:
  UnaryFinish(Completion<grpc::Status>* done) : done_(done) {}
  grpc::Status status;
  void on_event(bool) override {
    // Finish always succeeds as an operation; the call's outcome is in `status`.
    auto* done = done_;
    grpc::Status outcome = std::move(status);
    delete this;
    done->complete(std::move(outcome));
  }

 private:
  Completion<grpc::Status>* done_;
};

// The start of a unary call, run on the pump thread. What it points at lives in the awaiting
// frame, which the await keeps until the Finish event.
struct UnaryStart final : PumpEvent {
  grpc::GenericStub* stub;
  grpc::ClientContext* ctx;
  const std::string* method;
  const grpc::ByteBuffer* request;
  grpc::ByteBuffer* reply;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader>* reader;
  UnaryFinish* finish;
  UnaryStart(grpc::GenericStub* s, grpc::ClientContext* c, const std::string* m, const grpc::ByteBuffer* req,
             grpc::ByteBuffer* rep, std::unique_ptr<grpc::GenericClientAsyncResponseReader>* r, UnaryFinish* f)
      : stub(s), ctx(c), method(m), request(req), reply(rep), reader(r), finish(f) {}
  void on_event(bool) override {
    *reader = stub->PrepareUnaryCall(ctx, *method, *request, CallPump::global().queue());
    (*reader)->StartCall();
    (*reader)->Finish(reply, &finish->status, finish);
    delete this;
  }
};

}  // namespace

platform::rt::Task<grpc::Status> unary_call(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                                            const std::string& method, const grpc::ByteBuffer& request,
                                            grpc::ByteBuffer& reply) {
  // The reader and the reply live in the awaiting frame, which outlives the call: the await
  // ends only when the Finish event has come.
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [&](auto handler) {
        auto* c = make_completion<grpc::Status>(std::move(handler));
        // TryCancel is safe from any thread while the call runs; the context outlives the call.
        c->on_cancel([&ctx] { ctx.TryCancel(); });
        // Started on the pump thread (see grpc_pump.hpp). A cancellation that comes first is
        // kept by the context and cancels the call as it starts.
        CallPump::global().run_on_pump(
            new UnaryStart(&stub, &ctx, &method, &request, &reply, &reader, new UnaryFinish(c)));
      },
      asio::use_awaitable);
}

// The pump's side of consume_stream. Holds everything the call needs until its Finish event
// (`self_`, released there); the awaiting coroutine holds it too while it waits, so its
// cancellation always finds the context alive. Events come one at a time on the pump thread,
// and at most one read is outstanding, so the state below the line is the pump's alone.
class StreamCall final : public GraceWork, public std::enable_shared_from_this<StreamCall> {
 public:
  StreamCall(platform::rt::Executor home, std::shared_ptr<grpc::Channel> channel,
             std::unique_ptr<grpc::ClientContext> ctx, std::string method, grpc::ByteBuffer& request,
             StreamMessageHandler on_message)
      : home_(std::move(home)),
        channel_(std::move(channel)),
        ctx_(std::move(ctx)),
        method_(std::move(method)),
        on_message_(std::move(on_message)) {
    // Taken over, not copied: grpc::ByteBuffer has no move constructor, and a copy is a copy
    // of the message's slices.
    request_.Swap(&request);
  }

  ~StreamCall() {
    // Dropping a channel's last reference tears the channel down: never on the pump thread,
    // which every other call depends on. The context and the stream hold references too.
    stream_.reset();
    ctx_.reset();
    if (channel_.use_count() == 1) asio::post(home_, [last = std::move(channel_)] {});
  }

  grpc::ClientContext* context() { return ctx_.get(); }

  // Hands the call's start to the pump thread (see grpc_pump.hpp). A cancellation that comes
  // first is kept by the context and cancels the call as it starts.
  void start(Completion<grpc::Status>* done) {
    done_ = done;
    self_ = shared_from_this();
    CallPump::global().run_on_pump(&started_);
  }

  // Cancels the call unless its stream has ended. The service ends its stream right after the
  // message that stopped it, so the end has nearly always come by now: cancelling a call whose
  // end is merely a little late costs more than the wait (a reset sent, the cancellation run
  // through gRPC's layers).
  void on_grace_end() override {
    if (!ended_) ctx_->TryCancel();
  }

 private:
  // On the pump thread.
  void on_started(bool) {
    pending_ = 2;  // before the first operation: its event may come at once
    // The initial metadata waits for the request, so that the headers, the request and the
    // half-close leave in one batch (StartCall then starts no operation of its own).
    ctx_->set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel_);
    stream_ = stub.PrepareCall(ctx_.get(), method_, CallPump::global().queue());
    stream_->StartCall(nullptr);
    stream_->WriteLast(request_, grpc::WriteOptions(), &written_);
    stream_->Read(&message_, &read_);
  }

  // One kind of operation. Its events may come in any order (a write's after the call's end),
  // so the call lets go of itself only when every operation started has reported.
  struct Op final : PumpEvent {
    StreamCall* call;
    void (StreamCall::*handle)(bool);
    Op(StreamCall* c, void (StreamCall::*h)(bool)) : call(c), handle(h) {}
    void on_event(bool ok) override {
      --call->pending_;
      (call->*handle)(ok);
      if (call->ended_ && call->pending_ == 0) call->self_.reset();  // may destroy the call
    }
  };

  void on_written(bool) {}  // a call that could not send fails its read, which ends it

  void on_read(bool ok) {
    if (!ok) {  // the end of the stream (or its failure): the status follows
      ++pending_;
      stream_->Finish(&status_, &finished_);
      return;
    }
    if (stopped_) {
      // A message after the one that stopped the stream: the service goes on sending, so the
      // rest is not waited for.
      ctx_->TryCancel();
    } else {
      auto step = on_message_(message_);
      if (!step) {
        stopped_ = true;
        finish(grpc::Status(grpc::StatusCode::INTERNAL, step.error()));
        ctx_->TryCancel();
      } else if (*step) {
        // Done: the caller resumes now. What follows is never handed on; its end is read when
        // it comes within the pump's grace, which costs less than cancelling the call.
        stopped_ = true;
        finish(grpc::Status::OK);
        CallPump::global().after_grace(weak_from_this());
      }
    }
    message_.Clear();
    ++pending_;
    stream_->Read(&message_, &read_);
  }

  void on_finished(bool) {
    ended_ = true;
    finish(status_);
  }

  void finish(const grpc::Status& status) {
    if (auto* c = std::exchange(done_, nullptr)) c->complete(status);
  }

  asio::any_io_executor home_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::string method_;  // gRPC keeps a pointer to the name for the call's life
  grpc::ByteBuffer request_;
  StreamMessageHandler on_message_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  struct Start final : PumpEvent {
    StreamCall* call;
    explicit Start(StreamCall* c) : call(c) {}
    void on_event(bool ok) override { call->on_started(ok); }
  };
  Start started_{this};
  Op written_{this, &StreamCall::on_written};
  Op read_{this, &StreamCall::on_read};
  Op finished_{this, &StreamCall::on_finished};
  // ---- the pump's (and start()'s, before any event)
  grpc::ByteBuffer message_;
  grpc::Status status_;
  Completion<grpc::Status>* done_ = nullptr;
  bool stopped_ = false;  // the handler stopped the stream or failed: it is not called again
  bool ended_ = false;
  int pending_ = 0;  // operations started whose events have not come
  std::shared_ptr<StreamCall> self_;
};

platform::rt::Task<grpc::Status> consume_stream(platform::rt::Executor home, std::shared_ptr<grpc::Channel> channel,
                                                std::unique_ptr<grpc::ClientContext> ctx,
                                                const std::string& method, grpc::ByteBuffer& request,
                                                StreamMessageHandler on_message) {
  auto call = std::make_shared<StreamCall>(std::move(home), std::move(channel), std::move(ctx), method,
                                           request, std::move(on_message));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [&](auto handler) {
        auto* c = make_completion<grpc::Status>(std::move(handler));
        c->on_cancel([ctx = call->context()] { ctx->TryCancel(); });
        call->start(c);
      },
      asio::use_awaitable);
}

}  // namespace kivo::client::detail
