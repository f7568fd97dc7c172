// Test support: the listening side of the tests' own local servers on 127.0.0.1, and a loopback
// port that nothing listens on.
//
// LoopbackListener listens on a free port and hands every accepted connection to its callback, on
// its one accepting thread. stop() (also run by the destructor) ends the accepting thread and
// closes the listening socket; the connections handed out belong to the callback's owner, which
// must stop the listener before what the callback touches goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kivo::test {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A socket bound to a free loopback port; -1 when none could be had.
inline int bind_free_loopback_port(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port that nothing listens on: bound once, then closed (connections to it are refused
// until something else takes it).
inline std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  int fd = bind_free_loopback_port(port);
  if (fd < 0) throw std::runtime_error("no free loopback port");
  ::close(fd);
  return port;
}

class LoopbackListener {
 public:
  using OnAccept = std::function<void(int fd)>;

  explicit LoopbackListener(OnAccept on_accept, int backlog = 512) : on_accept_(std::move(on_accept)) {
    fd_ = bind_free_loopback_port(port_);
    if (fd_ < 0 || ::listen(fd_, backlog) != 0) throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { accept_loop(); });
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { stop(); }

  std::uint16_t port() const { return port_; }

  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(fd_);
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      on_accept_(fd);
    }
  }

  OnAccept on_accept_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kivo::test
