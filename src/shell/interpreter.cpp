#include "shell/interpreter.hpp"

#include "shell/memory_fs.hpp"

namespace kivo::shell {

struct Interpreter::State {
  std::shared_ptr<Fs> fs;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
  ExecutionLimits limits;
  UtilityRegistry utilities;
};

Interpreter::Interpreter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Interpreter::~Interpreter() = default;

asio::awaitable<Result<RunOutput>> Interpreter::exec(std::string script) {
  co_return co_await exec_streaming(std::move(script), nullptr);
}

asio::awaitable<Result<RunOutput>> Interpreter::exec_streaming(std::string, OutputCallback) {
  co_return Error::internal("interpreter not built yet");
}

const ExecutionLimits& Interpreter::limits() const { return state_->limits; }
std::string Interpreter::cwd() const { return state_->cwd; }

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
InterpreterBuilder& InterpreterBuilder::utility(std::string name, Utility fn) {
  utilities_.add(std::move(name), std::move(fn));
  return *this;
}
std::unique_ptr<Interpreter> InterpreterBuilder::build() {
  auto st = std::make_unique<Interpreter::State>();
  st->fs = fs_ ? fs_ : std::make_shared<MemoryFs>();
  st->env = env_;
  st->cwd = cwd_;
  st->limits = limits_;
  st->utilities = utilities_;
  return std::make_unique<Interpreter>(std::move(st));
}

}  // namespace kivo::shell
