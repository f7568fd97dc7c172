// Helpers of the write-side suites: an engine on the local service with the suite's fixture
// repository opened, inodes placed as lookup would place them, tasks started without waiting,
// and readers of the engine's errors.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/kivo_ll/kivo_ll.hpp"
#include "ll/engine_service_fixture.hpp"
#include "task_future.hpp"

namespace kivo::core::ll::testing {

inline constexpr const char* kWriteFixture = "tests/cpp/llwrite/fixtures/llwrite.json";

using core::testing::start;

// The message of an internal fault, or a description of what the error is instead.
inline std::string fault_message(const LlError& e) {
  const auto* fault = e.get_if<LlError::Fault>();
  if (fault == nullptr) return "not a fault: " + debug_string(e);
  const auto* internal = std::get_if<FaultDetail::Internal>(&fault->detail.value);
  return internal ? internal->message : "not internal: " + debug_string(e);
}

inline client::BlobId blob_id(const devserver::Oid& oid) { return client::BlobId(oid.bytes); }
inline client::TreeId tree_id(const devserver::Oid& oid) { return client::TreeId(oid.bytes); }

}  // namespace kivo::core::ll::testing
