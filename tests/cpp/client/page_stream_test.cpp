// The page stream's own rules, driven by a scripted sequence of pages.
#include <gtest/gtest.h>

#include <deque>

#include "client/pagination.hpp"

namespace kivo::client {
namespace {

namespace rt = platform::rt;

// Serves the scripted results in order and records the token of every fetch. The stream's lambda
// captures this, so the Script must outlive the stream it makes.
struct Script {
  std::deque<platform::Expected<Page<int>, VcsError>> pages;
  std::vector<std::string> tokens_asked;

  PageStream<int> stream() {
    return PageStream<int>([this](std::string token) -> rt::Task<platform::Expected<Page<int>, VcsError>> {
      tokens_asked.push_back(token);
      // Each fetch takes the front result, so a test scripts exactly as many results as the stream
      // will fetch.
      auto page = std::move(pages.front());
      pages.pop_front();
      co_return page;
    });
  }
};

Page<int> page(std::vector<int> items, std::string token) {
  return Page<int>{std::move(items), std::move(token)};
}

// Pulls until next() yields an empty optional (the end), collecting items and the messages of
// error items separately.
std::vector<std::string> drain(PageStream<int>& s, std::vector<int>& items) {
  std::vector<std::string> errors;
  for (;;) {
    auto next = rt::block_on(s.next());
    if (!next) return errors;
    if (*next) {
      items.push_back(**next);
    } else {
      errors.push_back(next->error().message());
    }
  }
}

TEST(PageStream, EndsOnlyAtAnEmptyTokenAndSkipsEmptyPages) {
  Script script;
  script.pages.push_back(page({1, 2}, "a"));
  script.pages.push_back(page({}, "b"));
  script.pages.push_back(page({3}, ""));
  auto s = script.stream();
  std::vector<int> items;
  EXPECT_TRUE(drain(s, items).empty());
  EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
  // The first fetch uses the empty token and each later fetch the token of the page before; the
  // empty page with token "b" is still followed.
  EXPECT_EQ(script.tokens_asked, (std::vector<std::string>{"", "a", "b"}));
}

TEST(PageStream, AskingNothingFetchesNothing) {
  Script script;
  auto s = script.stream();
  // Constructing the stream fetches nothing; pages are fetched only once next() is awaited.
  EXPECT_TRUE(script.tokens_asked.empty());
}

TEST(PageStream, RepeatedTokenEndsTheListingWithAnInternalError) {
  // Covers a token repeated at once and a token repeated after a different one.
  for (auto tokens : {std::vector<std::string>{"\x01z", "\x01z"}, std::vector<std::string>{"a", "b", "a"}}) {
    Script script;
    for (const auto& t : tokens) script.pages.push_back(page({7}, t));
    auto s = script.stream();
    std::vector<int> items;
    auto errors = drain(s, items);
    EXPECT_EQ(items.size(), tokens.size()) << "items of every page are handed out";
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("service repeated page token ", 0), 0u) << errors[0];
    EXPECT_EQ(script.tokens_asked.size(), tokens.size());
  }
}

TEST(PageStream, ErrorItemEndsTheStream) {
  Script script;
  script.pages.push_back(page({1}, "a"));
  script.pages.push_back(platform::Unexpected(VcsError{GrpcStatus::make(StatusCode::kNotFound, "gone")}));
  auto s = script.stream();
  std::vector<int> items;
  auto errors = drain(s, items);
  EXPECT_EQ(items, (std::vector<int>{1}));
  EXPECT_EQ(errors, (std::vector<std::string>{"gone"}));
  // After the error item the stream stays ended.
  EXPECT_FALSE(rt::block_on(s.next()).has_value());
}

}  // namespace
}  // namespace kivo::client
