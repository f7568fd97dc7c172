// Storing buffered content: one modify operation and one snapshot "write <path>" per flush, the
// path's ids owed and taken from the newest tree once settled (never an older tree's over a
// newer one), nothing sent for a detached inode, a read-only mount or a flush that a revision
// switch overtook, and a flush whose snapshot succeeded never sent again. Also the sweeper's
// timing and a large file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "inspect.hpp"
#include "objects.hpp"
#include "patience.hpp"
#include "platform/tracing.hpp"
#include "write_fixture.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;
namespace tracing = platform::tracing;

class FlushTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server(kWriteFixture); }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    EngineServiceTest::SetUp();
    engine_ = make_engine(engine_config(), engine_options());
    ASSERT_TRUE(engine_);
    auto org = run(engine_->lookup(engine_->root(), "acme"));
    ASSERT_TRUE(org) << to_string(org.error());
    auto repo = run(engine_->lookup(org->inode, "web"));
    ASSERT_TRUE(repo) << to_string(repo.error());
    repo_ = std::move(repo->inode);
  }
  // A flush still running on a worker holds the engine; it must end before the fixture (and the
  // cache registry the engine is registered with) goes. The flush that held the engine last ran
  // the engine's destructor before its flight ended.
  void TearDown() override {
    held_.clear();
    repo_ = InodeRef();
    if (engine_) {
      std::shared_ptr<WriteWal> wal = engine_->file_wal().shared_from_this();
      std::weak_ptr<KivoLL> weak = engine_;
      engine_.reset();
      EXPECT_TRUE(wait_for_state([&] { return weak.expired(); })) << "the engine outlived its test";
      for (InodeNo addr : wal->dirty_keys()) run(wal->wait_idle(addr));
    }
    EngineServiceTest::TearDown();
  }
  virtual EngineConfig engine_config() { return config(); }
  virtual EngineOptions engine_options() { return options(); }

  // The inode at a repository-relative path; the directories on the way stay held, as the path
  // filesystem holds the ones it walks through.
  InodeRef at(const std::string& path) {
    const InodeRef* current = &repo_;
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = path.find('/', from);
      auto found = run(engine_->lookup(*current, path.substr(from, slash - from)));
      EXPECT_TRUE(found) << path << ": " << (found ? "" : to_string(found.error()));
      if (!found) return {};
      if (slash == std::string::npos) return std::move(found->inode);
      held_.push_back(std::move(found->inode));
      current = &held_.back();
      from = slash + 1;
    }
  }
  void write(const InodeRef& file, const std::string& content) {
    auto n = run(engine_->write(file.addr(), 0, content));
    ASSERT_TRUE(n) << to_string(n.error());
  }
  WalResult<void> flush(const InodeRef& file) { return run(engine_->file_wal().flush(file.addr())); }

  std::optional<client::TreeId> tree_of(InodeNo addr) {
    std::optional<InodeBacking> b = engine_->itable().backing(addr);
    if (!b || !b->oid()) return std::nullopt;
    const auto* t = std::get_if<BackingOid::Tree>(&b->oid()->value);
    return t ? std::optional(t->id) : std::nullopt;
  }
  std::optional<client::BlobId> blob_of(InodeNo addr) {
    std::optional<InodeBacking> b = engine_->itable().backing(addr);
    if (!b || !b->oid()) return std::nullopt;
    const auto* t = std::get_if<BackingOid::Blob>(&b->oid()->value);
    return t ? std::optional(t->id) : std::nullopt;
  }
  // The id the service's newest tree holds at `path` ("" for the root tree).
  devserver::Oid latest(const std::string& path) {
    auto tree = control().tree("acme", "web");
    EXPECT_TRUE(tree);
    if (path.empty()) return tree->tree;
    const devserver::PathEntry* e = tree->find(path);
    EXPECT_NE(e, nullptr) << path;
    return e ? e->oid : devserver::Oid{};
  }
  // What a reader needing the ids does first: the repository's owed ids are settled.
  void settle() {
    auto settled = run(settle_owed(*engine_, "acme", "web"));
    ASSERT_TRUE(settled) << to_string(settled.error());
  }
  std::vector<std::string> snapshot_messages() {
    std::vector<std::string> out;
    for (const auto& e : control().log("SnapshotChange")) out.push_back(e.fields.value("message", ""));
    return out;
  }
  std::optional<std::string> read_back(const InodeRef& file) {
    auto handle = run(engine_->open(file, OpenFlags{}));
    if (!handle) return std::nullopt;
    auto bytes = run(engine_->read(*handle, 0, std::numeric_limits<std::uint32_t>::max()));
    return bytes ? std::optional(*bytes) : std::nullopt;
  }

  std::shared_ptr<KivoLL> engine_;
  InodeRef repo_;
  std::deque<InodeRef> held_;  // directories walked through, in order
};

