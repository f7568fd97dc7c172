// The text of a conflicted file through the engine: its sides read from the local service and
// rendered, one build per inode shared by concurrent requests, and nothing kept when a side
// cannot be read.
#include <chrono>
#include <thread>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/read/conflict.hpp"
#include "inspect.hpp"
#include "patience.hpp"
#include "write_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class ConflictTextTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server(kWriteFixture); }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    EngineServiceTest::SetUp();
    engine_ = make_engine();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(run(engine_->ensure_repo("acme", "web")));
    root_ = repo_root(*engine_, "acme", "web", "repo-web", "conflicted");
  }

  // The sides the service lists for `path` at the bookmark "conflicted".
  ConflictSides sides_of(const std::string& path) {
    auto tree = control().tree("acme", "web", devserver::Revision::of_bookmark("conflicted"));
    EXPECT_TRUE(tree);
    ConflictSides sides;
    for (const auto& c : tree->conflicts) {
      if (c.path != path) continue;
      for (const auto& a : c.adds) sides.adds.push_back(blob_id(a));
      for (const auto& r : c.removes) sides.removes.push_back(blob_id(r));
    }
    EXPECT_FALSE(sides.adds.empty()) << path;
    return sides;
  }

  // A conflicted file below the repository root, as lookup makes it.
  InodeRef conflicted_file(const std::string& name, ConflictSides sides) {
    return make_child(*engine_, root_.addr(), name, InodeType::kFile, InodeBacking::tracked(BackingOid{std::move(sides)}));
  }

  std::shared_ptr<KivoLL> engine_;
  InodeRef root_;
};

TEST_F(ConflictTextTest, TwoAndThreeSidedConflictsRenderFromTheServiceSides) {
  struct Case {
    const char* path;
    const char* text;
  };
  for (const Case& c : {
           Case{"two.txt",
                "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nB1\n------- base\nb\n+++++++ side #2\nB2\n"
                ">>>>>>> conflict 1 of 1 ends\nc\n"},
           Case{"three.txt",
                "one\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nTWO-1\n------- base #1\ntwo\n+++++++ side #2\n"
                "TWO-2\n------- base #2\ntwo\n+++++++ side #3\nTWO-3\n>>>>>>> conflict 1 of 1 ends\nthree\n"},
       }) {
    SCOPED_TRACE(c.path);
    InodeRef file = conflicted_file(c.path, sides_of(c.path));
    auto text = run(engine_->conflict_text(file.addr(), sides_of(c.path)));
    ASSERT_TRUE(text) << to_string(text.error());
    EXPECT_EQ((*text)->view(), c.text);
    EXPECT_TRUE(engine_->conflicts()->memory_holds(file.addr()));
  }
}

TEST_F(ConflictTextTest, TextIsBuiltOnceAndServedFromTheCacheWhateverTheSides) {
  InodeRef file = conflicted_file("two.txt", sides_of("two.txt"));
  auto first = run(engine_->conflict_text(file.addr(), sides_of("two.txt")));
  ASSERT_TRUE(first);
  const std::uint64_t reads = control().count("GetBlob");
  EXPECT_EQ(reads, 3u);
  // Other sides on the request: the cached text is the answer, and nothing is read.
  auto again = run(engine_->conflict_text(file.addr(), sides_of("three.txt")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // the same shared buffer, not a copy
  EXPECT_EQ(control().count("GetBlob"), reads);
}

TEST_F(ConflictTextTest, AFailedSideReadFailsTheRequestAndLeavesNothingCached) {
  InodeRef file = conflicted_file("three.txt", sides_of("three.txt"));
  devserver::GrpcFault fault;
  fault.method = "GetBlob";
  fault.status = 5;  // NOT_FOUND: not retried
  control().add_fault(fault);

  auto failed = run(engine_->conflict_text(file.addr(), sides_of("three.txt")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fault_message(failed.error()).starts_with("External error => fetch failed, source: get_blob on "))
      << debug_string(failed.error());
  EXPECT_FALSE(engine_->conflicts()->memory_holds(file.addr()));

  // The next request builds the text anew.
  auto built = run(engine_->conflict_text(file.addr(), sides_of("three.txt")));
  ASSERT_TRUE(built) << to_string(built.error());
  EXPECT_TRUE((*built)->view().starts_with("one\n<<<<<<< conflict 1 of 1\n"));
}

TEST_F(ConflictTextTest, TheFirstFailedReadEndsTheBuildWhileOtherSidesAreStillOutstanding) {
  InodeRef file = conflicted_file("three.txt", sides_of("three.txt"));
  control().close_gate("GetBlob");
  devserver::GrpcFault fault;
  fault.method = "GetBlob";
  fault.status = 7;  // PERMISSION_DENIED: not retried
  control().add_fault(fault);

  // Five sides, four distinct blobs: the two equal bases share one download.
  auto pending = start(engine_->conflict_text(file.addr(), sides_of("three.txt")));
  ASSERT_TRUE(control().wait_held("GetBlob", 4, kTestPatience));
  control().release("GetBlob", 1);  // this one takes the fault; three stay at the gate
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto failed = pending.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fault_message(failed.error()).starts_with("External error => fetch failed, source: "));
  EXPECT_EQ(control().held("GetBlob"), 3);
  control().open_gate("GetBlob");
}

TEST_F(ConflictTextTest, ConcurrentRequestsForOneInodeShareOneSetOfReads) {
  InodeRef file = conflicted_file("two.txt", sides_of("two.txt"));
  control().close_gate("GetBlob");
  auto first = start(engine_->conflict_text(file.addr(), sides_of("two.txt")));
  ASSERT_TRUE(control().wait_held("GetBlob", 3, kTestPatience));
  auto second = start(engine_->conflict_text(file.addr(), sides_of("two.txt")));
  // Were the second request to build on its own, its reads would reach the gate too.
  EXPECT_FALSE(control().wait_held("GetBlob", 4, 300ms));
  control().open_gate("GetBlob");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(control().count("GetBlob"), 3u);
}

TEST_F(ConflictTextTest, RequestsThatCannotBeServedFailBeforeAnyRead) {
  InodeRef file = conflicted_file("two.txt", sides_of("two.txt"));
  ConflictSides two_adds_two_removes = sides_of("three.txt");
  two_adds_two_removes.adds.pop_back();
  struct Case {
    const char* what;
    InodeNo addr;
    ConflictSides sides;
    const char* message;
  };
  for (const Case& c : {
           Case{"sides of a shape no text fits", file.addr(), two_adds_two_removes,
                "cannot render conflict sides: 2 adds and 2 removes (one more add than removes is needed)"},
           Case{"no add at all", file.addr(), ConflictSides{},
                "cannot render conflict sides: 0 adds and 0 removes (one more add than removes is needed)"},
           Case{"an inode outside the table", 9999, sides_of("two.txt"), "not a fault: Stale { addr: 9999 }"},
       }) {
    SCOPED_TRACE(c.what);
    auto text = run(engine_->conflict_text(c.addr, c.sides));
    ASSERT_FALSE(text);
    EXPECT_EQ(fault_message(text.error()), c.message);
  }
  EXPECT_EQ(control().count("GetBlob"), 0u);
  EXPECT_FALSE(engine_->conflicts()->memory_holds(file.addr()));
}

}  // namespace
}  // namespace kivo::core::ll::testing
