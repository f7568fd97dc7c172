// A TCP proxy on 127.0.0.1 (a free port) to a local upstream port that holds every byte for a
// fixed delay in each direction before passing it on: a link with a long round trip. Bytes keep
// their order and the throughput is not limited; an end of stream is passed on after the same
// delay. Each connection has a reader and a writer thread per direction; destroying the proxy
// cuts every connection and joins them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class DelayingProxy {
 public:
  DelayingProxy(std::uint16_t upstream_port, std::chrono::milliseconds delay)
      : upstream_port_(upstream_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~DelayingProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& pipe : pipes_) pipe->stop();
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return accepted_.load(); }

 private:
  // One direction of one connection: what was read, each piece with the time it may go on.
  struct Pipe {
    int from = -1, to = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>> queue;  // nullopt: end
    bool stopped = false;

    void stop() {
      {
        std::lock_guard lock(mutex);
        stopped = true;
      }
      changed.notify_all();
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
    }
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(upstream_port_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      ++accepted_;
      for (auto [from, to] : {std::pair{client, upstream}, std::pair{upstream, client}}) {
        auto pipe = std::make_shared<Pipe>();
        pipe->from = from;
        pipe->to = to;
        if (stopping_) pipe->stop();
        pipes_.push_back(pipe);
        threads_.emplace_back([this, pipe] { read_side(*pipe); });
        threads_.emplace_back([pipe] { write_side(*pipe); });
      }
    }
  }

  void read_side(Pipe& pipe) {
    char buf[16384];
    for (;;) {
      auto n = ::recv(pipe.from, buf, sizeof buf, 0);
      std::optional<std::string> piece;
      if (n > 0) piece.emplace(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(pipe.mutex);
        pipe.queue.emplace_back(std::chrono::steady_clock::now() + delay_, std::move(piece));
      }
      pipe.changed.notify_all();
      if (n <= 0) return;
    }
  }

  static void write_side(Pipe& pipe) {
    std::unique_lock lock(pipe.mutex);
    for (;;) {
      pipe.changed.wait(lock, [&] { return pipe.stopped || !pipe.queue.empty(); });
      if (pipe.stopped) return;
      const auto due = pipe.queue.front().first;
      if (pipe.changed.wait_until(lock, due, [&] { return pipe.stopped; })) return;
      auto piece = std::move(pipe.queue.front().second);
      pipe.queue.pop_front();
      lock.unlock();
      if (!piece) {
        ::shutdown(pipe.to, SHUT_WR);
        return;
      }
      for (std::size_t sent = 0; sent < piece->size();) {
        auto n = ::send(pipe.to, piece->data() + sent, piece->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      lock.lock();
    }
  }

  const std::uint16_t upstream_port_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kivo::test