TEST_F(FlushTest, TheWholeContentIsStoredAndThePathTakesTheNewIds) {
  struct Case {
    std::string path;
    std::string content;
  };
  std::uint64_t ops = 0;
  for (const Case& c : {Case{"ten.txt", "ten, now longer than ten\n"}, Case{"src/deep/x.txt", "deep\n"}}) {
    SCOPED_TRACE(c.path);
    InodeRef file = at(c.path);
    write(file, c.content);
    EXPECT_EQ(read_back(file), c.content);
    const std::uint64_t listed = control().count("ListTree");
    auto flushed = flush(file);
    ASSERT_TRUE(flushed) << debug_string(flushed.error());
    ++ops;

    EXPECT_EQ(control().count("ApplyOps"), ops);
    EXPECT_EQ(snapshot_messages().back(), "write " + c.path);
    // The service holds the written bytes (by content hash), and the inode that id.
    const devserver::Oid stored = devserver::hash_blob(c.content);
    EXPECT_EQ(latest(c.path), stored);
    EXPECT_EQ(*control().read_file("acme", "web", c.path), c.content);
    // The new ids are owed: nothing was listed for them, and the content reads back meanwhile.
    EXPECT_EQ(control().count("ListTree"), listed);
    EXPECT_EQ(read_back(file), c.content);
    settle();
    EXPECT_EQ(blob_of(file.addr()), blob_id(stored));
    // Every directory from the root down holds its id in the new tree.
    EXPECT_EQ(tree_of(repo_.addr()), tree_id(latest("")));
    for (const InodeRef& dir : held_) {
      auto rel = engine_->repo_relative_path(dir.addr());
      ASSERT_TRUE(rel);
      EXPECT_EQ(tree_of(dir.addr()), tree_id(latest(*rel))) << *rel;
    }
    EXPECT_TRUE(engine_->file_wal().dirty_keys().empty());
    EXPECT_EQ(read_back(file), c.content);
  }
  // The first flush made the working change; the second used it.
  EXPECT_EQ(control().count("CreateChange"), 1u);
}

TEST_F(FlushTest, EmptyContentIsStoredAsAnEmptyFile) {
  InodeRef file = at("README.md");
  auto stored = run(engine_->flush_stored_content(file.addr(), std::string()));
  ASSERT_TRUE(stored) << to_string(stored.error());
  EXPECT_FALSE(stored->late_error);
  EXPECT_EQ(*control().read_file("acme", "web", "README.md"), "");
  EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"write README.md"});
  settle();
  EXPECT_EQ(blob_of(file.addr()), EMPTY_BLOB_OID);
}

TEST_F(FlushTest, ADetachedInodeSendsNothingAndStaysDirty) {
  InodeRef file = at("ten.txt");
  write(file, "changed");
  EngineTables::records(*engine_).update(file.addr(), [](Inode& i) { i.detached = true; });
  auto flushed = flush(file);
  ASSERT_FALSE(flushed);
  EXPECT_NE(to_ll_error(flushed.error()).get_if<LlError::Stale>(), nullptr) << debug_string(flushed.error());
  EXPECT_EQ(control().count("ApplyOps"), 0u);
  EXPECT_EQ(control().count("CreateChange"), 0u);
  EXPECT_EQ(engine_->file_wal().dirty_keys(), std::vector<InodeNo>{file.addr()});
}

