// Tests that build or take apart local-only trees by hand reach the tree's structural methods
// with this key (the engine reaches them only through its namespace state, in a repository's
// turn).
#pragma once

#include "core/kivo_ll/heaps/ephemeral_heap.hpp"

namespace kivo::core {

struct LocalTreeKeyForTests {
  static LocalTreeKey key() { return {}; }
};

}  // namespace kivo::core
