// PageStream: a lazy asynchronous stream of the items of a paginated listing.
//
// The service answers ListTree, ListChanges and ListRefs one page at a time with the token of
// the next page. A PageStream fetches a page only when its consumer asks for an item and the
// previous page is used up (no read-ahead), hands the page's items out one per request (moved,
// not copied), and ends at an empty next-page token, never at an empty page. A page that fails
// after its retries is handed out as one error item, and the stream then ends. A service that
// hands back a token it already gave in this listing would make the listing loop forever; the
// stream ends instead with an internal (13) error naming the token.
//
// The stream owns everything it needs (made by VcsClient, it borrows nothing from it) and
// belongs to one consumer task at a time; dropping it cancels nothing by itself, but an await
// in progress is cancelled with its coroutine. Not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/errors.hpp"
#include "platform/expected.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::client {

template <class Item>
struct Page {
  std::vector<Item> items;
  std::string next_page_token;
};

template <class Item>
class PageStream {
 public:
  // Fetches one page (with its own retries) for the given page token.
  using FetchPage =
      std::function<platform::rt::Task<platform::Expected<Page<Item>, VcsError>>(std::string token)>;

  explicit PageStream(FetchPage fetch) : fetch_(std::move(fetch)) {}
  PageStream(PageStream&&) noexcept = default;
  PageStream& operator=(PageStream&&) noexcept = default;

  // The next item, an error item, or nothing at the end (and on every request after it).
  platform::rt::Task<std::optional<platform::Expected<Item, VcsError>>> next() {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (index_ < items_.size()) co_return platform::Expected<Item, VcsError>(std::move(items_[index_++]));
      items_.clear();
      index_ = 0;
      if (started_ && next_token_.empty()) {
        ended_ = true;
        co_return std::nullopt;
      }
      if (started_ && !seen_tokens_.insert(next_token_).second) {
        ended_ = true;
        co_return platform::Expected<Item, VcsError>(platform::Unexpected(repeated_token_error(next_token_)));
      }
      started_ = true;
      auto page = co_await fetch_(next_token_);
      if (!page) {
        ended_ = true;
        co_return platform::Expected<Item, VcsError>(platform::Unexpected(std::move(page.error())));
      }
      items_ = std::move(page->items);
      next_token_ = std::move(page->next_page_token);
    }
  }

  // Reads the stream to its end: every item, or the first error.
  platform::rt::Task<platform::Expected<std::vector<Item>, VcsError>> collect() {
    std::vector<Item> all;
    while (auto item = co_await next()) {
      if (!*item) co_return platform::Unexpected(std::move(item->error()));
      all.push_back(std::move(**item));
    }
    co_return all;
  }

 private:
  static VcsError repeated_token_error(const std::string& token);

  FetchPage fetch_;
  std::vector<Item> items_;
  std::size_t index_ = 0;
  std::string next_token_;
  std::set<std::string> seen_tokens_;
  bool started_ = false;
  bool ended_ = false;
};

// "service repeated page token <hex>": the listing would never end.
VcsError repeated_page_token_error(const std::string& token);

template <class Item>
VcsError PageStream<Item>::repeated_token_error(const std::string& token) {
  return repeated_page_token_error(token);
}

}  // namespace kivo::client
