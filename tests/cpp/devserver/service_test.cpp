// The gRPC and REST sides of the local service, with the in-process control API, through plain gRPC stubs
// and an HTTP client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "kivo/vcs/vcs.grpc.pb.h"
#include "patience.hpp"
#include "test_harness.hpp"

namespace kivo::devserver {
namespace {

namespace pb = kivo::vcs;
using grpc::StatusCode;
using nlohmann::json;

// The fixture repository that every test in this file works on.
const std::string kRepo = "repo-web";

// Each test gets a fresh Harness, so logs, counters, faults and gates never carry over from
// another test.
class ServiceTest : public ::testing::Test {
 protected:
  // The stub can use server_ here because members initialise in declaration order and server_ is
  // declared before stub_.
  ServiceTest()
      : stub_(pb::VCSService::NewStub(grpc::CreateChannel(server_.grpc_target(), grpc::InsecureChannelCredentials()))) {}

  // Reads a blob whole; each chunk as received, the last with "|eof" appended.
  StatusCode get_blob(const Oid& blob, std::vector<std::string>* chunks) {
    pb::GetBlobRequest req;
    req.set_repo_id(kRepo);
    req.mutable_blob_oid()->set_value(blob.raw());
    // Creates an empty range message so that the field is present; no bounds are set on it.
    req.mutable_range();
    // The context must outlive the stream reader, so it is kept in this scope until Finish
    // returns.
    auto ctx = context();
    auto reader = stub_->GetBlob(ctx.get(), req);
    pb::BlobChunk chunk;
    while (reader->Read(&chunk)) chunks->push_back(chunk.data() + (chunk.eof() ? "|eof" : ""));
    // Finish is called after Read returns false and gives the status the server ended the stream
    // with.
    return reader->Finish().error_code();
  }

  // Gzip is on by default, and the request log test checks that it arrives as grpc-encoding; the
  // 20-second deadline makes a call the server never answers fail instead of hanging the test.
  std::unique_ptr<grpc::ClientContext> context(bool gzip = true) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "Bearer " + server_.api_key());
    if (gzip) ctx->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  }

  grpc::Status get_commit(const Oid& oid, pb::GetCommitResponse* out) {
    pb::GetCommitRequest req;
    req.set_repo_id(kRepo);
    req.mutable_commit_oid()->set_value(oid.raw());
    // The temporary context lives until the end of the full expression, so it outlasts this
    // blocking call.
    return stub_->GetCommit(context().get(), req, out);
  }

  grpc::Status list_tree_page(const Oid& tree, const std::string& token, pb::ListTreeResponse* out) {
    pb::ListTreeRequest req;
    req.set_repo_id(kRepo);
    req.mutable_tree_oid()->set_value(tree.raw());
    // The paging test checks that this flag appears in the logged request fields.
    req.set_flag_3(true);
    // An empty token asks for the first page.
    req.mutable_page()->set_page_token(token);
    return stub_->ListTree(context().get(), req, out);
  }

  pb::ApplyOpsRequest modify_request(const ChangeId& change, const std::string& path, const std::string& content) {
    pb::ApplyOpsRequest req;
    req.set_repo_id(kRepo);
    req.mutable_change_id()->set_value(change.raw());
    // An op id of 0 matches the fixture change before any op has been applied, which the replay
    // test checks through previous_last_op_id.
    req.set_last_op_id(0);
    auto* op = req.add_ops()->mutable_modify_file();
    op->set_path(path);
    op->set_content_bytes(content);
    return req;
  }

  // A fresh Harness per test fixture means a fresh store and control state for each test.
  Harness server_;
  std::unique_ptr<pb::VCSService::Stub> stub_;
};

