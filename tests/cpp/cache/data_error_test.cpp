// Display texts of the data layer's error, which users see unchanged.
#include "core/kivo_data/error.hpp"

#include <gtest/gtest.h>

namespace kivo::core {
namespace {

// Bytes 0 to 19 in order, so the id renders as the hex "000102…10111213" that the expected texts
// spell out; for example, byte 16 shows as "10" and byte 19 as "13".
client::BlobId blob_0_to_19() {
  std::array<std::uint8_t, 20> b{};
  for (int i = 0; i < 20; ++i) b[i] = static_cast<std::uint8_t>(i);
  return client::BlobId(b);
}

// The client error's own text is compared through client::to_string rather than spelled out, so
// only the data layer's prefix is fixed by these cases.
client::SdkError unavailable() {
  return client::SdkError{client::VcsError{client::GrpcStatus::make(client::StatusCode::kUnavailable, "down")}};
}

TEST(DataErrorText, EachVariantShowsItsFixedText) {
  const std::string client_text = client::to_string(unavailable());
  struct Case {
    DataError error;
    std::string text;
  };
  // The empty org and the names with a space and a quote show that names are inserted verbatim,
  // with no quoting or escaping. A plain string resource, as in the last case, has no " in
  // org/repo" part.
  const Case cases[] = {
      {DataError::org_not_found("acme"), "org 'acme' not found"},
      {DataError::org_not_found(""), "org '' not found"},
      {DataError::repo_not_found("acme", "docs"), "repo 'acme/docs' not found"},
      {DataError::read_only(), "mount is read-only"},
      {DataError{DataError::MountModeMismatch{"acme"}}, "org 'acme' is in 'mount all' mode; explicit mode required"},
      {DataError{DataError::CommitHasConflicts{client::id_cast<client::CommitId>(blob_0_to_19())}},
       "commit '000102030405060708090a0b0c0d0e0f10111213' has conflicts"},
      {DataError::sdk(sdk_op::kGetBlob, sdk_resource::object_in(blob_0_to_19(), "acme", "docs"), unavailable()),
       "get_blob on 000102030405060708090a0b0c0d0e0f10111213 in acme/docs: " + client_text},
      {DataError::sdk(sdk_op::kResolveRev,
                      sdk_resource::revision_in(client::Revision::bookmark("main"), "my org", "my\"repo"),
                      unavailable()),
       "resolve_rev on Bookmark(\"main\") in my org/my\"repo: " + client_text},
      {DataError::sdk(sdk_op::kListChanges,
                      sdk_resource::changes_from(client::id_cast<client::CommitId>(blob_0_to_19()), "a", "b"),
                      unavailable()),
       "list_changes on from=000102030405060708090a0b0c0d0e0f10111213 in a/b: " + client_text},
      {DataError::sdk(sdk_op::kListRepos, "acme", unavailable()), "list_repos on acme: " + client_text},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported, not only the first.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(DataErrorText, FaultShowsTheDetailWithNoPrefixOfItsOwn) {
  const auto internal = FaultDetail::internal("repo state not initialized");
  // The expected text is built from the location the Internal variant recorded, so no file name or
  // line number is hard-coded here.
  const auto& loc = std::get<FaultDetail::Internal>(internal.value).location;
  const std::string expected = "internal kivo bug: repo state not initialized (at " + std::string(loc.file_name()) +
                               ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column()) + ")";
  EXPECT_EQ(to_string(internal), expected);
  // Wrapping the detail in a DataError adds nothing: the text is identical.
  EXPECT_EQ(to_string(DataError::fault(internal)), expected);
  EXPECT_EQ(to_string(DataError::system("create directory /x: Permission denied")),
            "system error: create directory /x: Permission denied");
}

TEST(DataErrorDebug, ShowsVariantAndPayload) {
  EXPECT_EQ(debug_string(DataError::read_only()), "ReadOnly");
  EXPECT_EQ(debug_string(DataError::repo_not_found("acme", "docs")), "RepoNotFound(\"acme\", \"docs\")");
  // The debug form nests the op name and resource in a context record, then the client's own debug
  // string as the source.
  const auto sdk = DataError::sdk(sdk_op::kListRepos, "acme", unavailable());
  EXPECT_EQ(debug_string(sdk), "Sdk(ErrorWithContext { context: SdkContext { op: \"list_repos\", resource: \"acme\" }, "
                               "source: " + client::debug_string(unavailable()) + " })");
}

}  // namespace
}  // namespace kivo::core
