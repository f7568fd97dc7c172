// PrefetchConfig: the read-ahead settings of an engine, apart from the prefetcher itself.
//
// Kept in its own header so that the engine configuration (read by the Python binding and the
// path filesystem) does not include the prefetcher and its runtime. Plain value; calls nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivo::core {

struct PrefetchConfig {
  std::optional<std::uint64_t> max_depth;  // none: no depth limit
  std::size_t concurrency = 8;             // blob loads at once
  double fill_threshold = 0.8;             // fraction of the blobs cache's memory capacity
  bool enabled = true;                     // the engine builds no prefetcher when false
};

}  // namespace kivo::core