TEST_F(ServiceTest, ListTreePagesCarryOpaqueTokensThatOnlyFitTheirListing) {
  const Oid tree = server_.root_tree(kRepo, server_.bookmark_commit(kRepo, "main"));
  std::vector<std::string> names;
  std::string token, second_token;
  int pages = 0;
  // Pages are fetched until the server returns an empty next token.
  do {
    pb::ListTreeResponse page;
    ASSERT_TRUE(list_tree_page(tree, token, &page).ok());
    EXPECT_LE(page.entries_size(), 2);
    for (const auto& e : page.entries()) names.push_back(e.name());
    token = page.next_page_token();
    // The token returned with the first page, which is the one that fetches the second.
    if (++pages == 1) second_token = token;
  } while (!token.empty());
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "bin", "docs", "link", "src"}));
  // Five names at no more than two per page take three pages: 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  // A token of this listing used for another tree, or altered, is refused.
  const Oid other = server_.root_tree(kRepo, server_.bookmark_commit(kRepo, "feature"));
  pb::ListTreeResponse page;
  EXPECT_EQ(list_tree_page(other, second_token, &page).error_code(), StatusCode::INVALID_ARGUMENT);
  std::string altered = second_token;
  // Flipping the lowest bit of the last byte must make the token invalid, even for the tree it was
  // issued for.
  altered.back() ^= 1;
  EXPECT_EQ(list_tree_page(tree, altered, &page).error_code(), StatusCode::INVALID_ARGUMENT);
  // The log shows each page request as sent.
  auto log = server_.control().log("ListTree");
  ASSERT_GE(log.size(), 3u);
  // The first request sent an empty token, so the logged fields do not contain that member at all.
  EXPECT_FALSE(log[0].fields["page"].contains("page_token"));
  // Tokens are opaque bytes, so the log records them as hex.
  EXPECT_EQ(log[1].fields["page"]["page_token"], to_hex(second_token));
  EXPECT_EQ(log[0].fields["flag_3"], true);
}

TEST_F(ServiceTest, FaultsApplyToTheNamedMethodAfterSkippedCalls) {
  GrpcFault fault;
  fault.method = "GetCommit";
  fault.status = static_cast<int>(StatusCode::UNAVAILABLE);
  // With skip 1 and times 2, the first call passes, the next two fail, and the fourth passes
  // again: OK, UNAVAILABLE, UNAVAILABLE, OK.
  fault.skip = 1;
  fault.times = 2;
  server_.control().add_fault(fault);
  const Oid main = server_.bookmark_commit(kRepo, "main");
  pb::GetCommitResponse resp;
  std::vector<StatusCode> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(get_commit(main, &resp).error_code());
  EXPECT_EQ(codes, (std::vector<StatusCode>{StatusCode::OK, StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE,
                                            StatusCode::OK}));
  // Calls that met the fault are counted as well, which gives 4.
  EXPECT_EQ(server_.control().count("GetCommit"), 4u);
  auto log = server_.control().log("GetCommit");
  EXPECT_EQ(log[1].status, static_cast<int>(StatusCode::UNAVAILABLE));
  // A call that succeeded is logged with status 0.
  EXPECT_EQ(log[3].status, 0);
}

TEST_F(ServiceTest, MalformedRepliesReachTheClientAsWritten) {
  GrpcFault fault;
  fault.method = "GetChange";
  // Each entry changes one field of the reply by path, either setting an id's length or clearing
  // the field, while the call itself still returns OK.
  fault.malformed = {"id_length:change.current_commit.oid:19", "clear:change.current_commit_oid",
                     "id_length:change.id:20"};
  server_.control().add_fault(fault);
  pb::GetChangeRequest req;
  req.set_repo_id(kRepo);
  req.mutable_change_id()->set_value(server_.bookmark_change(kRepo, "main").raw());
  pb::GetChangeResponse resp;
  ASSERT_TRUE(stub_->GetChange(context().get(), req, &resp).ok());
  EXPECT_EQ(resp.change().current_commit().oid().value().size(), 19u);
  EXPECT_FALSE(resp.change().has_current_commit_oid());
  EXPECT_EQ(resp.change().id().value().size(), 20u);
  // The fault was used up: the next reply is whole.
  ASSERT_TRUE(stub_->GetChange(context().get(), req, &resp).ok());
  EXPECT_EQ(resp.change().current_commit().oid().value().size(), 20u);
}