TEST_F(FlushTest, ASwitchWhileAFlushWaitsForTheRepositorySendsNothingIntoTheNewChange) {
  InodeRef file = at("ten.txt");
  write(file, "written before the switch");
  const client::TreeId next_root = root_tree("repo-web", "next");
  std::future<WalResult<void>> waiting;
  {
    // Someone else holds the repository (as a switch does) while the flush starts.
    auto handle = run(engine_->data()->writeable("acme", "web"));
    ASSERT_TRUE(handle) << to_string(handle.error());
    waiting = start(engine_->file_wal().flush(file.addr()));
    ASSERT_TRUE(wait_for_state([&] { return handle_queue(*engine_, "acme", "web") == 1; }));
    const RepoTurn turn = run(engine_->take_turn("acme", "web"));
    ASSERT_TRUE(run(engine_->reset_repo_state_to(turn, next_root)));
  }
  auto flushed = waiting.get();
  ASSERT_FALSE(flushed);
  EXPECT_NE(to_ll_error(flushed.error()).get_if<LlError::Stale>(), nullptr) << debug_string(flushed.error());
  EXPECT_EQ(control().count("ApplyOps"), 0u);
  EXPECT_EQ(control().count("SnapshotChange"), 0u);
  EXPECT_FALSE(engine_->file_wal().has_entry(file.addr()));
}

TEST_F(FlushTest, AFlushOvertakenByAResetSendsNothingEvenWhenItsInodeIsNotHeld) {
  // The epoch alone stops it: the inode is not detached, only the repository moved on.
  InodeRef file = at("ten.txt");
  std::future<LlResult<FlushOutcome>> waiting;
  {
    auto handle = run(engine_->data()->writeable("acme", "web"));
    ASSERT_TRUE(handle);
    waiting = start(engine_->flush_stored_content(file.addr(), "late"));
    ASSERT_TRUE(wait_for_state([&] { return handle_queue(*engine_, "acme", "web") == 1; }));
    engine_->repo_epochs().bump("acme", "web");
  }
  auto flushed = waiting.get();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().get_if<LlError::Stale>(), nullptr) << debug_string(flushed.error());
  EXPECT_EQ(control().count("ApplyOps"), 0u);
}

