// SingleFlight<K, R>: one run of a task per key at a time; every caller that asks for the key
// while it runs waits for that run and gets a copy of its result.
//
// The data layer opens a repository and fetches an organisation's repository list through one,
// so that many first uses at once make one set of service calls. A run that fails fails the
// callers that waited for it; its key is free again before the result is handed out, so the
// next call runs again. A run that ends without a result, or whose caller was cancelled, lets its
// waiters go on: one of them runs the task again, the others wait for that run.
//
// Thread-safe: a concurrent map of flights, each a SharedOutcome, held for single operations.
// Waiting holds no thread and is cancellable (asio::system_error, as every wait of the
// runtime). Calls only the task it is given. Owned by its data layer.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/concurrent_map.hpp"
#include "platform/hybrid_cache/shared_outcome.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core {

template <class K, class R, class Hash = std::hash<K>>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The result of `make()` (a callable returning rt::Task<R>), run once for every caller of
  // `key` meanwhile.
  template <class Make>
  platform::rt::Task<R> run(K key, Make make) {
    for (;;) {
      auto mine = std::make_shared<Flight>();
      std::shared_ptr<Flight> flight = flights_.get_or_insert(key, mine);
      if (flight != mine) {
        std::optional<R> shared = co_await flight->outcome.wait();
        if (shared) co_return std::move(*shared);
        continue;  // that run ended without a result
      }
      Landing landing{this, &key, mine.get()};
      R result = co_await make();
      // A run whose caller was cancelled may end with the error its cancelled service call
      // gave: that is no result for the waiters, who run the task again.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() == asio::cancellation_type::none) landing.land(result);
      co_return result;
    }
  }

  // Runs in flight (for tests).
  std::size_t in_flight() const { return flights_.size(); }

 private:
  struct Flight {
    platform::SharedOutcome<std::optional<R>> outcome;
  };

  // Frees the key, then hands the result (or, when the run never finished, none) to the
  // waiters: a caller arriving after the free starts a run of its own.
  struct Landing {
    SingleFlight* owner;
    const K* key;
    Flight* flight;
    bool landed = false;

    void land(const R& result) {
      owner->free(*key, flight);
      flight->outcome.set(result);
      landed = true;
    }
    ~Landing() {
      if (landed) return;
      owner->free(*key, flight);
      flight->outcome.set(std::nullopt);
    }
  };

  void free(const K& key, const Flight* flight) {
    flights_.remove_if(key, [&](const std::shared_ptr<Flight>& f) { return f.get() == flight; });
  }

  platform::ConcurrentMap<K, std::shared_ptr<Flight>, Hash> flights_{8};
};

}  // namespace kivo::core
