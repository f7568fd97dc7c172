// ApiConfiguration: what the REST operations read: the base path (the service's REST endpoint
// followed by "/v1"), the user agent, the bearer token and the shared HTTP client.
//
// Made by the service client for each organisation and copied freely: a copy copies the texts
// and shares the HTTP client (its connections and middleware). Not changed once made, so any
// number of tasks may read it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/rest/http_client.hpp"
#include "platform/secret.hpp"

namespace kivo::client::rest {

// The REST client's own generic user agent, used when nothing else is set.
inline constexpr const char* kDefaultRestUserAgent = "kivo-rest-client/0.0.0/cpp";

struct ApiConfiguration {
  std::string base_path = "http://localhost/v1";
  std::optional<std::string> user_agent = std::string(kDefaultRestUserAgent);
  std::shared_ptr<HttpClient> client = HttpClient::make();
  // The API key; sent as "Bearer <token>", never logged or shown in an error; zeroed when dropped.
  std::optional<platform::SecretString> bearer_access_token;
};

}  // namespace kivo::client::rest
