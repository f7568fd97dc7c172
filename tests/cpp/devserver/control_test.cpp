// The in-process controller as tests seed and check the store: repositories added to a running service,
// the pruning option, and the service's own view of trees, files, changes and bookmarks.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "kivo/vcs/vcs.grpc.pb.h"
#include "test_harness.hpp"

namespace kivo::devserver {
namespace {

namespace pb = kivo::vcs;
using nlohmann::json;

// Seed for add_repo with two commits, where c2 is a child of c1 carrying two conflicted paths
// (two.txt with 2 adds and 1 remove, three.txt with 3 adds and 2 removes), plus bookmarks on each
// commit. Each conflict has one more add than removes, while the refusal cases below show that
// equal counts are rejected.
const json kConflictedRepo = json::parse(R"({
  "name": "fresh",
  "commits": [
    {"id": "c1", "message": "base", "files": {"a/b.txt": "b\n", "keep.txt": "k\n"}},
    {"id": "c2", "parents": ["c1"], "message": "merge", "conflicts": [
      {"path": "two.txt", "adds": ["x\n1\n", "x\n2\n"], "removes": ["x\n"]},
      {"path": "three.txt", "adds": ["1\n", "2\n", "3\n"], "removes": ["0\n", "00\n"]}]}
  ],
  "bookmarks": {"main": "c1", "conflicted": "c2"}})");

// Each call opens a new insecure channel to the harness's gRPC target, so tests see what the
// running service serves rather than the controller's view.
std::unique_ptr<pb::VCSService::Stub> stub_for(Harness& server) {
  return pb::VCSService::NewStub(grpc::CreateChannel(server.grpc_target(), grpc::InsecureChannelCredentials()));
}

// Without the bearer key the service would refuse the call; the 20 second deadline makes a hung
// call fail the test instead of blocking it.
void authorize(grpc::ClientContext& ctx, Harness& server) {
  ctx.AddMetadata("authorization", "Bearer " + server.api_key());
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
}

// Returns -1 when no response arrived at all, so a transport failure is never mistaken for a 404.
int rest_status(Harness& server, const std::string& path) {
  httplib::Client client(server.rest_base_url());
  auto res = client.Get(path.c_str(), httplib::Headers{{"Authorization", "Bearer " + server.api_key()}});
  return res ? res->status : -1;
}

// Keeps the order the tree lists its entries in, which the exact comparison of paths further down
// depends on.
std::vector<std::string> paths_of(const RepoTree& tree) {
  std::vector<std::string> out;
  for (const auto& e : tree.entries) out.push_back(e.path);
  return out;
}

TEST(ControllerSeeding, AnAddedRepositoryIsServedAtOnceByGrpcAndRest) {
  Harness server;
  // The repository is added while the service is already running, under an org that the shown
  // assertions expect to be named back in the reply.
  auto added = server.control().add_repo("neworg", kConflictedRepo);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->org, "neworg");
  // The repository is served only under the org it was added to; the same name under acme is not
  // found.
  EXPECT_EQ(rest_status(server, "/v1/neworg/fresh"), 200);
  EXPECT_EQ(rest_status(server, "/v1/acme/fresh"), 404);

  auto stub = stub_for(server);
  grpc::ClientContext ctx;
  authorize(ctx, server);
  pb::ResolveRefRequest req;
  req.set_repo_id(added->id);
  // The bookmark is resolved by its full ref name, and the reply's change id feeds the GetChange
  // call below.
  req.set_ref_name("refs/heads/conflicted");
  pb::ResolveRefResponse ref;
  ASSERT_TRUE(stub->ResolveRef(&ctx, req, &ref).ok());

  // A gRPC ClientContext serves a single call, so the second call needs its own context and
  // authorization.
  grpc::ClientContext ctx2;
  authorize(ctx2, server);
  pb::GetChangeRequest change_req;
  change_req.set_repo_id(added->id);
  *change_req.mutable_change_id() = ref.ref().change_id();
  pb::GetChangeResponse change;
  ASSERT_TRUE(stub->GetChange(&ctx2, change_req, &change).ok());
  // std::map orders the keys, so three.txt comes before two.txt whatever order the service returns
  // conflicts in.
  std::map<std::string, std::pair<int, int>> sides;
  for (const auto& k : change.conflicts()) sides[k.path()] = {k.adds_size(), k.removes_size()};
  EXPECT_EQ(sides, (std::map<std::string, std::pair<int, int>>{{"three.txt", {3, 2}}, {"two.txt", {2, 1}}}));

