// Every call of VcsClient against the local service: reads, revisions, new changes and bookmarks,
// operations with the op-id cell, snapshots, the streamed blob download and the page streams.
#include <gtest/gtest.h>

#include "client/wire_ids.hpp"
#include "devserver_fixture.hpp"
#include "patience.hpp"

namespace kivo::client::testing {
namespace {

using devserver::GrpcFault;

// Parses every logged request of the method. A body that fails to parse is flagged as a test
// failure but still added.
template <class Request>
std::vector<Request> requests(devserver::Controller& control, const std::string& method) {
  std::vector<Request> out;
  for (const auto& e : control.log(method)) {
    Request r;
    EXPECT_TRUE(r.ParseFromString(e.request_bytes));
    out.push_back(std::move(r));
  }
  return out;
}

// at() throws when fewer than i + 1 requests of that method were logged.
std::string raw_requests_of(devserver::Controller& control, const std::string& method, std::size_t i) {
  return control.log(method).at(i).request_bytes;
}

class VcsReads : public DevserverTest {};

TEST_F(VcsReads, GetChangeReturnsTheChangeAndItsConflicts) {
  // These expectations rely on the dev server's feature change having a single conflict, on
  // conflict.txt, with two adds.
  auto feature = change_id_of(server().bookmark_change("repo-web", "feature"));
  auto r = run(client()->get_change(feature));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(from_wire<ChangeId>(r->change.id()), feature);
  ASSERT_EQ(r->conflicts.size(), 1u);
  EXPECT_EQ(r->conflicts[0].path(), "conflict.txt");
  EXPECT_EQ(r->conflicts[0].adds_size(), 2);
}

TEST_F(VcsReads, ResolveRevOfABookmarkAsksForItsFullReferenceName) {
  auto r = run(client()->resolve_rev(Revision::bookmark("main")));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->commit_id, main_commit());
  EXPECT_EQ(r->change_id, change_id_of(server().bookmark_change("repo-web", "main")));
  // A bookmark named "main" is sent as "refs/heads/main"; exactly one ResolveRef call is made.
  auto sent = requests<vcs::ResolveRefRequest>(control(), "ResolveRef");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ref_name(), "refs/heads/main");
}

