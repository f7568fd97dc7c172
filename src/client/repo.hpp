// RepoClient: the record of one repository from the REST service (`get`), with the REST retry
// rule; a failure becomes the client's RestError (a 404 is ClientError 404, which the data layer
// reads as "no such repository").
//
// Holds a copy of the organisation's ApiConfiguration (sharing its HTTP client) and RetryConfig;
// immutable, so `get` may run from any number of tasks at once.
#pragma once

#include <string>

#include "client/errors.hpp"
#include "client/rest/configuration.hpp"
#include "client/rest/models.hpp"
#include "client/retry.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client {

class RepoClient {
 public:
  RepoClient(rest::ApiConfiguration config, RetryConfig retry_config, std::string org, std::string repo);

  platform::rt::Task<platform::Expected<rest::CreateRepo201Response, RestError>> get() const;

 private:
  rest::ApiConfiguration config_;
  RetryConfig retry_config_;
  std::string org_;
  std::string repo_;
};

}  // namespace kivo::client
