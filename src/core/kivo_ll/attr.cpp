/*
 * getattr and readlink ignore the inode they are given, and each completes at once with a fault
 * error instead of attributes or a link target.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<InodeAttr>> KivoLL::getattr(const InodeRef&) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<std::string>> KivoLL::readlink(const InodeRef&) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
