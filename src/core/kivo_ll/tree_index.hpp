// TreeIndex: the listing of one stored tree as the engine reads it, built once per tree id and
// shared; TreeIndexCache: the engine's cache of them.
//
// A stored tree never changes, so an index is never invalidated. Thread-safe: an index is
// immutable once built. Calls the data layer's tree listing.
#pragma once

#include "core/kivo_data/cache/bundle.hpp"

namespace kivo::core::ll {

struct TreeIndex {
  TreeListing entries;  // in the service's order
};

class TreeIndexCache;

}  // namespace kivo::core::ll