TEST_F(VcsReads, ResolveRefSendsTheNameUnchanged) {
  // resolve_ref adds no prefix, so a bare "main" reaches the service as is and is not found.
  auto r = run(client()->resolve_ref("main"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kNotFound);
  EXPECT_EQ(requests<vcs::ResolveRefRequest>(control(), "ResolveRef").at(0).ref_name(), "main");
}

TEST_F(VcsReads, CurrentCommitComesEmbeddedOrAsAnIdAlone) {
  auto base = change_id_of(server().bookmark_change("repo-web", "main"));
  // Each round clears one of the two forms. The other form alone must still yield the main commit;
  // reset() clears the previous round's fault and log.
  for (const char* cleared : {"clear:change.current_commit_oid", "clear:change.current_commit"}) {
    control().reset();
    control().add_fault(GrpcFault{.method = "GetChange", .malformed = {cleared}});
    auto r = run(client()->resolve_rev(Revision::change(base)));
    ASSERT_TRUE(r.has_value()) << cleared << ": " << to_string(r.error());
    EXPECT_EQ(r->commit_id, main_commit()) << cleared;
    EXPECT_EQ(r->change_id, base);
  }
}

TEST_F(VcsReads, ReplyChecksFailOnceWithTheirTexts) {
  auto base = change_id_of(server().bookmark_change("repo-web", "main"));
  struct Case {
    std::string method;
    std::vector<std::string> malformed;
    std::function<rt::Task<std::optional<VcsError>>(VcsClient&)> call;
    std::string message;
  };
  // Turns a call's result into just its error, or nullopt on success, so all rows share one shape.
  auto error_of = [](auto task) -> rt::Task<std::optional<VcsError>> {
    auto r = co_await std::move(task);
    if (r) co_return std::nullopt;
    co_return r.error();
  };
  const std::vector<Case> table = {
      {"GetChange",
       {"clear:change.current_commit_oid", "clear:change.current_commit"},
       [&](VcsClient& c) { return error_of(c.resolve_rev(Revision::change(base))); },
       "change has no current commit (unexpected server state)"},
      {"GetChange",
       {"empty"},
       [&](VcsClient& c) { return error_of(c.get_change(base)); },
       "server returned empty change"},
      {"ResolveRef",
       {"empty"},
       [&](VcsClient& c) { return error_of(c.resolve_ref("refs/heads/main")); },
       "server returned empty ref"},
      {"ResolveRef",
       {"clear:ref.change_id"},
       [&](VcsClient& c) { return error_of(c.resolve_rev(Revision::bookmark("main"))); },
       "bookmark 'main' has no active change (unexpected server state)"},
      {"ResolveRef",
       {"clear:ref.target_oid"},
       [&](VcsClient& c) { return error_of(c.resolve_rev(Revision::bookmark("main"))); },
       "bookmark 'main' has no target commit (unexpected server state)"},
      {"ResolveRef",
       {"clear:ref.target_oid", "clear:ref.change_id"},
       [&](VcsClient& c) { return error_of(c.resolve_rev(Revision::bookmark("main"))); },
       "bookmark 'main' has no active change (unexpected server state)"},
      {"CreateChange",
       {"empty"},
       [&](VcsClient& c) { return error_of(c.create_from_commit(main_commit())); },
       "server returned empty change"},
  };
  auto c = client();
  for (const auto& t : table) {
    control().reset();
    // times −1 keeps the fault on every attempt, so a count of 1 below shows the malformed reply
    // was not retried.
    control().add_fault(GrpcFault{.method = t.method, .times = -1, .malformed = t.malformed});
    auto e = run(t.call(*c));
    ASSERT_TRUE(e.has_value()) << t.message;
    EXPECT_EQ(e->code(), StatusCode::kInternal);
    EXPECT_EQ(e->message(), t.message);
    EXPECT_EQ(control().count(t.method), 1u) << t.message;
  }
}

class VcsChanges : public DevserverTest {};

TEST_F(VcsChanges, CreateFromABookmarkStartsAtItsTargetWithOneParent) {
  auto r = run(client()->create_from_rev(Revision::bookmark("main")));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_TRUE(r->has_id());
  auto sent = requests<vcs::CreateChangeRequest>(control(), "CreateChange");
  ASSERT_EQ(sent.size(), 1u);
  // A bookmark resolves to its target commit, which becomes the new change's only parent; number_5
  // and entries stay zero and empty.
  ASSERT_EQ(sent[0].parent_oids_size(), 1);
  EXPECT_EQ(from_wire<CommitId>(sent[0].parent_oids(0)), main_commit());
  EXPECT_EQ(sent[0].number_5(), 0);
  EXPECT_EQ(sent[0].entries_size(), 0);
}

TEST_F(VcsChanges, CreateFromAChangeUsesItsCurrentCommit) {
  auto feature = change_id_of(server().bookmark_change("repo-web", "feature"));
  auto r = run(client()->create_from_rev(Revision::change(feature)));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  auto sent = requests<vcs::CreateChangeRequest>(control(), "CreateChange");
  EXPECT_EQ(from_wire<CommitId>(sent.at(0).parent_oids(0)),
            commit_id_of(server().bookmark_commit("repo-web", "feature")));
}

TEST_F(VcsChanges, ReferenceWithoutTargetIsNotFoundAndCreatesNothing) {
  control().add_fault(GrpcFault{.method = "ResolveRef", .malformed = {"clear:ref.target_oid"}});
  // When the resolved reference has no target, the call fails with NotFound before any
  // CreateChange is sent.
  auto r = run(client()->create_from_ref("refs/heads/main"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()),
            "code: 'Some requested entity was not found', message: \"ref has no target OID\"");
  EXPECT_EQ(control().count("CreateChange"), 0u);
}

TEST_F(VcsChanges, ReferenceWithoutChangeIdStillStartsAChange) {
  control().add_fault(GrpcFault{.method = "ResolveRef", .malformed = {"clear:ref.change_id"}});
  // A missing change id does not stop a new change; resolve_rev, by contrast, fails on it (see the
  // table above).
  auto r = run(client()->create_from_rev(Revision::bookmark("main")));
  EXPECT_TRUE(r.has_value());
}

TEST_F(VcsChanges, CreatedBookmarkIsListed) {
  auto c = client();
  auto made = run(c->create_bookmark("release", main_commit()));
  ASSERT_TRUE(made.has_value()) << to_string(made.error());
  // The listing is collected across all its pages, so the new bookmark is found on whichever page
  // it lands.
  auto refs = run(c->list_refs("refs/heads/", std::nullopt).collect());
  ASSERT_TRUE(refs.has_value());
  std::vector<std::string> names;
  for (const auto& r : *refs) names.push_back(r.ref_name());
  EXPECT_NE(std::find(names.begin(), names.end(), "refs/heads/release"), names.end());
  EXPECT_TRUE(requests<vcs::CreateBookmarkRequest>(control(), "CreateBookmark").at(0).has_commit_oid());
}

class VcsOperations : public DevserverTest {
 protected:
  // Starts a new change on main's target for each test that applies operations.
  ChangeId fresh_change(VcsClient& c) {
    auto made = run(c.create_from_rev(Revision::bookmark("main")));
    EXPECT_TRUE(made.has_value());
    return from_wire<ChangeId>(made->id());
  }
};

TEST_F(VcsOperations, OpIdCellThreadsFromReplyToTheNextCalls) {
  auto c = client();
  auto change = fresh_change(*c);
  // No mode is given, so kDefaultFileMode is sent; the reply's last_op_id becomes the client's
  // cell.
  auto first = run(c->create_file(change, "new.txt", "one", std::nullopt));
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  EXPECT_EQ(c->last_op_id(), first->last_op_id());
  auto second = run(c->modify_file(change, "new.txt", "two"));
  ASSERT_TRUE(second.has_value());
  auto snap1 = run(c->snapshot(change, "write new.txt"));
  auto snap2 = run(c->snapshot(change, ""));
  ASSERT_TRUE(snap1.has_value() && snap2.has_value());

  auto applied = requests<vcs::ApplyOpsRequest>(control(), "ApplyOps");
  ASSERT_EQ(applied.size(), 2u);
  // The first ApplyOps sends the empty cell as an explicit 0. The raw request bytes are also
  // searched for a fixed two-byte sequence, which checks the encoding rather than the parsed
  // value.
  EXPECT_TRUE(applied[0].has_last_op_id());
  EXPECT_EQ(applied[0].last_op_id(), 0u);
  EXPECT_NE(raw_requests_of(control(), "ApplyOps", 0).find(std::string("\x18\x00", 2)), std::string::npos);
  EXPECT_EQ(applied[1].last_op_id(), first->last_op_id());
  EXPECT_EQ(applied[0].ops(0).create_file().mode(), kDefaultFileMode);
  EXPECT_EQ(applied[0].ops(0).create_file().content_bytes(), "one");
  auto snaps = requests<vcs::SnapshotChangeRequest>(control(), "SnapshotChange");
  ASSERT_EQ(snaps.size(), 2u);
  // Both snapshots send the cell as modify_file left it, and the empty message of the second is
  // still a set field.
  EXPECT_EQ(snaps[0].last_op_id(), second->last_op_id());
  EXPECT_EQ(snaps[1].last_op_id(), second->last_op_id());
  EXPECT_TRUE(snaps[1].has_last_op_id());
  EXPECT_EQ(snaps[0].message(), "write new.txt");
  EXPECT_EQ(c->last_op_id(), second->last_op_id()) << "a snapshot never changes the cell";
}

// Small requests go out as a gzip member the client makes itself, larger ones through gRPC's
// compressor: either way the service must decompress the very bytes that were sent.
TEST_F(VcsOperations, RequestsOfEverySizeArriveWhole) {
  auto c = client();
  auto change = fresh_change(*c);
  // Sizes run from zero bytes to 70000 bytes; each is sent in its own ApplyOps call.
  const std::size_t sizes[] = {0, 1, 4000, 4200, 70000};
  std::vector<std::string> contents;
  for (std::size_t size : sizes) {
    std::string content(size, '\0');
    // Byte i is (i·131 + 7) mod 251, for example 7, 138 and 18 for i = 0, 1, 2, so a dropped,
    // shifted or repeated byte shows up as a mismatch.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
    auto applied = run(c->create_file(change, "sized-" + std::to_string(size), content, std::nullopt));
    ASSERT_TRUE(applied.has_value()) << size << ": " << to_string(applied.error());
    contents.push_back(std::move(content));
  }
  auto applied = requests<vcs::ApplyOpsRequest>(control(), "ApplyOps");
  ASSERT_EQ(applied.size(), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(applied[i].ops(0).create_file().path(), "sized-" + std::to_string(sizes[i]));
    // EXPECT_TRUE on == keeps a failure from printing the whole contents.
    EXPECT_TRUE(applied[i].ops(0).create_file().content_bytes() == contents[i]) << sizes[i] << " bytes";
  }
}

TEST_F(VcsOperations, FailedApplyLeavesTheCellAlone) {
  auto c = client();
  auto change = fresh_change(*c);
  ASSERT_TRUE(run(c->create_file(change, "a.txt", "", std::uint32_t{0100755})).has_value());
  auto before = c->last_op_id();
  // A single status-9 fault makes the first delete fail without a retry; the cell must keep the
  // value from create_file.
  control().add_fault(GrpcFault{.method = "ApplyOps", .status = 9});
  auto failed = run(c->delete_path(change, "a.txt", false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(c->last_op_id(), before);
  ASSERT_TRUE(run(c->delete_path(change, "a.txt", false)).has_value());
  auto applied = requests<vcs::ApplyOpsRequest>(control(), "ApplyOps");
  ASSERT_EQ(applied.size(), 3u);
  // Both the failed delete and its repeat send the same cell value, because the failure never
  // advanced it.
  EXPECT_EQ(applied[1].last_op_id(), before);
  EXPECT_EQ(applied[2].last_op_id(), before);
  EXPECT_EQ(applied[0].ops(0).create_file().mode(), 0100755u);
  EXPECT_EQ(applied[0].ops(0).create_file().content_case(), vcs::CreateFileOp::kContentBytes)
      << "empty content is still sent";
  EXPECT_FALSE(applied[2].ops(0).delete_path().recursive());
}

TEST_F(VcsOperations, RetriedApplyWhoseReplyWasLostIsNotAppliedTwice) {
  auto c = client();
  auto change = fresh_change(*c);
  // after_apply has the service apply the operation and then answer with status 14, so the client
  // retries a request that already took effect.
  control().add_fault(GrpcFault{.method = "ApplyOps", .status = 14, .after_apply = true});
  auto r = run(c->create_file(change, "once.txt", "x", std::nullopt));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(control().count("ApplyOps"), 2u);
  EXPECT_EQ(raw_requests_of(control(), "ApplyOps", 0), raw_requests_of(control(), "ApplyOps", 1))
      << "every attempt sends the same request";
  // The service answered the retry from its record of the first application, so the op id advanced
  // by exactly one.
  EXPECT_EQ(r->last_op_id(), r->previous_last_op_id() + 1) << "the service replayed, not re-applied";
  EXPECT_EQ(c->last_op_id(), r->last_op_id());
}

TEST_F(VcsOperations, SnapshotRecordsTheOperationsAsACommit) {
  auto c = client();
  auto change = fresh_change(*c);
  // The four operations touch a nested file, a move, a symlink at the root and a mode change.
  // After the snapshot the tree is walked commit → root → dir to see their combined effect.
  ASSERT_TRUE(run(c->create_file(change, "dir/new.txt", "content!", std::nullopt)).has_value());
  ASSERT_TRUE(run(c->move_path(change, "dir/new.txt", "dir/moved.txt")).has_value());
  ASSERT_TRUE(run(c->set_symlink(change, "ln", "dir/moved.txt")).has_value());
  ASSERT_TRUE(run(c->set_mode(change, "dir/moved.txt", 0100755)).has_value());
  auto snap = run(c->snapshot(change, "ops"));
  ASSERT_TRUE(snap.has_value() && snap->has_commit_oid());
  auto commit = run(c->get_commit(from_wire<CommitId>(snap->commit_oid())));
  ASSERT_TRUE(commit.has_value());
  auto root = run(c->list_tree(from_wire<TreeId>(commit->tree_oid()), std::nullopt).collect());
  ASSERT_TRUE(root.has_value());
  auto dir = std::find_if(root->begin(), root->end(), [](auto& e) { return e.name() == "dir"; });
  ASSERT_NE(dir, root->end());
  auto inside = run(c->list_tree(from_wire<TreeId>(dir->target_oid()), std::nullopt).collect());
  ASSERT_TRUE(inside.has_value());
  // Only moved.txt remains in dir: the move removed new.txt and the symlink lives at the root.
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].name(), "moved.txt");
  EXPECT_EQ((*inside)[0].mode(), 0100755u);
  auto blob = run(c->get_blob(from_wire<BlobId>((*inside)[0].target_oid()), 0, 0));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob, "content!");
}

