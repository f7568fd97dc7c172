#include "server.hpp"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "control_http.hpp"
#include "fixture.hpp"
#include "grpc_service.hpp"
#include "rest.hpp"

namespace kivo::devserver {

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "control";
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

std::string host_port(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Why `host`:`port` cannot be listened on, found by binding it as the servers do (address reuse,
// never port sharing): "address already in use" for a port another server listens on. Empty when
// it can be bound (the server failed for some other reason).
std::string bind_failure(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return "not an address";
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return "not an address";
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::generic_category().message(errno);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) {
    why = errno == EADDRINUSE ? "address already in use" : std::generic_category().message(errno);
  }
  ::close(fd);
  return why;
}

// The error of a server that could not listen on `host`:`port`: the address, and why when known.
Error listen_error(const std::string& what, const std::string& host, int port) {
  std::string message = "cannot listen for " + what + " on " + host_port(host, port);
  if (port != 0) {
    if (std::string why = bind_failure(host, port); !why.empty()) message += ": " + why;
  }
  return make_error(Code::kUnavailable, message);
}

// cpp-httplib serves each connection on a worker of a fixed pool (eight threads on most machines), and
// a keep-alive connection holds its worker while it waits for its next request (up to 5 s). Clients
// keep their connections between requests (curl pools them per client, one pool per filesystem), so
// a handful of idle ones would make every new connection wait until one of them timed out. This pool
// grows instead: a connection goes to a waiting worker when there is one (woken, it runs at once,
// where a new thread may first wait for a time slice on a loaded machine), else to a new worker.
// Workers stay until the server stops.
class GrowingThreadPool final : public httplib::TaskQueue {
  // cpp-httplib 0.11 returns nothing from enqueue; later versions return whether the task was taken.
  using EnqueueResult = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));

  template <class R>
  static R taken() {
    if constexpr (!std::is_void_v<R>) return R(true);
  }

 public:
  ~GrowingThreadPool() override { shutdown(); }

  EnqueueResult enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(fn));
    // Every queued task needs a waiting worker of its own (a notified one counts until it has
    // taken the lock again), or a new one.
    if (tasks_.size() <= waiting_) {
      wake_.notify_one();
      return taken<EnqueueResult>();
    }
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) {  // no worker at all: serve it on the accepting thread
        auto task = std::move(tasks_.back());
        tasks_.pop_back();
        lock.unlock();
        task();
      }  // else a busy worker takes it when it is done
    }
    return taken<EnqueueResult>();
  }

  void shutdown() override {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      all.swap(workers_);
    }
    wake_.notify_all();
    for (auto& t : all) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        if (stopping_) return;
        ++waiting_;
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --waiting_;
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The settings every HTTP server of the service runs with.
void configure(httplib::Server& server) {
  server.new_task_queue = [] { return new GrowingThreadPool(); };
  // Address reuse only: cpp-httplib also sets SO_REUSEPORT, with which a second service on the same
  // port would start and share it with the first, each answering some of the requests.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A response goes out as a head and then a body: without TCP_NODELAY the body waits for the
  // acknowledgement of the head, which the client delays (about 40 ms on Linux) on a reused
  // connection.
  server.set_tcp_nodelay(true);
}

// A started cpp-httplib server and the thread that runs it.
struct HttpRunner {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  Result<bool> bind(const std::string& what, const std::string& host, int wanted) {
    configure(*server);
    if (wanted == 0) {
      port = server->bind_to_any_port(host);
    } else {
      port = server->bind_to_port(host, wanted) ? wanted : -1;
    }
    if (port <= 0) return listen_error(what, host, wanted);
    thread = std::thread([s = server.get()] { s->listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so wait for it (it starts at once).
    for (int i = 0; i < 50000 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
  void stop() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

nlohmann::json Addresses::to_json() const {
  nlohmann::json j{{"grpc", grpc}, {"grpc_url", grpc_url}, {"http", http}, {"rest", rest}};
  if (!control.empty()) {
    j["control"] = control;
    j["control_token"] = control_token;
  }
  return j;
}

Result<bool> seed_store(Store& store, const ServerConfig& config) {
  for (const auto& key : config.api_keys) store.add_api_key(key, {"*"});
  Result<bool> loaded = true;
  if (config.fixture_json) {
    loaded = load_fixture_json(store, *config.fixture_json, config.fixture_dir);
  } else if (!config.fixture.empty()) {
    loaded = load_fixture_file(store, config.fixture);
  }
  if (!loaded) return loaded;
  store.set_prune_empty_dirs(config.prune_empty_dirs);
  if (!store.has_any_key()) {
    return make_error(Code::kInvalidArgument, "no API key: give --api-key or list api_keys in the fixture");
  }
  return true;
}

// Where "dir" trees of repositories added through the controller are read from: beside the fixture.
std::optional<std::filesystem::path> fixture_dir_of(const ServerConfig& config) {
  if (config.fixture_json) return config.fixture_dir;
  if (!config.fixture.empty()) return config.fixture.parent_path();
  return std::nullopt;
}

struct DevServer::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)), control(store, fixture_dir_of(config)) {}

  ServerConfig config;
  Store store;
  Controller control;
  Addresses addresses;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> grpc_server;
  HttpRunner rest;
  HttpRunner control_http;
  bool stopped = false;
  std::mutex stop_mu;

  std::unique_ptr<httplib::Server> make_http_server() const {
    if (!config.tls_cert.empty()) {
      return std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
    }
    return std::make_unique<httplib::Server>();
  }
};

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevServer::~DevServer() { stop(); }

Result<std::unique_ptr<DevServer>> DevServer::start(ServerConfig config) {
  if (config.host != "127.0.0.1" && config.host != "::1" && config.host != "localhost") {
    return make_error(Code::kInvalidArgument, "the service listens on loopback only, not on " + config.host);
  }
  if (config.host == "localhost") config.host = "127.0.0.1";
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return make_error(Code::kInvalidArgument, "TLS needs both a certificate and a key");
  }
  if (config.control_token.empty()) config.control_token = random_token();
  if (config.rest_page_size == 0) config.rest_page_size = config.page_size;
  if (config.page_size == 0 || config.chunk_size == 0) {
    return make_error(Code::kInvalidArgument, "page size and chunk size must be positive");
  }

