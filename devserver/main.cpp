// kivo-devserver: runs the local version-control service until stdin closes or SIGTERM/SIGINT arrives.
// Prints one JSON line with its addresses on stdout once every port listens.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kivo-devserver --fixture FILE [--grpc-port N] [--http-port N] [--control-port N]\n"
    "                      [--api-key KEY]... [--page-size N] [--chunk-size N] [--max-request-bytes N]\n"
    "                      [--tls-cert PEM --tls-key PEM] [--control-token T] [--no-control] [--no-stdin]\n"
    "                      [--prune-empty-dirs]\n"
    "Serves until stdin closes (unless --no-stdin) or SIGTERM/SIGINT.\n";

// Exits with status 2 for bad arguments, which keeps them apart from status 1, used when the
// server fails to start.
[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "kivo-devserver: " << why << "\n" << kUsage;
  std::exit(2);
}

// The whole text must be a base-10 number within [min, max]: "80x" or 70000 given as a port prints
// the range and the usage, then exits.
long number(const std::string& flag, const char* text, long min, long max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || v < min || v > max) usage_error(flag + " needs a number from " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using kivo::devserver::DevServer;
  kivo::devserver::ServerConfig config;
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Advancing i consumes the flag's argument, so the loop does not read it as the next flag.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--fixture") config.fixture = value();
    else if (flag == "--grpc-port") config.grpc_port = static_cast<std::uint16_t>(number(flag, value(), 0, 65535));
    else if (flag == "--http-port") config.http_port = static_cast<std::uint16_t>(number(flag, value(), 0, 65535));
    else if (flag == "--control-port") config.control_port = static_cast<std::uint16_t>(number(flag, value(), 0, 65535));
    else if (flag == "--api-key") config.api_keys.emplace_back(value());
    else if (flag == "--page-size") config.page_size = static_cast<std::uint32_t>(number(flag, value(), 1, 1000000));
    else if (flag == "--chunk-size") config.chunk_size = static_cast<std::uint32_t>(number(flag, value(), 1, 64 << 20));
    else if (flag == "--max-request-bytes") config.max_request_bytes = number(flag, value(), 1024, 1L << 31);
    else if (flag == "--tls-cert") config.tls_cert = value();
    else if (flag == "--tls-key") config.tls_key = value();
    else if (flag == "--control-token") config.control_token = value();
    else if (flag == "--no-control") config.control_http = false;
    else if (flag == "--no-stdin") watch_stdin = false;
    else if (flag == "--prune-empty-dirs") config.prune_empty_dirs = true;
    else if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    } else usage_error("unknown argument " + flag);
  }
  // Without a fixture, at least one API key must be given on the command line.
  if (config.fixture.empty() && config.api_keys.empty()) usage_error("give --fixture (or at least --api-key)");

  // Every thread inherits this mask, so only the sigwait below sees the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked before DevServer::start so that every thread it creates inherits the mask. SIGHUP
  // stops the server as well.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto started = DevServer::start(config);
  if (!started) {
    std::cerr << "kivo-devserver: " << started.error().message << "\n";
    return 1;
  }
  std::unique_ptr<DevServer> server = std::move(*started);
  // std::endl flushes, so a parent reading the pipe gets the address line as soon as the ports
  // listen.
  std::cout << server->addresses().to_json().dump() << std::endl;

  if (watch_stdin) {
    // Reads and discards input until end of file or a read error, then sends SIGTERM to its own
    // process. The sigwait below receives it exactly as it would an outside stop signal.
    std::thread([] {
      char buf[256];
      while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  // Returns when any of the three blocked signals arrives; only then is the server stopped and the
  // process exits with 0.
  sigwait(&stop_signals, &sig);
  server->stop();
  return 0;
}