class VcsBlobs : public DevserverTest {
 protected:
  // Finds the named entry in the root tree of the repository's main commit. On a miss it records a
  // failure and returns a zero BlobId.
  BlobId blob_named(VcsClient& c, const std::string& repo, const std::string& name) {
    auto root = tree_id_of(server().root_tree(repo, server().bookmark_commit(repo, "main")));
    auto entries = run(c.list_tree(root, std::nullopt).collect());
    EXPECT_TRUE(entries.has_value());
    for (auto& e : *entries) {
      if (e.name() == name) return from_wire<BlobId>(e.target_oid());
    }
    ADD_FAILURE() << name;
    return {};
  }
};

TEST_F(VcsBlobs, WholeBlobArrivesAcrossChunksWithAnEmptyRange) {
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  // The range 0, 0 requests the whole blob, which arrives as several chunks joined together.
  auto r = run(c->get_blob(id, 0, 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "hello\n");
  auto raw = raw_requests_of(control(), "GetBlob", 0);
  // The raw request must end in a fixed two-byte sequence, which checks the encoding itself, not
  // just the parsed range.
  EXPECT_EQ(raw.substr(raw.size() - 2), std::string("\x1A\x00", 2));
}

TEST_F(VcsBlobs, TransientBreakRestartsFromTheFirstByte) {
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  // The stream breaks after its first chunk with a transient status. The retry starts again from
  // byte 0, so the result holds no repeated bytes.
  control().add_fault(GrpcFault{.method = "GetBlob", .status = 14, .break_after_chunks = 1});
  auto r = run(c->get_blob(id, 0, 0));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, "hello\n");
  EXPECT_EQ(control().count("GetBlob"), 2u);
}

