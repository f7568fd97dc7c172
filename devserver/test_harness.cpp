/*
 * Starts a test instance of the dev server, either inside the test process or as a child process,
 * and answers tests with its addresses, control and store facts. Harness turns HarnessOptions into
 * a ServerConfig, starts DevServer and forwards each query to it. ProcessHarness turns the same
 * options into command-line arguments, forks and execs the binary with pipes on its stdin and
 * stdout, and reads one JSON line of addresses from it. Later control calls go over HTTP to the
 * reported control port. Its destructor closes the child's stdin, then polls for the child's exit
 * before killing it.
 */
#include "test_harness.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kivo::devserver {

namespace {

std::filesystem::path fixture_path(const HarnessOptions& o) {
  std::filesystem::path p(o.fixture);
  // A relative fixture is joined onto source_dir, so "tests/fixtures/devserver/basic.json" with
  // source_dir "/src" becomes "/src/tests/fixtures/devserver/basic.json"; an absolute path is kept
  // as is.
  if (p.is_relative()) p = std::filesystem::path(o.source_dir) / p;
  return p;
}

}  // namespace

Harness::Harness(HarnessOptions options) {
  ServerConfig config;
  // An inline fixture wins over the fixture path, which is then ignored; fixture_dir lets the
  // fixture's relative entries resolve against source_dir.
  if (options.fixture_json) {
    config.fixture_json = options.fixture_json;
    config.fixture_dir = options.source_dir;
  } else {
    config.fixture = fixture_path(options);
  }
  config.page_size = options.page_size;
  config.chunk_size = options.chunk_size;
  config.api_keys = options.extra_api_keys;
  config.tls_cert = options.tls_cert;
  config.tls_key = options.tls_key;
  config.control_http = options.control_http;
  config.prune_empty_dirs = options.prune_empty_dirs;
  auto started = DevServer::start(std::move(config));
  // The constructor either leaves a running server in server_ or throws, so the other methods can
  // dereference server_ without checks.
  if (!started) throw std::runtime_error("kivo-devserver did not start: " + started.error().message);
  server_ = std::move(*started);
}

Harness::~Harness() = default;

const Addresses& Harness::addresses() const { return server_->addresses(); }
std::string Harness::grpc_url() const { return server_->addresses().grpc_url; }
std::string Harness::grpc_target() const { return server_->addresses().grpc; }
std::string Harness::rest_base_url() const { return server_->addresses().http; }
std::string Harness::api_key() const { return kTestApiKey; }
Controller& Harness::control() { return server_->control(); }
Store& Harness::store() { return server_->store(); }
DevServer& Harness::server() { return *server_; }

// The control state is always cleared; the store is reloaded only when asked, and a failed reload
// throws with the store's message.
void Harness::reset(bool store) {
  server_->control().reset();
  if (store) {
    if (auto r = server_->reset_store(); !r) throw std::runtime_error(r.error().message);
  }
}

std::string Harness::repo_id(const std::string& org, const std::string& name) const {
  auto r = server_->store().get_repo(org, name);
  if (!r) throw std::runtime_error(r.error().message);
  return r->id;
}

Oid Harness::bookmark_commit(const std::string& repo_id, const std::string& bookmark) const {
  // A bookmark is looked up as a branch ref, so "main" resolves "refs/heads/main".
  auto r = server_->store().resolve_ref(repo_id, "refs/heads/" + bookmark);
  if (!r) throw std::runtime_error(r.error().message);
  return r->target;
}

ChangeId Harness::bookmark_change(const std::string& repo_id, const std::string& bookmark) const {
  auto r = server_->store().resolve_ref(repo_id, "refs/heads/" + bookmark);
  // Both a failed lookup and a ref without a change throw, with one message naming only the
  // bookmark.
  if (!r || !r->change) throw std::runtime_error("bookmark has no change: " + bookmark);
  return *r->change;
}

