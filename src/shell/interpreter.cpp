#include "shell/interpreter.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rt/time.hpp"
#include "shell/exec/shell_state.hpp"
#include "shell/memory_fs.hpp"
#include "shell/parse/parser.hpp"

namespace kivo::shell {

struct Interpreter::State {
  Shell shell;
  State(std::shared_ptr<Fs> fs, ExecutionLimits limits, UtilityRegistry utilities)
      : shell(std::move(fs), limits, std::move(utilities)) {}
};

namespace {

// The run's own output: a capped capture, plus every piece handed to the callback. The pieces
// handed over are bounded too (`streamed` counts them for both streams): the piece that would
// pass the bound is not handed over and the run ends with the limit error, thrown from here
// like every fatal error of the run.
class RunSink : public OutputSink {
 public:
  RunSink(std::string& capture, std::uint64_t& budget, std::uint64_t& streamed, std::uint64_t max_streamed,
          const OutputCallback& cb, bool is_err)
      : capture_(capture), budget_(budget), streamed_(streamed), max_streamed_(max_streamed), cb_(cb), is_err_(is_err) {}
  bool write(std::string_view bytes) override {
    if (bytes.empty()) return true;
    if (cb_) {
      if (bytes.size() > max_streamed_ - streamed_) {
        throw FatalSignal{
            Error::limit("maximum output exceeded (" + std::to_string(max_streamed_) + " bytes)")};
      }
      streamed_ += bytes.size();
    }
    std::size_t keep = std::min<std::uint64_t>(bytes.size(), budget_);
    capture_.append(bytes.substr(0, keep));
    budget_ -= keep;
    if (cb_) {
      if (is_err_) cb_(std::string_view(), bytes);
      else cb_(bytes, std::string_view());
    }
    return true;
  }

 private:
  std::string& capture_;
  std::uint64_t& budget_;
  std::uint64_t& streamed_;
  std::uint64_t max_streamed_;
  const OutputCallback& cb_;
  bool is_err_;
};

}  // namespace

Interpreter::Interpreter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Interpreter::~Interpreter() = default;

asio::awaitable<Result<RunOutput>> Interpreter::exec(std::string script) {
  co_return co_await exec_streaming(std::move(script), nullptr);
}

asio::awaitable<Result<RunOutput>> Interpreter::exec_streaming(std::string script, OutputCallback on_output) {
  RunOutput out;
  std::uint64_t budget = state_->shell.limits.max_output_bytes;
  std::uint64_t streamed = 0;
  const std::uint64_t max_streamed = state_->shell.limits.max_streamed_output_bytes;
  RunSink so(out.stdout_text, budget, streamed, max_streamed, on_output, false);
  RunSink se(out.stderr_text, budget, streamed, max_streamed, on_output, true);
  // The run races a wall-clock timer, so that a filesystem call that never returns still ends
  // the run at the timeout; runs that never suspend are stopped by the shell's own checks.
  using namespace asio::experimental::awaitable_operators;
  Shell& sh = state_->shell;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(sh.limits.timeout) +
                      std::chrono::milliseconds(10));
  // A cancelled caller cancels both; the run then ends with its own answer (a cancellation).
  auto outcome =
      co_await platform::rt::raced(sh.run_script(script, so, se) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    co_return Unexpected(Error::limit("execution timeout exceeded (" + format_duration(sh.limits.timeout) + ")"));
  auto r = std::get<0>(std::move(outcome));
  if (!r) co_return Unexpected(r.error());
  out.exit_code = *r;
  co_return out;
}

const ExecutionLimits& Interpreter::limits() const { return state_->shell.limits; }
std::string Interpreter::cwd() const { return state_->shell.st.cwd; }

InterpreterBuilder::InterpreterBuilder() : utilities_(default_utilities()) {}
InterpreterBuilder& InterpreterBuilder::fs(std::shared_ptr<Fs> fs) {
  fs_ = std::move(fs);
  return *this;
}
InterpreterBuilder& InterpreterBuilder::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}
InterpreterBuilder& InterpreterBuilder::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}
InterpreterBuilder& InterpreterBuilder::limits(ExecutionLimits limits) {
  limits_ = limits;
  return *this;
}
InterpreterBuilder& InterpreterBuilder::script_from_stdin(bool on) {
  script_from_stdin_ = on;
  return *this;
}
InterpreterBuilder& InterpreterBuilder::utility(std::string name, Utility fn) {
  utilities_.add(std::move(name), std::move(fn));
  return *this;
}
std::unique_ptr<Interpreter> InterpreterBuilder::build() {
  auto st = std::make_unique<Interpreter::State>(fs_ ? fs_ : std::make_shared<MemoryFs>(), limits_, utilities_);
  Shell& sh = st->shell;
  for (auto& [k, v] : env_) {
    Var var;
    var.value = v;
    var.has_value = true;
    var.exported = true;
    sh.st.scopes[0].vars[k] = var;
  }
  sh.script_from_stdin = script_from_stdin_;
  sh.st.cwd = cwd_;
  platform::discard(sh.set_var("PWD", cwd_), "a new shell holds nothing read-only");
  sh.var_for_write("PWD").exported = true;
  return std::make_unique<Interpreter>(std::move(st));
}

}  // namespace kivo::shell