// The buffer form is the same download: same bytes, a retry starts again from byte 0 (no
// bytes of the broken attempt left in front), the same errors.
TEST_F(VcsBlobs, BufferFormGivesTheSameBytesAndErrors) {
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  control().add_fault(GrpcFault{.method = "GetBlob", .status = 14, .break_after_chunks = 1});
  auto r = run(c->get_blob_buffer(id, 0, 0));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->view(), "hello\n");
  EXPECT_EQ(control().count("GetBlob"), 2u);

  // A non-transient break after the first chunk fails the buffer form too, with the same code as
  // get_blob.
  control().add_fault(GrpcFault{.method = "GetBlob", .status = 5, .break_after_chunks = 1});
  auto failed = run(c->get_blob_buffer(id, 0, 0));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), StatusCode::kNotFound);
}

TEST_F(VcsBlobs, FinalBreakFailsAtOnceWithNoPartialData) {
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  // The non-transient break is not retried, and the partial chunk is dropped instead of returned.
  control().add_fault(GrpcFault{.method = "GetBlob", .status = 5, .break_after_chunks = 1});
  auto r = run(c->get_blob(id, 0, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kNotFound);
  EXPECT_EQ(control().count("GetBlob"), 1u);
}

TEST_F(VcsBlobs, OkEndWithoutEofIsSuccess) {
  auto c = client("repo-space");
  auto id = blob_named(*c, "repo-space", "a.txt");
  // The eof flag is cleared, so the stream simply ends with OK; the content received up to then
  // counts as the whole blob.
  control().add_fault(GrpcFault{.method = "GetBlob", .malformed = {"clear:eof"}});
  auto r = run(c->get_blob(id, 0, 0));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, "a\n");
}