Oid Harness::root_tree(const std::string& repo_id, const Oid& commit) const {
  auto c = server_->store().get_commit(repo_id, commit);
  if (!c) throw std::runtime_error(c.error().message);
  return c->tree;
}

// ---- subprocess ----

ProcessHarness::ProcessHarness(HarnessOptions options, std::string binary) {
  // argv[0] is the binary itself, and execv uses it as a path without a PATH search.
  std::vector<std::string> args{binary,
                                "--fixture",
                                fixture_path(options).string(),
                                "--page-size",
                                std::to_string(options.page_size),
                                "--chunk-size",
                                std::to_string(options.chunk_size)};
  for (const auto& k : options.extra_api_keys) {
    args.push_back("--api-key");
    args.push_back(k);
  }
  // The key file is passed only together with a non-empty certificate.
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  }
  if (options.prune_empty_dirs) args.push_back("--prune-empty-dirs");
  // in_pipe becomes the child's stdin and out_pipe its stdout.
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, only the dup2 copies stay open; _exit(127) after a failed exec skips the
  // parent's destructors and exit handlers.
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the child's ends closed here, the read below sees end-of-file once the child exits, so a
  // failed exec yields an empty line.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  std::string line;
  char ch;
  while (read(out_pipe[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out_pipe[0]);
  // Parsing without exceptions marks invalid text as discarded instead of throwing.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  // On failure the child is reaped before throwing, so no zombie is left behind.
  if (j.is_discarded() || !j.contains("grpc")) {
    close(stdin_fd_);
    stdin_fd_ = -1;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("kivo-devserver did not report its addresses (" + binary + ")");
  }
  addresses_.grpc = j.at("grpc");
  addresses_.grpc_url = j.at("grpc_url");
  addresses_.http = j.at("http");
  addresses_.rest = j.at("rest");
  // The control address is optional and is left empty when the child does not report one.
  addresses_.control = j.value("control", "");
  addresses_.control_token = j.value("control_token", "");
  auto port_of = [](const std::string& s) {
    return static_cast<std::uint16_t>(s.empty() ? 0 : std::stoi(s.substr(s.rfind(':') + 1)));
  };
  addresses_.grpc_port = port_of(addresses_.grpc);
  addresses_.http_port = port_of(addresses_.http);
  addresses_.control_port = port_of(addresses_.control);
}

ProcessHarness::~ProcessHarness() {
  if (pid_ <= 0) return;
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Up to 500 polls 10 ms apart wait about 5 s for the child to exit; then it is killed and
  // reaped.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

const Addresses& ProcessHarness::addresses() const { return addresses_; }
pid_t ProcessHarness::pid() const { return pid_; }

nlohmann::json ProcessHarness::control_request(const std::string& method, const std::string& path,
                                               const nlohmann::json& body) const {
  // Each call builds a new loopback client and authenticates with the reported control token.
  httplib::Client client("127.0.0.1", addresses_.control_port);
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers{{"X-Control-Token", addresses_.control_token}};
  // Any method other than GET or DELETE is sent as a POST with the JSON body.
  httplib::Result res{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    res = client.Get(path.c_str(), headers);
  } else if (method == "DELETE") {
    res = client.Delete(path.c_str(), headers);
  } else {
    res = client.Post(path.c_str(), headers, body.dump(), "application/json");
  }
  if (!res) throw std::runtime_error("control request failed: " + path);
  // A non-200 answer throws with the response body, so the server's reason reaches the test.
  if (res->status != 200) throw std::runtime_error("control request " + path + ": " + res->body);
  return nlohmann::json::parse(res->body);
}

void ProcessHarness::add_fault(const GrpcFault& fault) const { control_request("POST", "/control/faults", to_json(fault)); }
void ProcessHarness::add_http_fault(const HttpFault& fault) const {
  control_request("POST", "/control/http_faults", to_json(fault));
}
void ProcessHarness::reset(bool store) const { control_request("POST", "/control/reset", {{"store", store}}); }

}  // namespace kivo::devserver