  // The conflicted paths hold their first add in the tree, and the controller shows the same sides.
  auto tree = server.control().tree("neworg", "fresh", Revision::of_bookmark("conflicted"));
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->conflicts.size(), 2u);
  EXPECT_EQ(tree->conflicts[0].path, "three.txt");
  // The file read at a conflicted path yields the first add ("1\n"), and the blob of removes[1] is
  // "00\n", so the sides keep their seeded order.
  EXPECT_EQ(*server.control().read_file("neworg", "fresh", "three.txt", Revision::of_bookmark("conflicted")), "1\n");
  EXPECT_EQ(*server.control().read_blob("neworg", "fresh", tree->conflicts[0].removes[1]), "00\n");

  server.reset();  // the fixture is reloaded: the added repository is gone
  EXPECT_EQ(rest_status(server, "/v1/neworg/fresh"), 404);
}

TEST(ControllerSeeding, NamesInUseAndMalformedRepositoriesAreRefusedWithNothingAdded) {
  Harness server;
  // Added once first, so the "same name" case below collides with a repository that really exists.
  ASSERT_TRUE(server.control().add_repo("acme", kConflictedRepo));
  struct Case {
    const char* name;
    json repo;
    Code code;
  };
  const std::vector<Case> cases = {
      {"same name", kConflictedRepo, Code::kAlreadyExists},
      {"name of a fixture repository", json{{"name", "web"}}, Code::kAlreadyExists},
      {"id of another repository", json{{"name", "other-name"}, {"id", "repo-web"}}, Code::kAlreadyExists},
      {"no name", json{{"commits", json::array()}}, Code::kInvalidArgument},
      {"a later commit is broken",
       json::parse(R"({"name": "half", "commits": [{"id": "c1", "files": {"f": "x"}},
                                                  {"id": "c2", "parents": ["nope"]}]})"),
       Code::kInvalidArgument},
      {"conflict with as many adds as removes",
       json::parse(R"({"name": "half", "commits": [{"id": "c1",
                        "conflicts": [{"path": "f", "adds": ["a"], "removes": ["b"]}]}]})"),
       Code::kInvalidArgument},
      {"bookmark of an unknown commit", json::parse(R"({"name": "half", "bookmarks": {"main": "c9"}})"),
       Code::kInvalidArgument},
      {"files of the wrong type", json::parse(R"({"name": "half", "commits": [{"id": "c1", "files": 3}]})"),
       Code::kInvalidArgument},
  };
  // The count is taken before the cases so the check after the loop proves no refused input left a
  // partial repository, including the one whose second commit is broken.
  const auto before = server.store().all_repos().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = server.control().add_repo("acme", c.repo);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, c.code) << added.error().message;
  }
  EXPECT_EQ(server.store().all_repos().size(), before);
  EXPECT_EQ(rest_status(server, "/v1/acme/half"), 404);
}