// A refusal quotes what it refuses; however long that is, the status fits in the reply's
// metadata, so the client sees the refusal and not RESOURCE_EXHAUSTED.
TEST_F(ServiceTest, RefusalsOfHugeNamesStayShortEnoughToArrive) {
  const std::string huge(10000, 'n');
  pb::ApplyOpsResponse applied;
  // The 10000-byte path has to be refused by ApplyOps, just as the 10000-byte bookmark name has to
  // be refused by CreateBookmark.
  const auto apply_req = modify_request(server_.bookmark_change(kRepo, "main"), huge, "x");
  const grpc::Status apply = stub_->ApplyOps(context().get(), apply_req, &applied);
  pb::CreateBookmarkRequest req;
  req.set_repo_id(kRepo);
  req.set_bookmark_name(huge);
  req.mutable_commit_oid()->set_value(server_.bookmark_commit(kRepo, "main").raw());
  pb::CreateBookmarkResponse made;
  const grpc::Status bookmark = stub_->CreateBookmark(context().get(), req, &made);
  for (const grpc::Status& st : {apply, bookmark}) {
    // Only the first 100 characters are printed, so a failure does not dump the whole message.
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT) << st.error_message().substr(0, 100);
    // The message has to stay within 1024 bytes and mention a byte count in parentheses, instead
    // of quoting the whole 10000-byte name.
    EXPECT_LE(st.error_message().size(), 1024u);
    EXPECT_NE(st.error_message().find(" bytes)"), std::string::npos) << st.error_message().substr(0, 100);
  }
}

TEST_F(ServiceTest, AnApplyWhoseReplyIsLostIsReplayedNotRepeated) {
  const ChangeId change = server_.bookmark_change(kRepo, "main");
  GrpcFault fault;
  fault.method = "ApplyOps";
  fault.status = static_cast<int>(StatusCode::UNAVAILABLE);
  // after_apply lets the ops take effect and then fails the call, as if the reply had been lost on
  // the way back.
  fault.after_apply = true;
  server_.control().add_fault(fault);
  const auto req = modify_request(change, "README.md", "v2");
  pb::ApplyOpsResponse resp;
  EXPECT_EQ(stub_->ApplyOps(context().get(), req, &resp).error_code(), StatusCode::UNAVAILABLE);
  // The identical request, still based on op 0, is answered as a replay: it reports going from op
  // 0 to op 1 instead of being applied a second time.
  ASSERT_TRUE(stub_->ApplyOps(context().get(), req, &resp).ok());
  EXPECT_EQ(resp.previous_last_op_id(), 0u);
  EXPECT_EQ(resp.last_op_id(), 1u);
  EXPECT_EQ(resp.change_id().value(), change.raw());
  auto details = server_.store().get_change(kRepo, change);
  // The store confirms that only one op was applied.
  EXPECT_EQ(details->change.last_op_id, 1u);
}

