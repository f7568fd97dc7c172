/*
 * flush_stored_content ignores its inode and content and completes at once with a fault error.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<FlushOutcome>> KivoLL::flush_stored_content(InodeNo, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
