// Helpers shared by the files of the data layer (not part of its interface): the tracing
// target, the failure event of an operation's span, and the conversion of a change's
// conflict list.
#pragma once

#include <string_view>
#include <vector>

#include "core/kivo_data/error.hpp"
#include "core/kivo_data/types.hpp"
#include "kivo/vcs/vcs.pb.h"
#include "platform/expected.hpp"
#include "platform/hybrid_cache/events.hpp"
#include "platform/tracing.hpp"

namespace kivo::core {

inline constexpr std::string_view kDataTarget = "kivo_core::kivo_data";

// Records the debug event carrying the error's debug form inside `span`, and hands the error on.
inline platform::Unexpected<DataError> fail(const platform::tracing::Span& span, DataError error) {
  if (platform::tracing::enabled(platform::tracing::Level::Debug)) {
    platform::tracing::event(platform::tracing::Level::Debug, kDataTarget, "error",
                             {{"error", debug_string(error)}}, span.id());
  }
  return platform::Unexpected<DataError>(std::move(error));
}

// Path -> sides, in list order; a path listed twice keeps its later sides.
ConflictMap conflict_map_of(const std::vector<vcs::ConflictInfo>& conflicts);

// The bookmark named by a ref: the part after "refs/heads/", or the whole name without it.
inline std::string_view bookmark_name(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (ref.starts_with(kHeads)) ref.remove_prefix(kHeads.size());
  return ref;
}

}  // namespace kivo::core
