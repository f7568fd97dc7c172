// A raw HTTP server on 127.0.0.1 (a free port) that misbehaves on purpose, for the tests of the
// REST client's bounds: each connection follows a script chosen by its index (the last script
// serves every later connection). A script writes its bytes once the request head has arrived,
// then stalls (holds the connection open, silent, until the server is destroyed), streams a
// filler without end, or closes. A silent script reads nothing: its connections are only held,
// so any number of them cost no thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"

namespace kivo::test {

struct ServerScript {
  enum class Then { kStall, kStream, kClose };
  std::string reply;      // written once the request head arrived; empty and kStall: silent
  Then then = Then::kStall;
  std::string filler;     // kStream: written again and again until the client goes away

  static ServerScript silent() { return {}; }
  static ServerScript answer(std::string bytes) { return {std::move(bytes), Then::kClose, {}}; }
  static ServerScript stall_after(std::string bytes) { return {std::move(bytes), Then::kStall, {}}; }
  static ServerScript stream_after(std::string bytes, std::string filler) {
    return {std::move(bytes), Then::kStream, std::move(filler)};
  }
};

// "HTTP/1.1 200 OK" with a JSON body and its length.
inline std::string json_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class MisbehavingServer {
 public:
  explicit MisbehavingServer(std::vector<ServerScript> scripts)
      : scripts_(std::move(scripts)), listener_([this](int fd) { on_accept(fd); }) {}

  ~MisbehavingServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);  // ends blocked reads and writes
    }
    stopped_.notify_all();
    listener_.stop();
    for (auto& t : handlers_) t.join();
    for (int fd : connections_) ::close(fd);
  }

  std::string base_path() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/v1"; }
  std::size_t connections() const { return accepted_.load(); }

 private:
  void on_accept(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    const auto index = accepted_++;
    const ServerScript& script = scripts_[std::min(index, scripts_.size() - 1)];
    if (script.reply.empty() && script.then == ServerScript::Then::kStall) return;  // held, silent
    handlers_.emplace_back([this, fd, &script] { serve(fd, script); });
  }

  void serve(int fd, const ServerScript& script) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (!send_all(fd, script.reply)) return;
    switch (script.then) {
      case ServerScript::Then::kClose:
        ::shutdown(fd, SHUT_WR);
        return;
      case ServerScript::Then::kStream:
        while (send_all(fd, script.filler)) {
        }
        return;
      case ServerScript::Then::kStall: {
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  const std::vector<ServerScript> scripts_;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> handlers_;
  LoopbackListener listener_;  // last: it starts accepting once everything above is made
};

}  // namespace kivo::test
