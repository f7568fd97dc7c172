/*
 * create and symlink ignore the parent, name, mode and target they receive; each task completes at
 * once with a fault error and makes nothing.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<Created>> KivoLL::create(const InodeRef&, std::string, std::uint32_t) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<EntryRef>> KivoLL::symlink(const InodeRef&, std::string, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
