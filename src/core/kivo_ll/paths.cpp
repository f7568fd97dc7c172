#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<std::optional<client::BlobId>>> KivoLL::update_path_oids(InodeNo, client::TreeId, std::optional<std::string>) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
