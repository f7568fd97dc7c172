/*
 * Each of KivoLL::open, KivoLL::read and KivoLL::read_full_blob completes at once with a fault
 * error, without looking at any of its arguments.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<FileHandle>> KivoLL::open(const InodeRef&, OpenFlags) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<std::string>> KivoLL::read(const FileHandle&, std::uint64_t, std::uint32_t) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<std::optional<std::string>>> KivoLL::read_full_blob(InodeNo) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
