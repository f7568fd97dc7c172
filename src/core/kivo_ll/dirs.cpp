#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<EntryRef>> KivoLL::mkdir(InodeNo, std::string, std::uint32_t) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<void>> KivoLL::rmdir(InodeNo, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

void KivoLL::touch_mtime(InodeNo) {}

}  // namespace kivo::core::ll
