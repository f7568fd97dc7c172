/*
 * setattr and truncate complete at once with a fault error for every input: no argument is read
 * and no inode record is changed.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<InodeAttr>> KivoLL::setattr(const InodeRef&, std::optional<std::uint32_t>, std::optional<WallTime>, std::optional<WallTime>, std::optional<std::uint64_t>) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<void>> KivoLL::truncate(const InodeRef&, std::uint64_t) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