// What follows the chunk marked eof is never handed on: more chunks, an error status in the
// trailers, or both; the download has succeeded with what came up to the eof chunk.
TEST_F(VcsBlobs, WhatFollowsTheEofChunkIsNeverSeen) {
  struct Case {
    const char* label;
    int chunks_after_eof;
    int status;  // answered after every chunk was sent
  };
  const Case cases[] = {{"more chunks", 3, 0}, {"an error status", 0, 13}, {"more chunks, then an error", 2, 9}};
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  for (const Case& k : cases) {
    control().reset();
    // A non-zero status is paired with after_apply so that it comes only after all chunks,
    // including those past eof, have been sent.
    control().add_fault(GrpcFault{.method = "GetBlob",
                                  .status = k.status,
                                  .after_apply = k.status != 0,
                                  .chunks_after_eof = k.chunks_after_eof});
    auto r = run(c->get_blob(id, 0, 0));
    ASSERT_TRUE(r.has_value()) << k.label << ": " << to_string(r.error());
    EXPECT_EQ(*r, "hello\n") << k.label;
    // The trailing status is never seen, so nothing is retried.
    EXPECT_EQ(control().count("GetBlob"), 1u) << k.label;
  }
}

// A service that never ends the stream after the chunk marked eof: the caller has its content at
// once, and the stream nobody reads any more is cancelled after the pump's grace, not left open.
TEST_F(VcsBlobs, AStreamThatNeverEndsAfterTheEofChunkIsCancelled) {
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  control().add_fault(GrpcFault{.method = "GetBlob", .stall_after_eof = true});
  auto r = run(c->get_blob(id, 0, 0));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, "hello\n");
  // wait_for_state polls until the logged status is no longer −1, meaning the call is still open.
  // The result is returned before that, so the content does not wait for the stream to close.
  ASSERT_TRUE(wait_for_state([&] { return control().log("GetBlob").at(0).status != -1; }));
  EXPECT_EQ(control().log("GetBlob").at(0).status, 1) << "the service saw the call cancelled";
  EXPECT_EQ(control().count("GetBlob"), 1u);
}