TEST_F(ServiceTest, AGateHoldsCallsUntilReleasedOneByOne) {
  server_.control().close_gate("GetCommit");
  const Oid main = server_.bookmark_commit(kRepo, "main");
  auto call = [&] {
    pb::GetCommitResponse resp;
    return get_commit(main, &resp).error_code();
  };
  // std::launch::async gives each call its own thread, which is needed because the calls block at
  // the gate.
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  // Both calls have to be waiting at the gate before any is released, otherwise release could come
  // before either arrives.
  ASSERT_TRUE(server_.control().wait_held("GetCommit", 2, kTestPatience));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  server_.control().release("GetCommit", 1);
  // Exactly one call passes; the other stays held.
  const auto ready = [](std::future<StatusCode>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // wait_for_state keeps checking until one of the futures is ready, because the released call
  // finishes in the background.
  ASSERT_TRUE(wait_for_state([&] { return ready(first) || ready(second); }));
  EXPECT_FALSE(ready(first) && ready(second));
  EXPECT_EQ(server_.control().held("GetCommit"), 1);
  // Opening the gate lets the call still held go through, so both futures end with OK.
  server_.control().open_gate("GetCommit");
  EXPECT_EQ(first.get(), StatusCode::OK);
  EXPECT_EQ(second.get(), StatusCode::OK);
}

TEST_F(ServiceTest, GetBlobStreamsChunksAndBreaksWhereTold) {
  auto blob = hash_blob("hello\n");
  auto read = [&](std::vector<std::string>* chunks) { return get_blob(blob, chunks); };
  std::vector<std::string> chunks;
  EXPECT_EQ(read(&chunks), StatusCode::OK);
  // The 6-byte content arrives as 4 bytes and then 2, with eof on the second chunk.
  EXPECT_EQ(chunks, (std::vector<std::string>{"hell", "o\n|eof"}));
  GrpcFault fault;
  fault.method = "GetBlob";
  // One chunk is sent, then the stream ends with the fault's status, so eof never arrives.
  fault.break_after_chunks = 1;
  fault.status = static_cast<int>(StatusCode::INTERNAL);
  server_.control().add_fault(fault);
  chunks.clear();
  EXPECT_EQ(read(&chunks), StatusCode::INTERNAL);
  EXPECT_EQ(chunks, std::vector<std::string>{"hell"});
}

// A gate or a fault with a match is about the calls whose request fields hold it: the others pass the
// gate, and they neither meet the fault nor count against its skip or times.
TEST_F(ServiceTest, AGateOrAFaultWithAMatchTakesOnlyTheCallsItNames) {
  const Oid readme = hash_blob("hello\n");
  const Oid main_py = hash_blob("print('hi')\n");
  // The pattern gives the blob id in hex, the form in which request fields are logged and matched.
  const json only_readme = {{"blob_oid", {{"value", readme.hex()}}}};
  std::vector<std::string> chunks;

  server_.control().close_gate("GetBlob", only_readme);
  auto held = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    return get_blob(readme, &got);
  });
  ASSERT_TRUE(server_.control().wait_held("GetBlob", 1, kTestPatience));
  // A call whose request does not match the pattern goes straight through the closed gate.
  EXPECT_EQ(get_blob(main_py, &chunks), StatusCode::OK);  // passes the closed gate
  EXPECT_EQ(server_.control().held("GetBlob"), 1);
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  server_.control().open_gate("GetBlob");
  EXPECT_EQ(held.get(), StatusCode::OK);

  GrpcFault fault;
  fault.method = "GetBlob";
  fault.status = static_cast<int>(StatusCode::FAILED_PRECONDITION);
  fault.skip = 1;
  fault.match = only_readme;
  server_.control().add_fault(fault);
  std::string outcomes;
  // Only readme calls count: the first is skipped, the second fails, and the third passes because
  // the fault is used up. That gives "...x.".
  for (const Oid* blob : {&main_py, &readme, &main_py, &readme, &readme}) {
    chunks.clear();
    outcomes += get_blob(*blob, &chunks) == StatusCode::OK ? '.' : 'x';
  }
  EXPECT_EQ(outcomes, "...x.");
  EXPECT_EQ(server_.control().faults_taken(), 1u);

  // Over the control port: a match that is not an object is refused.
  EXPECT_THROW(grpc_fault_from_json(json{{"method", "GetBlob"}, {"match", "readme"}}), std::invalid_argument);
  // A fault with only a match and no method still parses, and keeps the match.
  EXPECT_EQ(grpc_fault_from_json(json{{"match", only_readme}}).match, only_readme);
}

TEST(FieldMatch, APatternNamesMembersAtAnyDepthElementsInAnyPlaceAndOtherValuesExactly) {
  const json fields = {{"repo_id", "r"},
                       {"blob_oid", {{"value", "ab"}}},
                       {"range", json::object()},
                       {"ops", json::array({{{"create_file", {{"path", "a"}}}}, {{"move_path", {{"from_path", "b"}}}}})}};
  const json move_of_b = {{"move_path", {{"from_path", "b"}}}};
  const json move_of_c = {{"move_path", {{"from_path", "c"}}}};
  struct Case {
    json pattern;
    bool matches;
  };
  // Objects match by subset at any depth; each element of a pattern array must match some element
  // of the array, in any place; any other value must be equal; a key missing from the fields never
  // matches, even when the pattern's value is null.
  const Case cases[] = {
      {json::object(), true},
      {{{"repo_id", "r"}}, true},
      {{{"blob_oid", {{"value", "ab"}}}}, true},
      {{{"blob_oid", json::object()}}, true},
      {{{"ops", json::array({move_of_b})}}, true},
      {{{"ops", json::array({{{"move_path", json::object()}}})}}, true},
      {{{"ops", json::array()}}, true},
      {{{"ops", json::array({move_of_c})}}, false},
      {{{"ops", json::array({move_of_b, move_of_c})}}, false},
      {{{"ops", move_of_b}}, false},
      {{{"repo_id", "r"}, {"blob_oid", {{"value", "ab"}}}}, true},
      {{{"repo_id", "other"}}, false},
      {{{"blob_oid", {{"value", "cd"}}}}, false},
      {{{"blob_oid", "ab"}}, false},
      {{{"missing", nullptr}}, false},
      {{{"repo_id", {{"value", "r"}}}}, false},
  };
  // The pattern is printed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(matches_fields(c.pattern, fields), c.matches) << c.pattern.dump();
}