TEST_F(FlushTest, AFlushWaitsWhileOwedIdsAreSettledAndTheNewerIdsStay) {
  InodeRef a = at("src/a.c");
  InodeRef b = at("src/b.c");
  const InodeNo src = held_.back().addr();
  write(a, "int a = 1;\n");
  write(b, "int b = 2;\n");
  ASSERT_TRUE(flush(a));
  // Settling stops while it reads the newest tree; a commit meanwhile would leave it writing
  // an older tree's ids over what that commit owes. The flush waits for it instead.
  control().close_gate("ListTree");
  auto settling = start(settle_owed(*engine_, "acme", "web"));
  ASSERT_TRUE(control().wait_held("ListTree", 1, kTestPatience));
  auto second = start(engine_->file_wal().flush(b.addr()));
  EXPECT_FALSE(control().wait_count("ApplyOps", 2, 300ms));
  control().open_gate("ListTree");
  ASSERT_TRUE(settling.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(snapshot_messages(), (std::vector<std::string>{"write src/a.c", "write src/b.c"}));
  settle();
  EXPECT_EQ(tree_of(src), tree_id(latest("src")));
  EXPECT_EQ(tree_of(repo_.addr()), tree_id(latest("")));
  EXPECT_EQ(blob_of(a.addr()), blob_id(devserver::hash_blob("int a = 1;\n")));
  EXPECT_EQ(blob_of(b.addr()), blob_id(devserver::hash_blob("int b = 2;\n")));
  EXPECT_EQ(*control().read_file("acme", "web", "src/a.c"), "int a = 1;\n");
}

TEST_F(FlushTest, ACommittedFlushIsNeverSentAgainWhenALaterStepFails) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  InodeRef top = at("ten.txt");
  InodeRef deep = at("src/deep/x.txt");
  const InodeNo deep_dir = held_.back().addr();
  write(top, "first write");
  ASSERT_TRUE(flush(top));  // the working change exists from here on
  std::uint64_t ops = 1;
  // Reading the new commit back fails (the tree listings a flush no longer makes could fail too).
  struct Case {
    const char* method;
    std::string content;  // equal lengths: each write covers the one before
  };
  for (const Case& c : {Case{"GetCommit", "after GetCommit\n"}, Case{"ListTree", "after ListTree!\n"}}) {
    SCOPED_TRACE(c.method);
    write(deep, c.content);
    control().add_fault(devserver::GrpcFault{.method = c.method, .times = -1, .status = 14});
    auto flushed = flush(deep);
    control().clear_faults();
    ASSERT_TRUE(flushed) << debug_string(flushed.error());
    ++ops;
    EXPECT_EQ(control().count("ApplyOps"), ops);
    EXPECT_EQ(*control().read_file("acme", "web", "src/deep/x.txt"), c.content);
    // Clean: no later tick sends the same content again.
    EXPECT_TRUE(engine_->file_wal().dirty_keys().empty());
    clock().advance(1min);
    run(engine_->file_wal().sweep(clock().now_steady()));
    EXPECT_EQ(control().count("ApplyOps"), ops);
    EXPECT_EQ(read_back(deep), c.content);
  }
  EXPECT_EQ(sink->events_matching("flush committed, but the inode's ids were not brought up to date").size(), 1u);
  // Once the ids are needed, the owed path is brought up to date from the newest commit.
  write(top, "second write");
  ASSERT_TRUE(flush(top));
  settle();
  EXPECT_EQ(tree_of(deep_dir), tree_id(latest("src/deep")));
  EXPECT_EQ(blob_of(deep.addr()), blob_id(devserver::hash_blob("after ListTree!\n")));
  EXPECT_EQ(tree_of(repo_.addr()), tree_id(latest("")));
}

// flush_all names only a file whose content is not stored: a store still under way when its
// bound passes (its own, or another's it waits for, as the sweeper's) is waited for to the
// service's answer, not cut off (the service may take a call its client gave up on), and that
// answer decides. The bound is time itself here: the store is answered (the delay ends, the gate
// opens) only once the bound has passed.
TEST_F(FlushTest, FlushAllNamesOnlyFilesWhoseContentIsNotStored) {
  struct Case {
    const char* name;
    bool sweepers;  // the store under way is another's, held at a gate; else flush_all's own, delayed
  };
  InodeRef file = at("ten.txt");
  for (const Case& c : {Case{"its own store, answered after the bound", false},
                        Case{"the sweeper's store, answered after the bound", true}}) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("stored whole: ") + c.name;
    write(file, content);
    std::future<WalResult<void>> sweeping;
    if (c.sweepers) {
      control().close_gate("SnapshotChange");
      sweeping = std::async(std::launch::async, [&] { return flush(file); });
      ASSERT_TRUE(control().wait_held("SnapshotChange", 1, kTestPatience));
    } else {
      control().add_fault(devserver::GrpcFault{.method = "SnapshotChange", .times = 1, .delay_ms = 1500});
    }
    const auto bound = std::chrono::steady_clock::now() + 300ms;
    auto all = std::async(std::launch::async, [&] { return run(engine_->flush_all(bound)); });
    if (c.sweepers) {
      std::this_thread::sleep_until(bound + 100ms);
      control().open_gate("SnapshotChange");
      ASSERT_TRUE(sweeping.get());
    }
    const FlushAllReport report = all.get();
    control().clear_faults();
    EXPECT_TRUE(report.failures.empty()) << report.failures.front().path << ": " << report.failures.front().reason;
    EXPECT_EQ(report.still_dirty, 0u);
    EXPECT_TRUE(engine_->file_wal().dirty_keys().empty());
    EXPECT_EQ(*control().read_file("acme", "web", "ten.txt"), content);
  }
}

