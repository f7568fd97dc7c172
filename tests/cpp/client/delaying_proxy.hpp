// A TCP proxy on 127.0.0.1 (a free port) to a local upstream port that holds every byte for a
// fixed delay in each direction before passing it on: a link with a long round trip. Bytes keep
// their order and the throughput is not limited; an end of stream is passed on after the same
// delay. Each connection has a reader and a writer thread per direction; destroying the proxy
// cuts every connection and joins them.
#pragma once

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

#include "loopback_listener.hpp"

namespace kivo::test {

class DelayingProxy {
 public:
  DelayingProxy(std::uint16_t upstream_port, std::chrono::milliseconds delay)
      : upstream_port_(upstream_port), delay_(delay), listener_([this](int fd) { on_accept(fd); }) {}

  ~DelayingProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& pipe : pipes_) pipe->stop();
    }
    listener_.stop();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  std::uint16_t port() const { return listener_.port(); }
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

  void on_accept(int client) {
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(upstream_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(upstream);
      return;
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
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  LoopbackListener listener_;  // last: it starts accepting once everything above is made
};

}  // namespace kivo::test
