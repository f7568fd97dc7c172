/*
 * Has every write call fail with a fault error; the inode, offset and bytes given are ignored.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<std::uint32_t>> KivoLL::write(InodeNo, std::uint64_t, std::string_view) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
