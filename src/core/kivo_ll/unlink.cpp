/*
 * Has every unlink call fail with a fault error, whatever the inode and name given.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<void>> KivoLL::unlink(const InodeRef&, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