TEST_F(VcsBlobs, OversizedChunkIsOutOfRangeAndNotRetried) {
  auto c = client();
  auto id = blob_named(*c, "repo-web", "README.md");
  // A chunk of 5 << 20 bytes (5 MiB) is refused with OutOfRange, which is final: one attempt only.
  control().add_fault(GrpcFault{.method = "GetBlob", .oversized_bytes = 5 << 20});
  auto r = run(c->get_blob(id, 0, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), StatusCode::kOutOfRange);
  EXPECT_EQ(control().count("GetBlob"), 1u);
}

class VcsPages : public DevserverTest {
 protected:
  TreeId main_root() {
    return tree_id_of(server().root_tree("repo-web", server().bookmark_commit("repo-web", "main")));
  }
};

TEST_F(VcsPages, TreeListingFollowsTokensPageByPage) {
  auto c = client();
  auto entries = run(c->list_tree(main_root(), std::nullopt).collect());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 5u);  // README.md, bin, docs, link, src
  // Five entries at two per page take three requests: 2 + 2 + 1.
  auto sent = requests<vcs::ListTreeRequest>(control(), "ListTree");
  ASSERT_EQ(sent.size(), 3u);  // pages of two
  // The first request sets flag_3 and an explicit page message with size 0 and an empty token. The
  // raw bytes are searched for a fixed two-byte sequence as well.
  EXPECT_TRUE(sent[0].flag_3());
  EXPECT_TRUE(sent[0].has_page());
  EXPECT_EQ(sent[0].page().page_size(), 0u);
  EXPECT_TRUE(sent[0].page().page_token().empty());
  EXPECT_NE(raw_requests_of(control(), "ListTree", 0).find(std::string("\x22\x00", 2)), std::string::npos);
  EXPECT_FALSE(sent[1].page().page_token().empty());
  // Each later page asks with the token of the page before, so the second and third tokens differ.
  EXPECT_NE(sent[1].page().page_token(), sent[2].page().page_token());
}