TEST_F(FlushTest, AFlushOfAnInodeNoLongerInTheTableIsStaleAndSendsNothing) {
  // A removed file's inode leaves the table once its last holder lets go; a flush that copied
  // its buffer before the removal then finds nothing to store.
  InodeRef file = at("ten.txt");
  const InodeNo addr = file.addr();
  file = InodeRef();
  ASSERT_FALSE(engine_->itable().attr(addr).has_value());
  auto flushed = run(engine_->flush_stored_content(addr, "late"));
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().get_if<LlError::Stale>(), nullptr) << debug_string(flushed.error());
  EXPECT_EQ(control().count("ApplyOps"), 0u);
}

TEST_F(FlushTest, AFileLookedUpAgainAfterALateFailureShowsItsStoredContent) {
  // The directory keeps its old tree until the owed rewrite is settled; a file looked up from it
  // meanwhile (its inode was let go once clean) must still show the content that was stored.
  InodeRef deep = at("src/deep/x.txt");
  const InodeNo addr = deep.addr();
  const std::string content = "a content longer than the one the old tree names\n";
  write(deep, content);
  control().add_fault(devserver::GrpcFault{.method = "ListTree", .times = -1, .status = 14});
  auto flushed = flush(deep);
  control().clear_faults();
  ASSERT_TRUE(flushed) << debug_string(flushed.error());
  deep = InodeRef();  // the last count: the clean inode leaves the table
  ASSERT_FALSE(engine_->itable().attr(addr).has_value());

  InodeRef again = at("src/deep/x.txt");
  auto attr = run(engine_->getattr(again));
  ASSERT_TRUE(attr) << to_string(attr.error());
  EXPECT_EQ(attr->size, content.size());
  EXPECT_EQ(read_back(again), content);
}

TEST_F(FlushTest, FailuresBeforeTheCommitLeaveTheContentDirty) {
  InodeRef file = at("ten.txt");
  write(file, "refused, then stored");
  for (const char* method : {"ApplyOps", "SnapshotChange"}) {
    SCOPED_TRACE(method);
    control().add_fault(devserver::GrpcFault{.method = method, .times = -1, .status = 9});
    auto flushed = flush(file);
    control().clear_faults();
    ASSERT_FALSE(flushed);
    EXPECT_NE(to_ll_error(flushed.error()).get_if<LlError::Data>(), nullptr) << debug_string(flushed.error());
    EXPECT_EQ(engine_->file_wal().dirty_keys(), std::vector<InodeNo>{file.addr()});
  }
  ASSERT_TRUE(flush(file));
  EXPECT_EQ(*control().read_file("acme", "web", "ten.txt"), "refused, then stored");
}

// Several files stored together (a shell command's writes): one request carrying every changed
// file and one snapshot, entries clean afterwards (no later tick sends them again); a file without
// buffered changes needs nothing.
TEST_F(FlushTest, BufferedFilesStoredTogetherGoInOneRequestAndOneSnapshot) {
  InodeRef top = at("ten.txt");
  InodeRef readme = at("README.md");
  InodeRef deep = at("src/deep/x.txt");
  InodeRef untouched = at("src/a.c");
  write(top, "top, rewritten");
  write(readme, "readme, rewritten\n");
  write(deep, "deep, rewritten\n");
  auto failed = run(engine_->store_buffered({deep.addr(), top.addr(), untouched.addr(), readme.addr(), top.addr()}));
  EXPECT_TRUE(failed.empty()) << to_string(failed.front().error);

  const std::vector<devserver::LogEntry> applied = control().log("ApplyOps");
  ASSERT_EQ(applied.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& op : applied.front().fields.at("ops")) paths.push_back(op.at("modify_file").at("path").get<std::string>());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "src/deep/x.txt", "ten.txt"}));
  const std::vector<std::string> messages = snapshot_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.front().rfind("write ", 0), 0u) << messages.front();
  for (const char* path : {"README.md", "src/deep/x.txt", "ten.txt"}) EXPECT_NE(messages.front().find(path), std::string::npos);
  EXPECT_EQ(*control().read_file("acme", "web", "ten.txt"), "top, rewritten");
  EXPECT_EQ(*control().read_file("acme", "web", "README.md"), "readme, rewritten\n");
  EXPECT_EQ(*control().read_file("acme", "web", "src/deep/x.txt"), "deep, rewritten\n");

  EXPECT_TRUE(engine_->file_wal().dirty_keys().empty());
  clock().advance(1min);
  run(engine_->file_wal().sweep(clock().now_steady()));
  EXPECT_EQ(control().count("ApplyOps"), 1u);
  settle();
  EXPECT_EQ(blob_of(deep.addr()), blob_id(devserver::hash_blob("deep, rewritten\n")));
  EXPECT_EQ(tree_of(repo_.addr()), tree_id(latest("")));
  EXPECT_EQ(read_back(top), "top, rewritten");
}

