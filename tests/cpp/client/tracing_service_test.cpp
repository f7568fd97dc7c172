// What the client records through the tracing facade: spans, error events, retry events.
#include <gtest/gtest.h>

#include <map>

#include "devserver_fixture.hpp"
#include "kivo/vcs/vcs.pb.h"
#include "platform/tracing.hpp"

namespace kivo::client::testing {
namespace {

namespace tracing = platform::tracing;
using devserver::GrpcFault;

// Returns the text of the first field with that key, or "<absent>", so a missing field fails the
// comparison with a readable value.
std::string field(const tracing::EventRecord& e, const std::string& key) {
  for (const auto& [k, v] : e.fields) {
    if (k == key) return tracing::to_string(v);
  }
  return "<absent>";
}

// sink is declared before installed, so it exists when ScopedSink installs it; capture lasts for
// the whole test.
class ClientTracing : public DevserverTest {
 protected:
  std::shared_ptr<tracing::CapturingSink> sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed{sink};
};

TEST_F(ClientTracing, RetryIsAnnouncedWithTheCodeNameAndTheDelay) {
  // A single Unavailable fault on GetCommit means one retry; the default RetryConfig gives the
  // real backoff delay.
  control().add_fault(GrpcFault{.method = "GetCommit", .status = 14});
  auto c = client("repo-web", SecretText(devserver::kTestApiKey), RetryConfig{});
  ASSERT_TRUE(run(c->get_commit(main_commit())).has_value());
  auto retries = sink->events_matching("retrying gRPC call after transient error");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].level, tracing::Level::Warn);
  EXPECT_EQ(retries[0].target, "kivo_sdk::client::retry");
  EXPECT_EQ(field(retries[0], "grpc_code"), "Unavailable");
  auto delay = field(retries[0], "retry_after");
  // The delay is printed in debug_duration form, for example "102.345678ms". stod reads the
  // leading number, and the first delay from a 100 ms interval with ±25 % lies between 75 and 125
  // ms.
  ASSERT_GE(delay.size(), 3u);
  EXPECT_EQ(delay.substr(delay.size() - 2), "ms") << delay;
  double ms = std::stod(delay);
  EXPECT_GE(ms, 75.0);
  EXPECT_LE(ms, 125.0);
  // The retry warning must be the only event, so a call that succeeds after a retry records no
  // error.
  EXPECT_EQ(sink->events().size(), 1u) << "no error event after a success";
}

TEST_F(ClientTracing, FinalFailureIsOneErrorEventInTheMethodSpan) {
  // Status 5 is not transient, so there is no retry event, only the final error.
  control().add_fault(GrpcFault{.method = "GetCommit", .status = 5});
  ASSERT_FALSE(run(client()->get_commit(main_commit())).has_value());
  EXPECT_TRUE(sink->events_matching("retrying").empty());
  auto spans = sink->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "get_commit");
  EXPECT_EQ(spans[0].target, "kivo_sdk::client::vcs");
  EXPECT_EQ(spans[0].level, tracing::Level::Debug);
  auto errors = sink->events();
  ASSERT_EQ(errors.size(), 1u);
  // The error event carries the span id of get_commit, which places it inside the method span.
  EXPECT_EQ(errors[0].span_id, spans[0].id);
  EXPECT_EQ(field(errors[0], "error").rfind("Grpc(Status { code: NotFound", 0), 0u)
      << field(errors[0], "error");
}

TEST_F(ClientTracing, CompositeFailureIsRecordedInTheInnerAndOuterSpans) {
  control().add_fault(GrpcFault{.method = "ResolveRef", .status = 5});
  // resolve_rev makes a ResolveRef call, and the failure must be recorded once in each of the two
  // spans.
  ASSERT_FALSE(run(client()->resolve_rev(Revision::bookmark("main"))).has_value());
  std::vector<std::string> spans_with_errors;
  auto spans = sink->spans();
  for (const auto& e : sink->events()) {
    for (const auto& s : spans) {
      if (s.id == e.span_id) spans_with_errors.push_back(s.name);
    }
  }
  // Sorted so that the check does not depend on the order in which events were captured.
  std::sort(spans_with_errors.begin(), spans_with_errors.end());
  EXPECT_EQ(spans_with_errors, (std::vector<std::string>{"resolve_ref", "resolve_rev"}));
}

