/*
 * Builds, sends and reads the two GET calls of the repository API. send_request builds the
 * request, awaits the configuration's HTTP client and passes the response to a read_*_response
 * function, which uses read_response to separate error statuses from success bodies by content
 * type. Every failure comes back as an ApiError of the operation's entity type: building, sending,
 * reading the body or decoding it.
 */
#include "client/rest/repo_api.hpp"

#include "client/rest/content_type.hpp"
#include "client/rest/url_encoding.hpp"

namespace kivo::client::rest {

namespace {

template <class Model, class Entity, class Parse>
platform::Expected<Model, ApiError<Entity>> read_response(const HttpResponse& response, Parse parse,
                                                          std::string_view model_name) {
  using Out = platform::Expected<Model, ApiError<Entity>>;
  // The content type is only consulted for statuses outside 400..599; error answers are read
  // whatever type they declare.
  auto content_type = classify_content_type(effective_content_type(response.header("content-type")));
  // A failure while reading the body takes precedence over the status, and then neither status nor
  // content is reported.
  if (response.body_error) return Out(platform::Unexpected(ApiError<Entity>{*response.body_error}));
  std::string content = utf8_lossy(response.body);

  // Every status in 400..599 is an error answer; any other status, 1xx and 3xx included, goes on
  // to be read as the success model.
  if (response.status >= 400 && response.status <= 599) {
    ResponseContent<Entity> rc;
    rc.status = response.status;
    if (auto entity = parse_error_entity(content)) {
      rc.entity.emplace();
      // Only the ErrorEntity part of the operation's entity is assigned. A body that is not JSON
      // leaves the entity empty, and the raw content is still kept.
      static_cast<ErrorEntity&>(*rc.entity) = std::move(*entity);
    }
    rc.content = std::move(content);
    return Out(platform::Unexpected(ApiError<Entity>{std::move(rc)}));
  }

  switch (content_type.kind) {
    case ContentType::Kind::Json: {
      auto model = parse(content);
      if (!model) return Out(platform::Unexpected(ApiError<Entity>{std::move(model).error()}));
      return Out(std::move(*model));
    }
    case ContentType::Kind::Text:
      return Out(platform::Unexpected(ApiError<Entity>{JsonError{
          "Received `text/plain` content type response that cannot be converted to `models::" +
          std::string(model_name) + "`"}}));
    case ContentType::Kind::Unsupported:
      break;
  }
  // Unsupported types end here, and the message quotes the content type value as classified.
  return Out(platform::Unexpected(ApiError<Entity>{JsonError{
      "Received `" + content_type.value + "` content type response that cannot be converted to `models::" +
      std::string(model_name) + "`"}}));
}

// config is held by reference in the coroutine frame, so it has to outlive the awaited task; the
// URL is owned by the frame.
template <class Result, class Entity>
platform::rt::Task<Result> send_request(const ApiConfiguration& config, std::string url,
                                        Result (*read)(const HttpResponse&)) {
  auto request = build_request(config, std::move(url));
  if (!request) co_return Result(platform::Unexpected(ApiError<Entity>{std::move(request).error()}));
  auto sending = config.client->send(std::move(*request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(platform::Unexpected(ApiError<Entity>{std::move(response).error()}));
  co_return read(*response);
}

}  // namespace

std::string list_repos_url(const std::string& base_path, const std::string& org,
                           const std::optional<std::string>& cursor, std::optional<std::int32_t> limit,
                           const std::optional<std::string>& tags) {
  std::optional<std::string> limit_text;
  if (limit) limit_text = std::to_string(*limit);
  return base_path + "/" + encode_path_segment(org) + "/repos" +
         encode_query({{"cursor", cursor}, {"limit", limit_text}, {"tags", tags}});
}

std::string get_repo_url(const std::string& base_path, const std::string& org, const std::string& repo) {
  // Each name stays one segment, so "x/y" becomes "x%2Fy" and "." becomes "%2E" rather than
  // changing the path.
  return base_path + "/" + encode_path_segment(org) + "/" + encode_path_segment(repo);
}

platform::Expected<HttpRequest, HttpFailure> build_request(const ApiConfiguration& config, std::string url) {
  if (!is_sendable_url(url)) return platform::Unexpected(HttpFailure::builder());
  HttpRequest request;
  request.url = std::move(url);
  if (config.user_agent) {
    if (!is_valid_header_value(*config.user_agent)) return platform::Unexpected(HttpFailure::builder());
    request.headers.push_back({"user-agent", *config.user_agent, false});
  }
  if (config.bearer_access_token) {
    // Built inside its sensitive header, so every copy of "Bearer " + key is zeroed when dropped,
    // also when the check refuses it.
    std::string_view key = config.bearer_access_token->expose();
    HttpHeader authorization{"authorization", {}, true};
    // Seven is the length of "Bearer ", so the value is sized once and the appends do not move it
    // into a new buffer.
    authorization.value.reserve(7 + key.size());
    authorization.value.append("Bearer ").append(key);
    if (!is_valid_header_value(authorization.value)) return platform::Unexpected(HttpFailure::builder());
    request.headers.push_back(std::move(authorization));
  }
  return request;
}

ListReposResult read_list_repos_response(const HttpResponse& response) {
  // The model name only appears in the messages for a success body that is not JSON.
  return read_response<ListRepos200Response, ListReposError>(response, parse_list_repos_200,
                                                             "ListRepos200Response");
}

GetRepoResult read_get_repo_response(const HttpResponse& response) {
  return read_response<CreateRepo201Response, GetRepoError>(response, parse_create_repo_201,
                                                            "CreateRepo201Response");
}

platform::rt::Task<ListReposResult> list_repos(const ApiConfiguration& config, const std::string& org,
                                               const std::optional<std::string>& cursor,
                                               std::optional<std::int32_t> limit,
                                               const std::optional<std::string>& tags) {
  // The URL is built before the task is returned, so org, cursor, limit and tags are only read
  // during this call.
  return send_request<ListReposResult, ListReposError>(
      config, list_repos_url(config.base_path, org, cursor, limit, tags), &read_list_repos_response);
}

platform::rt::Task<GetRepoResult> get_repo(const ApiConfiguration& config, const std::string& org,
                                           const std::string& repo) {
  return send_request<GetRepoResult, GetRepoError>(config, get_repo_url(config.base_path, org, repo),
                                                   &read_get_repo_response);
}

}  // namespace kivo::client::rest