  auto owned = std::make_unique<Impl>(config);
  Impl* impl = owned.get();
  // Owned from here on, so that a step that fails below stops the servers the steps before started.
  std::unique_ptr<DevServer> made(new DevServer(std::move(owned)));
  if (auto seeded = seed_store(impl->store, config); !seeded) return seeded.error();

  // gRPC
  ServiceOptions sopt;
  sopt.page_size = config.page_size;
  sopt.chunk_size = config.chunk_size;
  sopt.max_request_bytes = config.max_request_bytes;
  impl->service = make_vcs_service(impl->store, impl->control, sopt);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  const bool tls = !config.tls_cert.empty();
  if (tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({read_file(config.tls_key), read_file(config.tls_cert)});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  builder.AddListeningPort(host_port(config.host, config.grpc_port), creds, &grpc_port);
  // gRPC listens with SO_REUSEPORT by default: a second service on a port in use would start and
  // share it with the first (requests alternating between two stores). Refused instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(impl->service.get());
  // The service refuses requests over `max_request_bytes` itself, after logging them; gRPC's own
  // limit (which refuses before any handler) only stops what could not be held at all.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  impl->grpc_server = builder.BuildAndStart();
  if (!impl->grpc_server || grpc_port == 0) return listen_error("gRPC", config.host, config.grpc_port);

  // REST
  impl->rest.server = impl->make_http_server();
  if (!impl->rest.server->is_valid()) return make_error(Code::kInvalidArgument, "cannot load the TLS certificate");
  RestOptions ropt;
  ropt.page_size = config.rest_page_size;
  mount_rest(*impl->rest.server, impl->store, impl->control, ropt);
  if (auto bound = impl->rest.bind("REST", config.host, config.http_port); !bound) return bound.error();

  // control
  if (config.control_http) {
    impl->control_http.server = std::make_unique<httplib::Server>();
    Impl* raw = impl;
    ControlHooks hooks;
    hooks.reset_store = [raw]() -> Result<bool> {
      Store fresh;
      if (auto seeded = seed_store(fresh, raw->config); !seeded) return seeded;
      raw->store.replace_with(fresh);
      return true;
    };
    mount_control(*impl->control_http.server, impl->control, impl->store, config.control_token, hooks);
    if (auto bound = impl->control_http.bind("control", config.host, config.control_port); !bound) return bound.error();
  }

  Addresses& a = impl->addresses;
  const std::string scheme = tls ? "https://" : "http://";
  a.grpc_port = static_cast<std::uint16_t>(grpc_port);
  a.http_port = static_cast<std::uint16_t>(impl->rest.port);
  a.grpc = host_port(config.host, grpc_port);
  a.grpc_url = scheme + a.grpc;
  a.http = scheme + host_port(config.host, impl->rest.port);
  a.rest = a.http + "/v1";
  if (config.control_http) {
    a.control_port = static_cast<std::uint16_t>(impl->control_http.port);
    a.control = "http://" + host_port(config.host, impl->control_http.port);
    a.control_token = config.control_token;
  }
  return made;
}

const Addresses& DevServer::addresses() const { return impl_->addresses; }
Controller& DevServer::control() { return impl_->control; }
Store& DevServer::store() { return impl_->store; }
const ServerConfig& DevServer::config() const { return impl_->config; }

Result<bool> DevServer::reset_store() {
  Store fresh;
  if (auto seeded = seed_store(fresh, impl_->config); !seeded) return seeded;
  impl_->store.replace_with(fresh);
  return true;
}

void DevServer::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->control.shutdown();
  if (impl_->grpc_server) {
    impl_->grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->grpc_server->Wait();
  }
  impl_->rest.stop();
  impl_->control_http.stop();
}

}  // namespace kivo::devserver