// The service applies a request all or none: one it refuses is followed by each of its files
// stored alone, so each gets its own answer. The refused file stays dirty; the others are stored.
TEST_F(FlushTest, ARefusedRequestOfSeveralFilesIsFollowedByEachFileAlone) {
  InodeRef refused = at("ten.txt");
  InodeRef stored = at("README.md");
  write(refused, "the service refuses this one");
  write(stored, "this one it takes\n");
  devserver::GrpcFault fault{.method = "ApplyOps", .times = -1, .status = 9};
  const nlohmann::json of_ten = {{"modify_file", {{"path", "ten.txt"}}}};
  fault.match = {{"ops", nlohmann::json::array({of_ten})}};
  control().add_fault(fault);
  auto failed = run(engine_->store_buffered({refused.addr(), stored.addr()}));
  control().clear_faults();

  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().addr, refused.addr());
  EXPECT_NE(failed.front().error.get_if<LlError::Data>(), nullptr) << debug_string(failed.front().error);
  EXPECT_EQ(control().count("ApplyOps"), 3u) << "the request of both, then each file alone";
  EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"write README.md"});
  EXPECT_EQ(*control().read_file("acme", "web", "README.md"), "this one it takes\n");
  EXPECT_EQ(*control().read_file("acme", "web", "ten.txt"), "0123456789");
  EXPECT_EQ(engine_->file_wal().dirty_keys(), std::vector<InodeNo>{refused.addr()});
  EXPECT_EQ(read_back(refused), "the service refuses this one");
}

TEST_F(FlushTest, TheSweeperStoresAFileAtTheIdleDelayOrTheMaximumAge) {
  // Ticks at exact instants of the injected clock (the background sweeper reads the same clock,
  // so whichever of the two ticks first stores it).
  InodeRef idle = at("ten.txt");
  write(idle, "first write");
  clock().advance(300ms);
  write(idle, "second write");
  clock().advance(499ms);
  run(engine_->file_wal().sweep(clock().now_steady()));
  EXPECT_EQ(control().count("ApplyOps"), 0u);
  clock().advance(1ms);
  run(engine_->file_wal().sweep(clock().now_steady()));
  ASSERT_TRUE(control().wait_count("SnapshotChange", 1, kTestPatience));
  EXPECT_EQ(*control().read_file("acme", "web", "ten.txt"), "second write");

  // A file written every 400 ms is never idle; it is stored once it has been dirty for 10 s.
  InodeRef busy = at("README.md");
  const auto first = clock().now_steady();
  write(busy, "w0");
  for (int i = 1; clock().now_steady() - first < 9600ms; ++i) {
    clock().advance(400ms);
    write(busy, "w" + std::to_string(i));
    run(engine_->file_wal().sweep(clock().now_steady()));
  }
  EXPECT_EQ(control().count("ApplyOps"), 1u);
  clock().advance(400ms);
  run(engine_->file_wal().sweep(clock().now_steady()));
  ASSERT_TRUE(control().wait_count("SnapshotChange", 2, kTestPatience));
}

