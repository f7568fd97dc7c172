// A scripted HTTP server on 127.0.0.1 (a free port) for the REST client's tests: each test
// installs one handler and reads back the requests it received.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// One received request, copied out of httplib. header() returns the first value or an empty
// string, and has_header() tells absent and empty apart. Both expect lower-case names.
struct SeenRequest {
  std::string path;    // decoded by the server
  std::string target;  // as sent
  std::map<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class LocalRestServer {
 public:
  using Handler = std::function<void(const SeenRequest&, std::size_t index, httplib::Response&)>;

  explicit LocalRestServer(Handler handler) : handler_(std::move(handler)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.path, req.target, {}, {}};
      for (const auto& [k, v] : req.params) seen.params[k] = v;
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers.emplace(lower, v);
      }
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = seen_.size();
        seen_.push_back(seen);
      }
      handler_(seen, index, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() ends the listen loop so that join() can return.
  ~LocalRestServer() {
    server_.stop();
    thread_.join();
  }

  std::string base_path() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Returns a copy taken under the lock, so a test can read it while the server thread is still
  // recording.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kivo::test
