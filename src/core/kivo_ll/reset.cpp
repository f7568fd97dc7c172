/*
 * Both repository-state resets, with or without a target tree id, complete at once with a fault
 * error and read none of their arguments.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<void>> KivoLL::reset_repo_state(std::string, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<void>> KivoLL::reset_repo_state_to(std::string, std::string, client::TreeId) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
