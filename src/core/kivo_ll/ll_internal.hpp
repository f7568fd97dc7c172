// Helpers shared by the engine's source files (not part of its interface): the tracing target
// and the failure event of an operation's span.
#pragma once

#include <string_view>

#include "core/kivo_ll/ll_error.hpp"
#include "platform/expected.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

inline constexpr std::string_view kLlTarget = "kivo_core::kivo_ll";

// Records the debug event carrying the error's debug form (field `error`) inside `span`, and
// hands the error on.
inline platform::Unexpected<LlError> fail(const platform::tracing::Span& span, LlError error) {
  if (platform::tracing::enabled(platform::tracing::Level::Debug)) {
    platform::tracing::event(platform::tracing::Level::Debug, kLlTarget, "error", {{"error", debug_string(error)}},
                             span.id());
  }
  return platform::Unexpected<LlError>(std::move(error));
}

}  // namespace kivo::core::ll