TEST_F(VcsPages, EmptyPageWithATokenGoesOnToTheNextPage) {
  // The first page comes back with no entries but keeps its token, so the listing goes on and
  // still takes three requests.
  control().add_fault(GrpcFault{.method = "ListTree", .malformed = {"clear:entries"}});
  auto entries = run(client()->list_tree(main_root(), std::nullopt).collect());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(control().count("ListTree"), 3u);
}

TEST_F(VcsPages, FailingPageAfterRetriesIsOneErrorItemThenTheEnd) {
  // skip = 1 lets the first page through, and every later ListTree attempt fails with a transient
  // status until the retry budget runs out.
  control().add_fault(GrpcFault{.method = "ListTree", .times = -1, .skip = 1, .status = 14});
  // A budget that lets the first failed attempt be retried however slow the machine (30 ms did not).
  auto c = client("repo-web", SecretText(devserver::kTestApiKey), fast_retry(std::chrono::seconds(2)));
  auto stream = c->list_tree(main_root(), std::nullopt);
  int items = 0;
  std::optional<VcsError> error;
  for (;;) {
    auto next = run(stream.next());
    if (!next) break;
    if (!*next) {
      error = next->error();
      continue;
    }
    ++items;
  }
  // The two entries of the first page are still handed out before the error item.
  EXPECT_EQ(items, 2);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), StatusCode::kUnavailable);
  EXPECT_FALSE(run(stream.next()).has_value()) << "ended for good";
  auto sent = requests<vcs::ListTreeRequest>(control(), "ListTree");
  ASSERT_GE(sent.size(), 3u);
  // sent[1] and sent[2] are the first failed attempt and its retry, both asking for the same page.
  EXPECT_EQ(sent[1].page().page_token(), sent[2].page().page_token()) << "a retry resends the same token";
}

TEST_F(VcsPages, FinalStatusIsHandedOutAtOnce) {
  // A non-transient status on the very first page becomes the first item at once, after a single
  // call.
  control().add_fault(GrpcFault{.method = "ListRefs", .status = 5});
  auto stream = client()->list_refs("refs/heads/", std::nullopt);
  auto first = run(stream.next());
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().code(), StatusCode::kNotFound);
  EXPECT_EQ(control().count("ListRefs"), 1u);
}

TEST_F(VcsPages, ConsumerThatStopsEarlyCausesNoFurtherPage) {
  auto c = client();
  auto stream = c->list_changes(commit_id_of(server().bookmark_commit("repo-web", "feature")), std::nullopt);
  auto first = run(stream.next());
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = run(stream.next());
  ASSERT_TRUE(second.has_value() && second->has_value());
  // Two items come from the first page, so taking only those never triggers a second request.
  EXPECT_EQ(control().count("ListChanges"), 1u);
  EXPECT_TRUE(requests<vcs::ListChangesRequest>(control(), "ListChanges").at(0).has_from_commit_oid());
}

}  // namespace
}  // namespace kivo::client::testing
