/*
 * Lists an organisation's repositories lazily. list logs a debug event and returns a RepoStream
 * that borrows the client. Each next() hands out one buffered repository, or fetches the next page
 * through list_repos under the retry rule. Cursors already sent are remembered, so a page naming
 * one of them ends the stream with an error after its items.
 */
#include "client/repos.hpp"

#include "client/rest/repo_api.hpp"
#include "client/rest_retry.hpp"
#include "platform/tracing.hpp"

namespace kivo::client {

namespace tracing = platform::tracing;

ReposClient::ReposClient(rest::ApiConfiguration config, RetryConfig retry_config, std::string org)
    : config_(std::move(config)), retry_config_(retry_config), org_(std::move(org)) {}

RepoStream ReposClient::list(std::optional<std::int32_t> limit) const {
  // A field without a value is left unrecorded.
  if (limit) {
    KIVO_EVENT(tracing::Level::Debug, "kivo_sdk::client::repos", "listing repos", {"org", org_}, {"limit", *limit});
  } else {
    KIVO_EVENT(tracing::Level::Debug, "kivo_sdk::client::repos", "listing repos", {"org", org_});
  }
  // No request is made here; the first next() fetches the first page without a cursor.
  return RepoStream(*this, limit);
}

RepoStream::RepoStream(const ReposClient& client, std::optional<std::int32_t> limit)
    : client_(&client), retry_config_(client.retry_config()), limit_(limit) {}

platform::rt::Task<std::optional<RepoStream::Item>> RepoStream::next() {
  // Each pass hands out a buffered repository, ends the stream, or fetches one page and loops, so
  // an empty page that has more keeps fetching.
  while (!ended_) {
    if (!page_.empty()) {
      rest::Repo repo = std::move(page_.front());
      page_.pop_front();
      co_return Item(std::move(repo));
    }
    // fetched_any_ stops the first call from ending before any request; a pending repeated-cursor
    // error is handed out once, after the page's items.
    if (fetched_any_ && !more_) {
      ended_ = true;
      if (pending_error_) co_return Item(platform::Unexpected(std::move(*pending_error_)));
      break;
    }
    if (cursor_) {
      KIVO_EVENT(tracing::Level::Trace, "kivo_sdk::client::pagination", "fetching page", {"cursor", *cursor_});
    } else {
      KIVO_EVENT(tracing::Level::Trace, "kivo_sdk::client::pagination", "fetching page");
    }
    const auto& config = client_->config();
    const auto& org = client_->org();
    const std::optional<std::string> no_tags;
    auto attempt = [&] { return rest::list_repos(config, org, cursor_, limit_, no_tags); };
    auto fetch = retry_rest(retry_config_, attempt);
    auto page = co_await std::move(fetch);
    fetched_any_ = true;
    if (!page) {
      ended_ = true;
      co_return Item(platform::Unexpected(rest::to_rest_error(std::move(page).error())));
    }
    if (page->next_cursor) {
      KIVO_EVENT(tracing::Level::Trace, "kivo_sdk::client::pagination", "page received",
                 {"has_more", page->has_more}, {"next_cursor", *page->next_cursor});
    } else {
      KIVO_EVENT(tracing::Level::Trace, "kivo_sdk::client::pagination", "page received", {"has_more", page->has_more});
    }
    page_.assign(std::make_move_iterator(page->repos.begin()), std::make_move_iterator(page->repos.end()));
    // A page that says has_more but carries no cursor is treated as the last.
    more_ = page->has_more && page->next_cursor.has_value();
    if (more_) {
      if (cursor_) cursors_sent_.insert(*cursor_);
      // Example: the first request sends no cursor and gets a; the second sends a, records it and
      // gets a again, so the error follows the second page's items.
      if (cursors_sent_.count(*page->next_cursor) != 0) {
        // The next request would repeat an earlier one: hand out this page, then the error.
        pending_error_ = RestError{JsonError{
            "the service repeated the listing cursor " + client::quoted(*page->next_cursor) + " of an earlier page"}};
        more_ = false;
      } else {
        cursor_ = std::move(page->next_cursor);
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace kivo::client