TEST(ControllerTree, ReadsTheWorkingTreeCommitsAndBookmarksAsTheServiceHoldsThem) {
  Harness server;
  Store& store = server.store();
  Controller& control = server.control();
  const std::string repo = server.repo_id("acme", "web");
  // The fork is made directly in the store from main's commit, bypassing the gRPC path.
  auto fork = store.create_change(repo, {server.bookmark_commit(repo, "main")});
  ASSERT_TRUE(fork);
  Op op;
  op.kind = Op::Kind::kCreate;
  op.path = "new/f.txt";
  op.content_kind = Op::Content::kInline;
  op.content = "data";
  op.mode = 0100755;
  // The operation is applied but not snapshotted, so the fork's current commit does not yet
  // contain it.
  ASSERT_TRUE(store.apply_ops(repo, fork->id, {op}, ""));

  // Unsnapshotted operations show in the working tree of the newest change.
  auto latest = control.tree("acme", "web");
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_EQ(latest->change, fork->id);
  EXPECT_EQ(latest->commit, fork->current_commit);
  // Directories appear as their own entries, including the "new" parent created implicitly by the
  // nested file.
  EXPECT_EQ(paths_of(*latest), (std::vector<std::string>{"README.md", "bin", "bin/run", "docs", "docs/empty", "link",
                                                         "new", "new/f.txt", "src", "src/lib", "src/lib/util.py",
                                                         "src/main.py"}));
  const PathEntry* file = latest->find("new/f.txt");
  ASSERT_NE(file, nullptr);
  // The oid is the blob hash of the inline content, and the size 4 is the length of "data".
  EXPECT_EQ(file->oid, hash_blob("data"));
  EXPECT_EQ(file->mode, kModeExec);
  EXPECT_EQ(file->size, 4u);
  EXPECT_EQ(latest->find("new")->kind, EntryKind::kTree);
  EXPECT_EQ(latest->find("link")->kind, EntryKind::kSymlink);
  EXPECT_EQ(latest->find("nope"), nullptr);

  auto main = control.tree("acme", "web", Revision::of_bookmark("main"));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->find("new/f.txt"), nullptr);  // bookmarks stay where they were

  // Snapshotting turns the pending operation into a commit with this message, which the history
  // then shows on the newest change.
  auto snap = store.snapshot(repo, fork->id, "create new/f.txt", "");
  ASSERT_TRUE(snap);
  auto history = control.history("acme", "web");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->repo.id, repo);
  ASSERT_FALSE(history->changes.empty());
  EXPECT_EQ(history->changes.front().id, fork->id);
  EXPECT_EQ(history->changes.front().current_commit, snap->commit);
  EXPECT_EQ(history->changes.front().commit.message, "create new/f.txt");
  std::vector<std::string> bookmarks;
  for (const auto& b : history->bookmarks) bookmarks.push_back(b.name);
  // Bookmarks are listed under their full ref names, feature before main.
  EXPECT_EQ(bookmarks, (std::vector<std::string>{"refs/heads/feature", "refs/heads/main"}));
  auto committed = control.tree("acme", "web", Revision::of_commit(snap->commit));
  ASSERT_TRUE(committed);
  // The committed tree equals the earlier working tree because the snapshot captured exactly the
  // one pending operation; reading by change id resolves to the same tree.
  EXPECT_EQ(committed->tree, latest->tree);
  EXPECT_EQ(control.tree("acme", "web", Revision::of_change(fork->id))->tree, latest->tree);

  struct FileCase {
    const char* path;
    Code code;
    const char* content;
  };
  // A symlink reads as its target text; a directory gives kFailedPrecondition, a path through a
  // file or a missing path gives kNotFound, and an absolute path gives kInvalidArgument.
  for (const FileCase& c : std::initializer_list<FileCase>{{"new/f.txt", Code::kOk, "data"},
                                                         {"link", Code::kOk, "README.md"},
                                                         {"src", Code::kFailedPrecondition, ""},
                                                         {"README.md/x", Code::kNotFound, ""},
                                                         {"missing", Code::kNotFound, ""},
                                                         {"/abs", Code::kInvalidArgument, ""}}) {
    SCOPED_TRACE(c.path);
    auto bytes = control.read_file("acme", "web", c.path);
    if (c.code == Code::kOk) {
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(*bytes, c.content);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().code, c.code);
    }
  }
  EXPECT_EQ(control.tree("acme", "nope").error().code, Code::kNotFound);
  EXPECT_EQ(control.tree("acme", "web", Revision::of_bookmark("nope")).error().code, Code::kNotFound);
  // A default-constructed change id names no change.
  EXPECT_EQ(control.tree("acme", "web", Revision::of_change(ChangeId{})).error().code, Code::kNotFound);
}

TEST(ControllerTree, RevisionsAreReadFromText) {
  struct Case {
    const char* change;
    const char* bookmark;
    const char* commit;
    Code code;
    Revision::Kind kind;
  };
  const std::string hex40(40, 'a');
  // At most one of change, bookmark and commit may be set, and none set means latest; both
  // 32-character change spellings shown are accepted, while short text or two fields at once are
  // refused.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", "", Code::kOk, Revision::Kind::kLatest},
           {"zyxwvutsrqponmlkzyxwvutsrqponmlk", "", "", Code::kOk, Revision::Kind::kChange},
           {"00112233445566778899aabbccddeeff", "", "", Code::kOk, Revision::Kind::kChange},
           {"", "main", "", Code::kOk, Revision::Kind::kBookmark},
           {"", "", hex40.c_str(), Code::kOk, Revision::Kind::kCommit},
           {"abc", "", "", Code::kInvalidArgument, {}},
           {"", "", "abc", Code::kInvalidArgument, {}},
           {"", "main", hex40.c_str(), Code::kInvalidArgument, {}},
       }) {
    SCOPED_TRACE(std::string(c.change) + "|" + c.bookmark + "|" + c.commit);
    auto r = revision_from_text(c.change, c.bookmark, c.commit);
    if (c.code == Code::kOk) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->kind, c.kind);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  auto same = revision_from_text("00112233445566778899aabbccddeeff", "", "");
  // A hex change id is read as its raw bytes, so to_hex of them gives the same text back.
  EXPECT_EQ(to_hex(same->change.raw()), "00112233445566778899aabbccddeeff");
}