TEST_F(ServiceTest, RequestLogKeepsMetadataAndCompression) {
  pb::GetCommitResponse resp;
  ASSERT_TRUE(get_commit(server_.bookmark_commit(kRepo, "main"), &resp).ok());
  auto entries = server_.control().log("GetCommit");
  ASSERT_EQ(entries.size(), 1u);
  // When a metadata key appears more than once, the std::map keeps only the first value.
  std::map<std::string, std::string> md(entries[0].metadata.begin(), entries[0].metadata.end());
  EXPECT_EQ(md["authorization"], "Bearer test-key");
  // The gzip set by context() is recorded as the request's encoding.
  EXPECT_EQ(md["grpc-encoding"], "gzip");
  EXPECT_EQ(entries[0].fields["commit_oid"]["value"], server_.bookmark_commit(kRepo, "main").hex());
  pb::GetCommitRequest parsed;
  // The raw request bytes are kept, so they can be parsed back into the original message.
  ASSERT_TRUE(parsed.ParseFromString(entries[0].request_bytes));
  EXPECT_EQ(parsed.repo_id(), kRepo);
  // reset clears the request log and the call counts as well as the store.
  server_.reset();
  EXPECT_TRUE(server_.control().log().empty());
  EXPECT_EQ(server_.control().count("GetCommit"), 0u);
}

TEST_F(ServiceTest, ResetReloadsTheFixture) {
  ASSERT_TRUE(server_.store().create_bookmark(kRepo, "temp", server_.bookmark_commit(kRepo, "main")));
  server_.reset();
  // A bookmark created after start is gone once the fixture has been reloaded.
  EXPECT_FALSE(server_.store().resolve_ref(kRepo, "refs/heads/temp"));
  EXPECT_TRUE(server_.store().resolve_ref(kRepo, "refs/heads/main"));
}

// ---- REST ----

