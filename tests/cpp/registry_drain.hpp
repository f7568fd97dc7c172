// Test support: waits for data layers that background work still holds to leave a test's own
// cache registry before the registry is destroyed.
//
// Work a test started may go on after the test let its data layer or engine go (a shared
// download retrying, the reads of a conflict text nobody waits for) and keep the data layer
// alive; the data layer withdraws from its registry when it goes, so a per-test registry must
// outlive it. Used by the fixtures' destructors. Not thread-safe beyond what the registry is.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/kivo_data/cache/registry.hpp"

namespace kivo::core::testing {

// Polls until no data layer is registered; aborts after a minute, since the registry would
// otherwise be freed under the one still there.
inline void wait_for_registered_data_layers(const CacheRegistry& registry) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (registry.bundle_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (registry.bundle_count() != 0) {
    std::fprintf(stderr, "a data layer outlived its test by a minute\n");
    std::abort();
  }
}

}  // namespace kivo::core::testing