TEST(ControllerOptions, PruningIsAServerOptionTestsCanSwitchUntilTheNextReset) {
  HarnessOptions options;
  options.prune_empty_dirs = true;
  Harness server(options);
  Store& store = server.store();
  const std::string repo = server.repo_id("acme", "web");
  Op del;
  del.kind = Op::Kind::kDelete;
  del.path = "src/lib/util.py";
  // Each call forks afresh from main, so every check starts with src/lib holding util.py as its
  // only entry; the result says whether the emptied directory survives the delete.
  auto lib_after_delete = [&]() {
    auto fork = store.create_change(repo, {server.bookmark_commit(repo, "main")});
    EXPECT_TRUE(store.apply_ops(repo, fork->id, {del}, ""));
    return server.control().tree("acme", "web", Revision::of_change(fork->id))->find("src/lib") != nullptr;
  };
  // The option given at construction is reported by the controller.
  EXPECT_TRUE(server.control().prune_empty_dirs());
  EXPECT_FALSE(lib_after_delete());
  server.control().set_prune_empty_dirs(false);
  EXPECT_TRUE(lib_after_delete());
  // A reset restores the construction-time option, undoing the switch made just before.
  server.reset();
  EXPECT_TRUE(server.control().prune_empty_dirs());
  EXPECT_FALSE(lib_after_delete());
}

}  // namespace
}  // namespace kivo::devserver

namespace kivo::devserver {
namespace {

// The hits of a chance fault over `calls` takes, as a string of 'x' (hit by `status`), 'o' (another
// fault) and '.' (untouched).
std::string draw(Controller& control, int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) {
    // Each take_fault stands for one GetBlob call; no fault returned means the call went through
    // untouched.
    auto fault = control.take_fault("GetBlob");
    out += !fault ? '.' : fault->status == 14 ? 'x' : 'o';
  }
  return out;
}

TEST(ControllerFaults, AChanceFaultHitsAboutThatShareOfCallsAndASparedCallGoesOnToLaterFaults) {
  Harness server;
  Controller& control = server.control();
  GrpcFault chance;
  chance.method = "GetBlob";
  // A times of -1 leaves the fault unlimited; at probability 0.2 the expected hits over 2000 calls
  // are 400, checked against the 300–500 band.
  chance.times = -1;
  chance.probability = 0.2;
  chance.status = 14;
  // The fallback names no method yet still catches GetBlob calls the chance fault spared, which is
  // why no '.' can appear.
  GrpcFault fallback;
  fallback.times = -1;
  fallback.status = 4;
  control.add_fault(chance);
  control.add_fault(fallback);

  const std::string first = draw(control, 2000);
  const auto hits = std::count(first.begin(), first.end(), 'x');
  EXPECT_GT(hits, 300);
  EXPECT_LT(hits, 500);
  EXPECT_EQ(std::count(first.begin(), first.end(), 'o'), 2000 - hits);  // spared calls meet the fallback
  // Every call took one fault or the other, so the count equals the number of draws.
  EXPECT_EQ(control.faults_taken(), 2000u);

  // A reset re-seeds the draws: the same calls meet the same faults.
  control.reset();
  EXPECT_EQ(control.faults_taken(), 0u);
  control.add_fault(chance);
  control.add_fault(fallback);
  EXPECT_EQ(draw(control, 2000), first);
}

TEST(ControllerFaults, AChanceFaultUsesUpItsTimesOnlyOnHitsAndZeroNeverHits) {
  Harness server;
  Controller& control = server.control();
  GrpcFault chance;
  chance.method = "GetBlob";
  // Misses do not spend the three times, so over 200 draws at 0.5 the fault hits exactly three
  // times and then stops.
  chance.times = 3;
  chance.probability = 0.5;
  chance.status = 14;
  control.add_fault(chance);
  const std::string drawn = draw(control, 200);
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 'x'), 3);

  chance.times = -1;
  chance.probability = 0.0;
  // The first fault has spent its times, and an unlimited fault at probability 0 never fires, so
  // every draw is untouched.
  control.add_fault(chance);
  EXPECT_EQ(draw(control, 200), std::string(200, '.'));
}

TEST(ControllerFaults, AProbabilityOutsideZeroToOneIsRefused) {
  for (double p : {-0.1, 1.5}) {
    // Probabilities are checked when the fault is parsed from JSON and rejected by throwing
    // std::invalid_argument.
    EXPECT_THROW(grpc_fault_from_json(json{{"method", "GetBlob"}, {"probability", p}}), std::invalid_argument) << p;
  }
  // A fault without a method still parses, keeping its probability.
  EXPECT_DOUBLE_EQ(grpc_fault_from_json(json{{"probability", 0.25}}).probability, 0.25);
}

}  // namespace
}  // namespace kivo::devserver
