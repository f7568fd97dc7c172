/*
 * opendir fails every call with a fault error, and readdir returns an empty listing for any
 * handle.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<DirHandle>> KivoLL::opendir(const InodeRef&) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

std::vector<FsEntry> KivoLL::readdir(const DirHandle&) const { return {}; }

}  // namespace kivo::core::ll
