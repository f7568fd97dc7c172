// ReposClient: every repository of an organisation, as a lazy stream fetched page by page
// through the listing cursor, each page under the REST retry rule.
//
// `list` does no I/O; each `next()` hands out one repository, an error item (after which the
// stream ends), or the end. A page is fetched only when an item beyond the current one is asked
// for. A service that hands out a cursor it already sent ends the stream with an error instead
// of looping. The stream borrows the ReposClient, which must outlive it; poll it from one task at
// a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "client/errors.hpp"
#include "client/rest/configuration.hpp"
#include "client/rest/models.hpp"
#include "client/retry.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client {

class ReposClient;

class RepoStream {
 public:
  using Item = platform::Expected<rest::Repo, RestError>;

  // The next repository or error item; none once the stream has ended.
  platform::rt::Task<std::optional<Item>> next();

 private:
  friend class ReposClient;
  RepoStream(const ReposClient& client, std::optional<std::int32_t> limit);

  const ReposClient* client_;
  RetryConfig retry_config_;
  std::optional<std::int32_t> limit_;
  std::optional<std::string> cursor_;
  std::set<std::string> cursors_sent_;
  std::deque<rest::Repo> page_;
  bool fetched_any_ = false;
  bool more_ = false;  // the last page said there is a next one, with a cursor
  bool ended_ = false;
  std::optional<RestError> pending_error_;  // handed out once the current page is exhausted
};

class ReposClient {
 public:
  ReposClient(rest::ApiConfiguration config, RetryConfig retry_config, std::string org);

  RepoStream list(std::optional<std::int32_t> limit = std::nullopt) const;

  const rest::ApiConfiguration& config() const { return config_; }
  const RetryConfig& retry_config() const { return retry_config_; }
  const std::string& org() const { return org_; }

 private:
  rest::ApiConfiguration config_;
  RetryConfig retry_config_;
  std::string org_;
};

}  // namespace kivo::client
