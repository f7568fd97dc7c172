// Helpers shared by the path filesystem's source files (not part of its interface).
#pragma once

#include <utility>

#include "core/kivo_fs/error.hpp"
#include "core/kivo_ll/ll_error.hpp"
#include "platform/expected.hpp"

namespace kivo::core::fs {

inline platform::Unexpected<FsError> fail(FsError error) { return platform::Unexpected<FsError>(std::move(error)); }
inline platform::Unexpected<FsError> fail(ll::LlError error) {
  return platform::Unexpected<FsError>(FsError(std::move(error)));
}

inline bool is_not_found(const FsError& error) { return error.is<FsError::NotFound>(); }

}  // namespace kivo::core::fs
