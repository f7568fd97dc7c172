// The two REST operations of the repository API: `list_repos` (one page of an organisation's
// repositories) and `get_repo` (the record of one repository). Each sends one GET request and
// never retries (retrying and paging are rest_retry / repos). Requests are built from the
// configuration: form-encoded path segments and query pairs, "user-agent" and a sensitive
// "authorization: Bearer <token>"; header values that could split a header fail the build.
// Responses are classified by status (400..599 is an error answer) and content type.
//
// Stateless; any number may run at once. Arguments are borrowed for the call's duration. Calls the
// configuration's HttpClient (blocking pool) and the JSON reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/rest/api_error.hpp"
#include "client/rest/configuration.hpp"
#include "client/rest/http_client.hpp"
#include "client/rest/models.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client::rest {

using ListReposResult = platform::Expected<ListRepos200Response, ApiError<ListReposError>>;
using GetRepoResult = platform::Expected<CreateRepo201Response, ApiError<GetRepoError>>;

platform::rt::Task<ListReposResult> list_repos(const ApiConfiguration& config, const std::string& org,
                                               const std::optional<std::string>& cursor,
                                               std::optional<std::int32_t> limit,
                                               const std::optional<std::string>& tags);

platform::rt::Task<GetRepoResult> get_repo(const ApiConfiguration& config, const std::string& org,
                                           const std::string& repo);

// The steps, exposed for tests.
std::string list_repos_url(const std::string& base_path, const std::string& org,
                           const std::optional<std::string>& cursor, std::optional<std::int32_t> limit,
                           const std::optional<std::string>& tags);
std::string get_repo_url(const std::string& base_path, const std::string& org, const std::string& repo);
// The GET request for `url` with the configuration's headers, or the HTTP client's "builder
// error" for a URL it cannot send or a header value holding a control character.
platform::Expected<HttpRequest, HttpFailure> build_request(const ApiConfiguration& config, std::string url);
ListReposResult read_list_repos_response(const HttpResponse& response);
GetRepoResult read_get_repo_response(const HttpResponse& response);

}  // namespace kivo::client::rest
