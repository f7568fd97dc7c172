#include "harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "shell/commands/standard_list.hpp"

namespace kivo::shell::testing {

namespace {

class StringSink : public OutputSink {
 public:
  StringSink(std::string& s, size_t limit) : s_(s), limit_(limit) {}
  // Appends at most up to `limit_` bytes and returns false once the string is full. For example,
  // with limit 5 and 3 bytes held, writing "abcd" keeps "ab" and returns false; every later write
  // appends nothing.
  bool write(std::string_view bytes) override {
    if (s_.size() >= limit_) return false;
    s_.append(bytes.substr(0, limit_ - s_.size()));
    return s_.size() < limit_;
  }

 private:
  std::string& s_;
  size_t limit_;
};

struct Runner {
  UtilityRegistry* registry;
  Fs* fs;
  std::string cwd;
  bool* stop;
};

asio::awaitable<int> run_command(Runner r, std::vector<std::string> argv, std::string input,
                                 OutputSink& out, OutputSink& err);

asio::awaitable<int> stand_in(const std::vector<std::string>& argv, OutputSink& out, bool& found) {
  found = true;
  const std::string& name = argv[0];
  if (name == "true") co_return 0;
  if (name == "false") co_return 1;
  if (name == "echo") {
    std::string line;
    // Joins the arguments with single spaces and handles no options, so `echo -n x` prints "-n x"
    // followed by a newline.
    for (size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? " " : "") + argv[i];
    out.write(line + "\n");
    co_return 0;
  }
  // Only the `\n` escape is translated and only `%s` is substituted. A printf with no format
  // argument falls through to the registry.
  if (name == "printf" && argv.size() > 1) {
    std::string fmt;
    for (size_t i = 0; i < argv[1].size(); ++i) {
      if (argv[1][i] == '\\' && i + 1 < argv[1].size() && argv[1][i + 1] == 'n') {
        fmt += '\n';
        ++i;
      } else {
        fmt += argv[1][i];
      }
    }
    size_t next = 2;
    // Runs once even with no arguments; arguments past the end become empty strings. For example,
    // format `%s,%s\n` with a b c prints "a,b\nc,\n".
    do {
      std::string piece = fmt;
      size_t at;
      while ((at = piece.find("%s")) != std::string::npos)
        piece.replace(at, 2, next < argv.size() ? argv[next++] : "");
      out.write(piece);
    } while (next < argv.size());
    co_return 0;
  }
  found = false;
  co_return 127;
}

asio::awaitable<int> run_command(Runner r, std::vector<std::string> argv, std::string input,
                                 OutputSink& out, OutputSink& err) {
  // the shell's `command -v NAME`: the stand-ins and the registered utilities are there
  if (argv.size() == 3 && argv[0] == "command" && argv[1] == "-v") {
    const std::string& name = argv[2];
    // The same four names that stand_in answers, plus anything the registry holds.
    const bool known = name == "true" || name == "false" || name == "echo" || name == "printf" ||
                       r.registry->find(name) != nullptr;
    if (known) out.write(name + "\n");
    co_return known ? 0 : 1;
  }
  bool found = false;
  int status = co_await stand_in(argv, out, found);
  if (found) co_return status;
  const Utility* u = r.registry->find(argv[0]);
  if (!u) {
    err.write(argv[0] + ": command not found\n");
    co_return 127;
  }
  CommandContext ctx{argv, input, out, err, *r.fs, r.cwd};
  ctx.getenv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/user");
    return std::nullopt;
  };
  ctx.environment = [] {
    return std::vector<std::pair<std::string, std::string>>{{"HOME", "/home/user"}, {"PATH", "/usr/bin"}};
  };
  bool* stop = r.stop;
  // Reads the harness flag through a pointer at each call, so the utility sees the value current
  // at that moment.
  ctx.should_stop = [stop] { return *stop; };
  // Captures the Runner by value, so nested commands share the registry, filesystem, working
  // directory and stop flag.
  ctx.run = [r](std::vector<std::string> av, std::string_view in, OutputSink& o,
                OutputSink& e) -> asio::awaitable<int> {
    return run_command(r, std::move(av), std::string(in), o, e);
  };
  co_return co_await (*u)(ctx);
}

}  // namespace

// Without a given filesystem, the harness owns a fresh MemoryFs and keeps a raw pointer to it.
// With a given one, memory() stays null.
UtilHarness::UtilHarness(std::shared_ptr<Fs> fs, std::string cwd) : cwd_(std::move(cwd)) {
  if (!fs) {
    auto m = std::make_shared<MemoryFs>();
    memory_ = m.get();
    fs = m;
  }
  fs_ = std::move(fs);
  commands::install_all(registry_);
}

UtilResult UtilHarness::run(std::vector<std::string> argv, std::string input) {
  UtilResult res;
  // Only standard output is capped by out_limit; standard error is unbounded.
  StringSink out(res.out, out_limit), err(res.err, SIZE_MAX);
  asio::io_context io;
  Runner r{&registry_, fs_.get(), cwd_, &stop};
  std::exception_ptr failure;
  asio::co_spawn(io, run_command(r, std::move(argv), std::move(input), out, err),
                 [&](std::exception_ptr e, int status) {
                   failure = e;
                   res.status = status;
                 });
  io.run();
  // An exception thrown inside the coroutine reaches the caller of run, instead of being lost in
  // the completion handler.
  if (failure) std::rethrow_exception(failure);
  return res;
}

}  // namespace kivo::shell::testing