TEST_F(FlushTest, ALargeFileRoundTripsByteForByte) {
  InodeRef file = at("ten.txt");
  // As large as one request may carry under the local service's 64 MiB limit (the whole
  // content travels inline in one request, with the path and ids around it).
  std::string content((64u << 20) - 4096, 'k');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;  // xorshift: no two blocks alike
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(content.data() + i, &x, 8);
  }
  write(file, content);
  auto flushed = flush(file);
  ASSERT_TRUE(flushed) << debug_string(flushed.error());
  EXPECT_EQ(latest("ten.txt"), devserver::hash_blob(content));
  settle();
  EXPECT_EQ(blob_of(file.addr()), blob_id(devserver::hash_blob(content)));
  EXPECT_TRUE(read_back(file) == content);
}

TEST_F(FlushTest, AfterASwitchAFlushedAndEvictedFileReadsTheNewRevision) {
  // Written, stored and let go: its inode is evicted, while its clean buffered copy and its
  // number stay behind for the same name.
  InodeRef file = at("README.md");
  const InodeNo old_addr = file.addr();
  write(file, "written on main\n");
  ASSERT_TRUE(flush(file));
  file.release();
  ASSERT_FALSE(engine_->itable().contains(old_addr));

  auto switched = run(engine_->data()->edit_change("acme", "web", client::Revision::bookmark("next")));
  ASSERT_TRUE(switched) << to_string(switched.error());
  ASSERT_TRUE(run(engine_->reset_repo_state("acme", "web")));
  EXPECT_FALSE(engine_->file_wal().has_entry(old_addr));

  InodeRef again = at("README.md");
  EXPECT_NE(again.addr(), old_addr);
  EXPECT_EQ(read_back(again), "next readme\n");
}

// Ids owed after commits: what the engine shows meanwhile is what was stored, for records kept
// and for records let go and made again, for changed and for new names, in a stored directory
// and in one made by mkdir (which the service made for the new file).
TEST_F(FlushTest, WhileIdsAreOwedLookupsReadsAndListingsShowWhatWasStored) {
  InodeRef changed = at("src/deep/x.txt");
  const InodeRef& deep = held_.back();
  auto made = run(engine_->create(deep, "new.txt", 0644));
  ASSERT_TRUE(made) << to_string(made.error());
  auto gen = run(engine_->mkdir(repo_.addr(), "gen", 0755));
  ASSERT_TRUE(gen) << to_string(gen.error());
  held_.push_back(std::move(gen->inode));
  const InodeNo gen_addr = held_.back().addr();
  auto in_gen = run(engine_->create(held_.back(), "g.txt", 0644));
  ASSERT_TRUE(in_gen) << to_string(in_gen.error());
  struct Case {
    std::string path;
    std::string content;
    InodeRef file;
  };
  std::vector<Case> cases;
  cases.push_back({"src/deep/x.txt", "changed deep\n", std::move(changed)});
  cases.push_back({"src/deep/new.txt", "new in deep, longer\n", std::move(made->entry)});
  cases.push_back({"gen/g.txt", "new below a made directory\n", std::move(in_gen->entry)});
  made->open = InodeRef();
  in_gen->open = InodeRef();
  for (Case& c : cases) {
    write(c.file, c.content);
    ASSERT_TRUE(flush(c.file)) << c.path;
  }
  auto listed_names = [&](const std::string& dir) {
    InodeRef d = at(dir);
    auto handle = run(engine_->opendir(d));
    EXPECT_TRUE(handle) << dir;
    std::set<std::string> names;
    if (handle)
      for (const FsEntry& e : engine_->readdir(*handle)) names.insert(e.name);
    return names;
  };
  for (const char* round : {"records kept", "records made again"}) {
    SCOPED_TRACE(round);
    for (Case& c : cases) {
      SCOPED_TRACE(c.path);
      if (std::string(round) == "records made again") {
        const InodeNo addr = c.file.addr();
        c.file = InodeRef();
        ASSERT_FALSE(engine_->itable().contains(addr));
      }
      InodeRef again = at(c.path);
      auto attr = run(engine_->getattr(again));
      ASSERT_TRUE(attr) << to_string(attr.error());
      EXPECT_EQ(attr->size, c.content.size());
      EXPECT_EQ(read_back(again), c.content);
      EXPECT_EQ(*control().read_file("acme", "web", c.path), c.content);
      c.file = std::move(again);
    }
  }
  EXPECT_TRUE(listed_names("src/deep").contains("new.txt"));
  EXPECT_TRUE(listed_names("src/deep").contains("x.txt"));
  EXPECT_EQ(listed_names("gen"), std::set<std::string>{"g.txt"});
  // Once settled, every record holds the service's ids.
  settle();
  for (const Case& c : cases) EXPECT_EQ(blob_of(c.file.addr()), blob_id(latest(c.path))) << c.path;
  EXPECT_EQ(tree_of(repo_.addr()), tree_id(latest("")));
  EXPECT_EQ(tree_of(gen_addr), tree_id(latest("gen")));
}

