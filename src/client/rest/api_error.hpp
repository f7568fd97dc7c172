// ApiError: what one REST operation (list_repos, get_repo) fails with, generic over the
// operation's error entity, and its conversion to the client's RestError once the retry rule
// stops. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/errors.hpp"
#include "client/rest/models.hpp"

namespace kivo::client::rest {

// An HTTP client failure with what the retry rule needs to know of it. Its text is `error`'s.
struct HttpFailure {
  HttpError error;       // "builder error", "error sending request", ... and the URL
  bool timeout = false;  // the failure was a timeout
  bool connect = false;  // the failure was a failure to connect
  std::string cause;     // the transport's own words, for the debug form only

  static HttpFailure builder() { return {HttpError{"builder error", std::nullopt}}; }
};

template <class Entity>
struct ResponseContent {
  std::uint16_t status = 0;
  std::string content;
  std::optional<Entity> entity;
};

template <class Entity>
struct ApiError {
  std::variant<HttpFailure, MiddlewareError, JsonError, IoError, ResponseContent<Entity>> detail;

  bool is_http() const { return detail.index() == 0; }
  const ResponseContent<Entity>* response() const { return std::get_if<4>(&detail); }
};

std::string debug_string(const HttpFailure& f);

template <class Entity>
std::string debug_string(const ApiError<Entity>& e) {
  switch (e.detail.index()) {
    case 0: return "Http(" + debug_string(std::get<0>(e.detail)) + ")";
    case 1: return "HttpMiddleware(" + client::quoted(to_string(std::get<1>(e.detail))) + ")";
    case 2: return "Json(" + client::quoted(to_string(std::get<2>(e.detail))) + ")";
    case 3: return "Io(" + client::quoted(std::get<3>(e.detail).text) + ")";
    default: {
      const auto& r = std::get<4>(e.detail);
      return "ResponseError(ResponseContent { status: " + std::to_string(r.status) +
             ", content: " + client::quoted(r.content) + ", entity: " +
             (r.entity ? "Some(" + r.entity->debug() + ")" : std::string("None")) + " })";
    }
  }
}

// The texts the client shows: the RestError text of the converted error.
template <class Entity>
RestError to_rest_error(ApiError<Entity> e) {
  switch (e.detail.index()) {
    case 0: {
      auto& failure = std::get<0>(e.detail);
      failure.error.source = std::move(failure.cause);  // kept for the debug form
      return RestError{std::move(failure.error)};
    }
    case 1: return RestError{std::move(std::get<1>(e.detail))};
    case 2: return RestError{std::move(std::get<2>(e.detail))};
    case 3: return RestError{std::move(std::get<3>(e.detail))};
    default: {
      auto& r = std::get<4>(e.detail);
      return RestError::from_response(r.status, std::move(r.content));  // the entity is dropped
    }
  }
}

// Whether a retry may help: 429/502/503/504 answers, HTTP client timeouts and connection
// failures, and every failure to send.
template <class Entity>
bool is_transient_rest_error(const ApiError<Entity>& e) {
  switch (e.detail.index()) {
    case 0: {
      const auto& f = std::get<0>(e.detail);
      return f.timeout || f.connect;
    }
    case 1: return true;
    case 2: return false;
    case 3: return true;
    default: {
      auto status = std::get<4>(e.detail).status;
      return status == 429 || status == 502 || status == 503 || status == 504;
    }
  }
}

}  // namespace kivo::client::rest
