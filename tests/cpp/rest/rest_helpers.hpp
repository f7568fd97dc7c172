// What the REST suites share: a retry policy that retries at once, and a repository listing read
// to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "client/repo.hpp"
#include "client/repos.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::test {

inline client::RetryConfig fast_retry() {
  client::RetryConfig r;
  r.initial_interval = std::chrono::milliseconds(1);
  r.max_interval = std::chrono::milliseconds(10);
  r.max_elapsed_time = std::chrono::seconds(10);
  return r;
}

// Every item of the stream; once ended, the stream stays ended.
inline platform::rt::Task<std::vector<client::RepoStream::Item>> read_to_end(client::RepoStream stream) {
  std::vector<client::RepoStream::Item> items;
  while (auto item = co_await stream.next()) items.push_back(std::move(*item));
  EXPECT_FALSE(co_await stream.next());
  co_return items;
}

}  // namespace kivo::test