TEST_F(ServiceTest, RestDecodesFormEncodedSegmentsAndPagesByCursor) {
  httplib::Client http("127.0.0.1", server_.addresses().http_port);
  http.set_url_encode(false);  // send the paths exactly as written
  httplib::Headers auth{{"Authorization", "Bearer test-key"}};
  // The '+' is decoded as a space, so "my+repo" names the repository "my repo".
  auto res = http.Get("/v1/acme/my+repo", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["id"], "repo-space");
  // "%2F" stays inside its segment: no organisation "a/b" exists.
  res = http.Get("/v1/a%2Fb/repos", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["message"], "organisation not found: a/b");

  std::vector<std::string> names;
  std::string path = "/v1/acme/repos";
  // At most ten pages are fetched, so a cursor that never ends cannot loop forever.
  for (int i = 0; i < 10; ++i) {
    res = http.Get(path.c_str(), auth);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto page = nlohmann::json::parse(res->body);
    for (const auto& r : page["repos"]) names.push_back(r["name"]);
    // On the last page has_more is false and next_cursor is null, not a string.
    if (!page["has_more"].get<bool>()) {
      EXPECT_TRUE(page["next_cursor"].is_null());
      break;
    }
    // The cursor is passed on exactly as returned, because URL encoding is off.
    path = "/v1/acme/repos?cursor=" + page["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"web", "api", "my repo"}));
  auto log = server_.control().log("list_repos");
  // The log holds three list_repos entries: the refused "a/b" request, the first page with no
  // query, and the second page with a cursor.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].fields["org"], "a/b");
  EXPECT_TRUE(log[1].fields["query"].empty());
  EXPECT_EQ(log[2].fields["query"].size(), 1u);
}

TEST_F(ServiceTest, RestFaultsReplaceStatusBodyAndContentType) {
  HttpFault fault;
  fault.route = "get_repo";
  fault.status = 429;
  fault.body = "slow down";
  fault.content_type = "text/plain";
  server_.control().add_http_fault(fault);
  httplib::Client http("127.0.0.1", server_.addresses().http_port);
  auto res = http.Get("/v1/acme/web", httplib::Headers{{"Authorization", "Bearer test-key"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->body, "slow down");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  // The fault applied once; the second request gets the normal reply.
  res = http.Get("/v1/acme/web", httplib::Headers{{"Authorization", "Bearer test-key"}});
  EXPECT_EQ(res->status, 200);
}

// One request on a raw keep-alive connection: the status line, or "" when the server closed it.
std::string exchange(asio::ip::tcp::socket& socket) {
  // HTTP/1.1 keeps the connection open by default, so the same socket can be used for the next
  // request.
  const std::string request = "GET /v1/acme/web HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer test-key\r\n\r\n";
  asio::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return "";
  std::string reply;
  char buf[4096];
  for (;;) {
    auto head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto at = reply.find("Content-Length: ");
      // The 16 characters of "Content-Length: " are skipped, and stoul stops at the "\r". A reply
      // without that header is taken as having no body.
      std::size_t length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
      // Only the status line is returned, once the headers and the full body have been read.
      if (reply.size() >= head_end + 4 + length) return reply.substr(0, reply.find("\r\n"));
    }
    auto n = socket.read_some(asio::buffer(buf), ec);
    // A read error, including end of stream when the server has closed the connection, gives the
    // empty string.
    if (ec) return "";
    reply.append(buf, n);
  }
}

// Clients keep their connections open between requests (curl pools them per client). Connections
// that wait idle for their next request must not keep a new connection's request waiting: if they
// held the workers, the new request would be served only once one of them had been closed for
// idleness.
TEST_F(ServiceTest, IdleKeepAliveConnectionsDoNotHoldUpANewOne) {
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server_.addresses().http_port);
  // At least 16 connections, and two more than the hardware threads, so the idle connections
  // outnumber the threads.
  const unsigned idle_count = std::max(16u, std::thread::hardware_concurrency() + 2);
  std::vector<asio::ip::tcp::socket> idle;
  for (unsigned i = 0; i < idle_count; ++i) {
    idle.emplace_back(io).connect(endpoint);
    // Each connection is served once, then stays open and idle.
    ASSERT_EQ(exchange(idle.back()), "HTTP/1.1 200 OK") << "connection " << i;
  }
  asio::ip::tcp::socket fresh(io);
  fresh.connect(endpoint);
  // The new connection has to be served while all the idle ones are still open.
  ASSERT_EQ(exchange(fresh), "HTTP/1.1 200 OK");
  for (unsigned i = 0; i < idle_count; ++i) {
    // Each idle connection then has to answer again, which shows it was not closed to make room.
    EXPECT_EQ(exchange(idle[i]), "HTTP/1.1 200 OK") << "idle connection " << i << " was closed before the new one was served";
  }
}

}  // namespace
}  // namespace kivo::devserver

namespace kivo::devserver {
namespace {

TEST(ServerStop, LetsHeldAndDelayedCallsGo) {
  auto harness = std::make_unique<Harness>();
  harness->control().close_gate("GetCommit");
  GrpcFault slow;
  slow.method = "ResolveRef";
  // 600000 ms is ten minutes, far longer than the test may take.
  slow.delay_ms = 600000;
  harness->control().add_fault(slow);
  auto stub = kivo::vcs::VCSService::NewStub(
      grpc::CreateChannel(harness->grpc_target(), grpc::InsecureChannelCredentials()));
  auto call = [&](bool commit) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer test-key");
    if (commit) {
      // The request is empty; the gate holds the call whatever its content.
      kivo::vcs::GetCommitRequest req;
      kivo::vcs::GetCommitResponse resp;
      return stub->GetCommit(&ctx, req, &resp).error_code();
    }
    kivo::vcs::ResolveRefRequest req;
    kivo::vcs::ResolveRefResponse resp;
    return stub->ResolveRef(&ctx, req, &resp).error_code();
  };
  auto held = std::async(std::launch::async, call, true);
  auto delayed = std::async(std::launch::async, call, false);
  ASSERT_TRUE(harness->control().wait_held("GetCommit", 1, kTestPatience));
  // Waiting for the count makes sure the delayed call has reached the server before it is stopped.
  ASSERT_TRUE(harness->control().wait_count("ResolveRef", 1, kTestPatience));
  // Destroying the Harness stops the server while both calls are still in progress.
  harness.reset();  // must not wait for the gate or the ten-minute delay
  // These contexts have no deadline, so the test ends only if stopping the server ends both calls;
  // their status codes are not checked.
  held.get();
  delayed.get();
}

}  // namespace
}  // namespace kivo::devserver
