/*
 * Fetches one repository's record under a debug span, retrying through retry_rest; a final failure
 * is converted to RestError, logged at debug level inside the span, and returned.
 */
#include "client/repo.hpp"

#include "client/rest/repo_api.hpp"
#include "client/rest_retry.hpp"
#include "platform/tracing.hpp"

namespace kivo::client {

RepoClient::RepoClient(rest::ApiConfiguration config, RetryConfig retry_config, std::string org, std::string repo)
    : config_(std::move(config)), retry_config_(retry_config), org_(std::move(org)), repo_(std::move(repo)) {}

platform::rt::Task<platform::Expected<rest::CreateRepo201Response, RestError>> RepoClient::get() const {
  namespace tracing = platform::tracing;
  KIVO_SPAN(span, tracing::Level::Debug, "kivo_sdk::client::repo", "get", {"org", org_}, {"repo", repo_});
  auto attempt = [this] { return rest::get_repo(config_, org_, repo_); };
  auto call = retry_rest(retry_config_, attempt);
  auto outcome = co_await std::move(call);
  if (outcome) co_return std::move(*outcome);
  // Only the last attempt's error reaches here; to_rest_error keeps the HTTP cause for the debug
  // form and drops any response entity.
  RestError error = rest::to_rest_error(std::move(outcome).error());
  if (tracing::enabled(tracing::Level::Debug))
    tracing::event(tracing::Level::Debug, "kivo_sdk::client::repo", "", {{"error", debug_string(error)}}, span.id());
  co_return platform::Unexpected(std::move(error));
}

}  // namespace kivo::client
