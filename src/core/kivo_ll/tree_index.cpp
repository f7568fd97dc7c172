/*
 * Makes the engine's tree index cache null and has every tree_index call fail with a fault error.
 */
#include "core/kivo_ll/tree_index.hpp"

#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

std::shared_ptr<TreeIndexCache> make_tree_index_cache() { return nullptr; }

Task<LlResult<std::shared_ptr<const TreeIndex>>> KivoLL::tree_index(std::string, std::string, client::TreeId) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
