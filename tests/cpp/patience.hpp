// Test support: how long a test waits for what must happen, and a wait for a state.
//
// Tests wait on the local service's held calls (Controller::wait_held) or on a state they can
// read (a lock's queue, a cache entry, an event recorded), never for a time in which something
// "should" have happened: kTestPatience only bounds a hang, and no slow or busy machine meets
// it. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kivo {

inline constexpr std::chrono::seconds kTestPatience{60};

// Asks `holds` until it answers true; false when it still does not after kTestPatience.
inline bool wait_for_state(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kivo