TEST_F(ClientTracing, CompositeMethodsNestTheSpansOfTheCallsTheyMake) {
  ASSERT_TRUE(run(client()->create_from_rev(Revision::bookmark("main"))).has_value());
  std::map<std::uint64_t, tracing::SpanRecord> by_id;
  for (const auto& s : sink->spans()) by_id[s.id] = s;
  // Gives "<root>" when the span's parent is not among the captured spans, and "<missing>" when no
  // span has that name.
  auto parent_name = [&](const std::string& name) -> std::string {
    for (const auto& [id, s] : by_id) {
      if (s.name == name) return by_id.count(s.parent_id) ? by_id[s.parent_id].name : "<root>";
    }
    return "<missing>";
  };
  EXPECT_EQ(parent_name("create_from_rev"), "<root>");
  EXPECT_EQ(parent_name("create_from_ref"), "create_from_rev");
  EXPECT_EQ(parent_name("resolve_ref"), "create_from_ref");
  EXPECT_EQ(parent_name("create_from_commit"), "create_from_ref");
  for (const auto& [id, s] : by_id) {
    if (s.name == "create_from_ref") {
      ASSERT_FALSE(s.fields.empty());
      // The first field of the create_from_ref span must be the full reference name the bookmark
      // became.
      EXPECT_EQ(tracing::to_string(s.fields[0].second), "refs/heads/main");
    }
  }
}

TEST_F(ClientTracing, TheApiKeyIsNeverRecorded) {
  // method "*" with times −1 makes every call of every method fail with status 16.
  control().add_fault(GrpcFault{.method = "*", .times = -1, .status = 16, .message = "no"});
  auto c = client();
  auto change = ChangeId{};
  // every call fails (the fault): only the events they leave are looked at
  EXPECT_FALSE(run(c->create_file(change, "p", "content", std::nullopt)));
  EXPECT_FALSE(run(c->snapshot(change, "m")));
  EXPECT_FALSE(run(c->get_blob(BlobId{}, 0, 0)));
  ASSERT_FALSE(sink->events().empty());
  // Checks the printed form of every field value, so the key cannot appear anywhere within a value
  // either.
  auto contains_key = [](const std::vector<std::pair<std::string, tracing::FieldValue>>& fields) {
    for (const auto& [k, v] : fields) {
      if (tracing::to_string(v).find(devserver::kTestApiKey) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& e : sink->events()) EXPECT_FALSE(contains_key(e.fields)) << e.message;
  for (const auto& s : sink->spans()) EXPECT_FALSE(contains_key(s.fields)) << s.name;
}

TEST(TreeEntryTracing, UnknownKindWarnsWithItsName) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  // Kinds 3, 0 and 9 are all read as File; each warns once, with the kind's printed name.
  for (int kind : {3, 0, 9}) {
    vcs::TreeEntry e;
    e.set_name("odd");
    e.set_kind(static_cast<vcs::TreeEntryKind>(kind));
    (void)RepoTreeEntry::from_proto(std::move(e));
  }
  auto warnings = sink->events_matching("unknown tree entry kind, treating as File");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(field(warnings[0], "kind"), "Commit");
  EXPECT_EQ(field(warnings[1], "kind"), "Unspecified");
  EXPECT_EQ(field(warnings[2], "kind"), "Unspecified");
  EXPECT_EQ(field(warnings[0], "name"), "odd");
  EXPECT_EQ(warnings[0].target, "kivo_core::kivo_data::types");
}

TEST(DurationDebugForm, MatchesTheUnitsOfTheRetryEvent) {
  using namespace std::chrono_literals;
  EXPECT_EQ(debug_duration(102345678ns), "102.345678ms");
  EXPECT_EQ(debug_duration(100ms), "100ms");
  EXPECT_EQ(debug_duration(1500ms), "1.5s");
  EXPECT_EQ(debug_duration(10s), "10s");
  EXPECT_EQ(debug_duration(750us), "750\xC2\xB5s");
  EXPECT_EQ(debug_duration(12ns), "12ns");
}

}  // namespace
}  // namespace kivo::client::testing
