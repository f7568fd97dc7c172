// The text of a conflicted file: `materialize_conflict` reads every side of a conflict through
// the data layer and renders the merged text with conflict markers; `KivoLL::conflict_text`
// (conflict.cpp) serves it from the engine's conflicts cache, building it once per inode.
//
// The cache's fetch reports a `ConflictCacheError`, whose display text the engine shows inside
// its internal fault. Stateless apart from the cache the engine owns; thread-safe. Calls the
// data layer's blob reads, the runtime's task set and the merge renderer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/ids.hpp"
#include "core/kivo_data/error.hpp"
#include "core/kivo_ll/heaps/ephemeral_heap.hpp"
#include "core/kivo_ll/ll_types.hpp"
#include "platform/expected.hpp"

namespace kivo::core {
class KivoData;
}

namespace kivo::core::ll {

// Why the conflicts cache could not produce a text.
struct ConflictCacheError {
  // A side could not be read: kind "External error", message "fetch failed", the read's error
  // as its source.
  struct FetchFailed {
    DataError source;
  };
  // The request waited for another request's build and was left without a text.
  struct ChannelClosed {};
  // The sides have a shape no text can be written for (the renderer's own text).
  struct BadShape {
    std::string text;
  };
  std::variant<FetchFailed, ChannelClosed, BadShape> value;
};

// "External error => fetch failed, source: <data error>", "Channel closed => waiter channel
// closed", or the shape error's text.
std::string to_string(const ConflictCacheError& e);

template <class T>
using ConflictResult = platform::Expected<T, ConflictCacheError>;

// Reads every add, then every remove, of the conflict in `org`/`repo` at once, and renders
// them. The first failed read ends the build at once and cancels the reads still running. Sides
// of a shape no text fits are refused before anything is read.
Task<ConflictResult<SharedBytes>> materialize_conflict(std::shared_ptr<KivoData> data, std::string org,
                                                       std::string repo, std::vector<client::BlobId> adds,
                                                       std::vector<client::BlobId> removes);

}  // namespace kivo::core::ll