// Settling holds the repository's write handle while it lists the newest trees; a lookup of a
// name it owes, arriving meanwhile, waits for it rather than answering from the older tree.
TEST_F(FlushTest, ALookupOfAnOwedNameWhileIdsAreSettledWaitsForThem) {
  InodeRef existing = at("src/deep/x.txt");
  const InodeRef& deep = held_.back();
  auto made = run(engine_->create(deep, "late.txt", 0644));
  ASSERT_TRUE(made) << to_string(made.error());
  const InodeNo addr = made->entry.addr();
  made->entry = InodeRef();
  made->open = InodeRef();
  ASSERT_FALSE(engine_->itable().contains(addr));

  control().close_gate("ListTree");
  auto settling = start(settle_owed(*engine_, "acme", "web"));
  ASSERT_TRUE(control().wait_held("ListTree", 1, kTestPatience));
  auto looked = start(engine_->lookup(deep, "late.txt"));
  EXPECT_EQ(looked.wait_for(300ms), std::future_status::timeout);
  control().open_gate("ListTree");
  ASSERT_TRUE(settling.get());
  auto found = looked.get();
  ASSERT_TRUE(found) << to_string(found.error());
  EXPECT_EQ(found->inode.addr(), addr);
}

class RealClockFlushTest : public FlushTest {
 protected:
  EngineOptions engine_options() override {
    EngineOptions o = options();
    o.clock = nullptr;  // the system clocks: the engine's own sweeper decides
    return o;
  }
};

// The engine's own sweeper on the system clocks stores what was written, and not before the file
// has been quiet for the idle delay: the first snapshot comes at least that long after the writes
// began, however busy the machine (how much later is a figure, printed, not a bound).
TEST_F(RealClockFlushTest, TheSweeperStoresTheLastWriteOnceTheFileIsQuiet) {
  InodeRef file = at("ten.txt");
  const auto began = std::chrono::steady_clock::now();
  write(file, "first write");
  write(file, "second write");
  ASSERT_TRUE(control().wait_count("SnapshotChange", 1, kTestPatience));
  const auto after = std::chrono::steady_clock::now() - began;
  std::printf("snapshot arrived %lld ms after the writes began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  EXPECT_GE(after, 500ms);
  // Both writes in one snapshot, unless the machine held the second one back past the idle delay.
  EXPECT_TRUE(wait_for_state([&] { return *control().read_file("acme", "web", "ten.txt") == "second write"; }));
}

class ReadOnlyFlushTest : public FlushTest {
 protected:
  EngineConfig engine_config() override {
    EngineConfig c = config();
    c.access_mode = client::AccessMode::kReadOnly;
    return c;
  }
};

TEST_F(ReadOnlyFlushTest, NothingIsSent) {
  InodeRef file = at("ten.txt");
  auto stored = run(engine_->flush_stored_content(file.addr(), "content"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(to_string(stored.error()), "mount is read-only");
  EXPECT_EQ(control().count("ApplyOps"), 0u);
  EXPECT_EQ(control().count("CreateChange"), 0u);
}

}  // namespace
}  // namespace kivo::core::ll::testing
