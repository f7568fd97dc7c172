/*
 * Each of the seven change and bookmark operations ignores its organisation, repository and other
 * arguments, and completes its task immediately with an LlError fault. Callers therefore always
 * receive an error result, never a change id, revision, listing or new bookmark.
 */
#include "core/kivo_ll/kivo_ll.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

Task<LlResult<client::ChangeId>> KivoLL::new_change(std::string, std::string, client::Revision) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<client::ChangeId>> KivoLL::edit_change(std::string, std::string, client::Revision) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<client::Revision>> KivoLL::current_rev(std::string, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

// current_change would pair a change id with a commit id, but only the fault error ever comes
// back.
Task<LlResult<std::pair<client::ChangeId, client::CommitId>>> KivoLL::current_change(std::string, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<std::vector<std::pair<std::string, std::string>>>> KivoLL::list_changes(std::string, std::string, std::uint64_t) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

Task<LlResult<std::vector<std::string>>> KivoLL::list_bookmarks(std::string, std::string) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

// create_bookmark has a void result, so the fault error is its only visible outcome.
Task<LlResult<void>> KivoLL::create_bookmark(std::string, std::string, std::string, client::Revision) {
  co_return platform::Unexpected(LlError::fault("not built yet"));
}

}  // namespace kivo::core::ll
