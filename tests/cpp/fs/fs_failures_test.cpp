// Path calls whose walk or whose service call fails part way: the call fails, or is decided in its
// repository's turn; a namespace step never runs outside that turn, and the connection and the
// service end agreeing. Faults and gates of the local service place each failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "fs_fixture.hpp"
#include "platform/rt/eager.hpp"
#include "platform/rt/runtime.hpp"
#include "patience.hpp"
#include "task_future.hpp"

namespace kivo::core::fs::testing {
namespace {

using core::testing::start;
using core::testing::start_on;

class FsFailures : public FsServiceTest {
 protected:
  void add_repo(const std::string& name, const nlohmann::json& files) {
    const nlohmann::json repo = {
        {"name", name},
        {"default_bookmark", "main"},
        {"commits", {{{"id", "c1"}, {"message", "one"}, {"files", files}}}},
        {"bookmarks", {{"main", "c1"}}}};
    auto added = control().add_repo("acme", repo);
    ASSERT_TRUE(added) << added.error().message;
  }
  static std::string shown_read(KivoFs& fs, const std::string& path) {
    auto content = run(fs.read(path));
    return content ? *content : error_text(content.error());
  }
};

// The read of a link's target on the way to a new link's parent is refused once, while a write
// of a file of that name waits at the service. The link is refused with that error or decided in
// its turn (the name is taken then); it is never made outside the turn over the written file.
TEST_F(FsFailures, ANamespaceCallWhoseWalkFailsNeverDecidesOutsideItsTurn) {
  add_repo("walk", {{"d/keep.txt", "k\n"}, {"lnk", {{"symlink", "d"}}}});
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string r = "/acme/walk";
  ASSERT_TRUE(run(fs->readdir(r + "/d")));
  ll::KivoLL& engine = *fs->engine();

  control().close_gate("ApplyOps");
  std::future<FsResult<void>> writing = start(fs->write(r + "/d/n", "written\n"));
  ASSERT_TRUE(control().wait_held("ApplyOps", 1, std::chrono::seconds(20)));
  devserver::GrpcFault refused;
  refused.method = "GetBlob";
  refused.status = 9;
  refused.message = "injected refusal";
  control().add_fault(refused);
  std::future<FsResult<void>> linking = start(fs->symlink("elsewhere", r + "/lnk/n"));
  // Refused at once, or queued for its turn behind the write.
  EXPECT_TRUE(wait_for_state([&] {
    return linking.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           engine.repo_turns().waiting() >= 1;
  }));
  control().open_gate("ApplyOps");
  EXPECT_EQ(outcome(writing.get()), "ok");
  const FsResult<void> linked = linking.get();
  EXPECT_FALSE(linked) << "the link was made over the written file";
  EXPECT_EQ(shown_read(*fs, r + "/d/n"), "written\n");
  EXPECT_EQ(stored("walk", "d/n"), "written\n");
}

// A removal whose caller stopped waiting while the step still waited for its turn (behind a removal
// the service holds), the cancellation not yet delivered to its task (its worker busy): the
// caller's next calls (a directory made and removed, the barrier the interleaving test uses) come
// after it, and once they are done the file is where it was, here and at the service. The step
// reads the flag its caller set at once and does not start; it never runs after them.
TEST_F(FsFailures, ARemovalWhoseCallerLeftBeforeItsTurnNeverRunsAfterTheCallersNextCalls) {
  add_repo("left", {{"f.txt", "f\n"}, {"g.txt", "g\n"}});
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string r = "/acme/left";
  ASSERT_TRUE(run(fs->read(r + "/f.txt")));
  ASSERT_TRUE(run(fs->read(r + "/g.txt")));
  ll::KivoLL& engine = *fs->engine();

  control().close_gate("ApplyOps");
  std::future<FsResult<void>> holding = start(fs->rm(r + "/g.txt", false, false));
  ASSERT_TRUE(control().wait_held("ApplyOps", 1, std::chrono::seconds(20)));
  // The removal as the binding starts a call: on an EagerStart's executor, with a cancellation slot.
  platform::rt::EagerStart eager(platform::rt::Runtime::global().executor());
  eager.hand_off();
  const platform::rt::EagerExecutor ex = eager.executor();
  asio::cancellation_signal cancel;
  bool done = false;  // on the task's executor, as the signal
  std::promise<void> ended;
  asio::co_spawn(ex, fs->rm(r + "/f.txt", false, false),
                 asio::bind_cancellation_slot(cancel.slot(), [&done, &ended](std::exception_ptr, FsResult<void>) {
                   done = true;
                   ended.set_value();
                 }));
  EXPECT_TRUE(wait_for_state([&] { return engine.repo_turns().waiting() >= 1; }));
  // The caller stops waiting: its flag at once; the cancellation itself is still on its way.
  ex.request_cancel();
  std::future<FsResult<void>> made = start(fs->mkdir(r + "/barrier", false));
  EXPECT_TRUE(wait_for_state([&] { return engine.repo_turns().waiting() >= 2; }));
  control().open_gate("ApplyOps");
  EXPECT_EQ(outcome(holding.get()), "ok");
  EXPECT_EQ(outcome(made.get()), "ok");
  EXPECT_EQ(outcome(run(fs->rm(r + "/barrier", true, false))), "ok");
  EXPECT_EQ(shown_read(*fs, r + "/f.txt"), "f\n");
  EXPECT_EQ(stored("left", "f.txt"), "f\n");
  // The cancellation reaches the task now, unless it has ended (a signal emitted after that would
  // reach the ended task's handler).
  std::promise<void> emitted;
  asio::post(ex, [&cancel, &done, &emitted] {
    if (!done) cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  ended.get_future().wait();
  // Nothing of it later either.
  EXPECT_EQ(shown_read(*fs, r + "/f.txt"), "f\n");
  EXPECT_EQ(stored("left", "f.txt"), "f\n");
}

// Stops the task that records the engine's event `message` there, its worker blocked, until the
// test lets it go: what the test does meanwhile lands between the statements around the event.
class PauseAtEvent final : public platform::tracing::Sink {
 public:
  explicit PauseAtEvent(std::string message) : message_(std::move(message)) {}
  platform::tracing::Level min_level() const override { return platform::tracing::Level::Trace; }
  void on_span_open(const platform::tracing::SpanRecord&) override {}
  void on_span_close(std::uint64_t) override {}
  void on_event(const platform::tracing::EventRecord& e) override {
    if (e.message != message_) return;
    std::unique_lock lk(m_);
    if (paused_) return;
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lk, [&] { return resumed_; });
  }
  bool wait_paused() {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, std::chrono::seconds(60), [&] { return paused_; });
  }
  void resume() {
    std::lock_guard lk(m_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  const std::string message_;
  std::mutex m_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool resumed_ = false;
};

// A directory made by mkdir inside a stored directory that another connection's removal made the
// service prune (this connection's next commit recorded that): a listing here settles the owed
// ids, finds the directory gone, and drops its local stand-in, while the mkdir has placed its new
// directory there and not yet marked it made here. The drop waits for the mkdir's turn: the new directory stays, with its parent shown as a
// local one (mkdir reported success; the directory is there).
TEST_F(FsFailures, APrunedDirectorysDropWaitsForAMkdirInIt) {
  add_repo("prune", {{"d/f.txt", "f\n"}, {"keep.txt", "k\n"}, {".gitignore", "*.log\n"}});
  control().set_prune_empty_dirs(true);
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string r = "/acme/prune";
  // A local stand-in for d (an ignored file written and removed there), and ids owed down to d/f.txt.
  ASSERT_EQ(outcome(run(fs->write(r + "/d/x.log", "x\n"))), "ok");
  ASSERT_EQ(outcome(run(fs->rm(r + "/d/x.log", false, false))), "ok");
  ASSERT_EQ(outcome(run(fs->write(r + "/d/f.txt", "f2\n"))), "ok");
  ASSERT_EQ(run(fs->flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(60))).still_dirty, 0u);
  // Another connection on the same change removes the only stored file below d: the service prunes d.
  auto change = run(fs->engine()->current_change("acme", "prune"));
  ASSERT_TRUE(change);
  auto b = make_fs();
  ASSERT_TRUE(b);
  ASSERT_TRUE(run(b->engine()->edit_change("acme", "prune", client::Revision::change(change->first))));
  ASSERT_EQ(outcome(run(b->rm(r + "/d/f.txt", false, false))), "ok");
  ASSERT_EQ(stored("prune", "d/f.txt"), "<absent>");
  // This connection's next commit (a file stored elsewhere) records the pruned tree too.
  ASSERT_EQ(outcome(run(fs->write(r + "/keep.txt", "k2\n"))), "ok");
  ASSERT_EQ(run(fs->flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(60))).still_dirty, 0u);

  auto pause = std::make_shared<PauseAtEvent>("mkdir: placed");
  std::future<FsResult<void>> making;
  {
    platform::tracing::ScopedSink installed(pause);
    making = start_on(platform::rt::Runtime::global().worker(0), fs->mkdir(r + "/d/new", false));
    ASSERT_TRUE(pause->wait_paused());
    // The listing settles what this connection owes, on another worker.
    std::future<FsResult<std::vector<std::string>>> listing =
        start_on(platform::rt::Runtime::global().worker(1), fs->readdir(r));
    EXPECT_TRUE(listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
    pause->resume();
  }
  EXPECT_EQ(outcome(making.get()), "ok");
  EXPECT_TRUE(run(fs->exists(r + "/d/new"))) << "mkdir reported success and the directory went";
  EXPECT_EQ(outcome(run(fs->readdir(r + "/d")), [](const std::vector<std::string>& n) { return "ok: " + joined(n); }),
            "ok: new");
  control().set_prune_empty_dirs(false);
}

// What the service holds at `path` of the repository's working tree: "<absent>", the content of
// a file (with " +x" when executable), or "-> target" for a link.
std::string held_at(devserver::Controller& control, const std::string& repo, const std::string& path) {
  auto tree = control.tree("acme", repo);
  if (!tree) return "<no tree>";
  const devserver::PathEntry* entry = tree->find(path);
  if (entry == nullptr) return "<absent>";
  auto content = control.read_file("acme", repo, path);
  if (!content) return "<unreadable>";
  if (entry->kind == devserver::EntryKind::kSymlink) return "-> " + *content;
  return *content + (entry->mode == 0100755 ? " +x" : "");
}

// A namespace call whose operation the service applied, and whose answer, snapshot or commit read
// failed: the call fails with its error, and the next call on what it touched answers as the
// service is: a retry finds the file gone, a write after a failed removal is stored.
TEST_F(FsFailures, ACallAppliedButNotRecordedLeavesTheNextCallAnsweringAsTheServiceIs) {
  struct Fault {
    const char* what;
    devserver::GrpcFault fault;
  };
  const auto fault = [](std::string method, int status, bool after_apply, int times) {
    devserver::GrpcFault f;
    f.method = std::move(method);
    f.status = status;
    f.after_apply = after_apply;
    f.times = times;
    f.message = "injected refusal";
    return f;
  };
  const std::vector<Fault> faults = {
      {"the snapshot refused", fault("SnapshotChange", 9, false, 1)},
      {"the commit not read back", fault("GetCommit", 9, false, 1)},
      {"the answer lost on every retry", fault("ApplyOps", 14, true, -1)},
  };
  using Call = std::function<Task<FsResult<void>>(KivoFs&)>;
  struct Case {
    const char* what;
    Call call;
    Call retry;                // the natural next call
    std::string retried;       // its outcome
    std::vector<std::pair<std::string, std::string>> shown;       // path -> what reading it gives
    std::vector<std::pair<std::string, std::string>> at_service;  // after everything is stored
  };
  const std::string r = "/acme/applied";
  const std::vector<Case> cases = {
      {"rm, then rm again and a write",
       [&](KivoFs& fs) { return fs.rm(r + "/f.txt", false, false); },
       [&](KivoFs& fs) { return fs.rm(r + "/f.txt", false, false); },
       "NotFound: path not found: " + r + "/f.txt",
       {{r + "/f.txt", "NotFound: path not found: " + r + "/f.txt"}},
       {{"f.txt", "<absent>"}}},
      {"mv, then mv again",
       [&](KivoFs& fs) { return fs.mv(r + "/f.txt", r + "/d/f.txt"); },
       [&](KivoFs& fs) { return fs.mv(r + "/f.txt", r + "/d/f.txt"); },
       "NotFound: path not found: " + r + "/f.txt",
       {{r + "/d/f.txt", "one\n"}},
       {{"f.txt", "<absent>"}, {"d/f.txt", "one\n"}}},
      {"mv of a directory, then a write below it",
       [&](KivoFs& fs) { return fs.mv(r + "/d", r + "/e"); },
       [&](KivoFs& fs) { return fs.write(r + "/e/g.txt", "g2\n"); },
       "ok",
       {{r + "/e/g.txt", "g2\n"}},
       {{"d/g.txt", "<absent>"}, {"e/g.txt", "g2\n"}}},
      {"chmod, then a write",
       [&](KivoFs& fs) { return fs.chmod(r + "/f.txt", 0755); },
       [&](KivoFs& fs) { return fs.write(r + "/f.txt", "two\n"); },
       "ok",
       {{r + "/f.txt", "two\n"}},
       {{"f.txt", "two\n +x"}}},
      {"symlink, then symlink again",
       [&](KivoFs& fs) { return fs.symlink("f.txt", r + "/lnk"); },
       [&](KivoFs& fs) { return fs.symlink("f.txt", r + "/lnk"); },
       "AlreadyExists: path already exists: " + r + "/lnk",
       {{r + "/lnk", "one\n"}},
       {{"lnk", "-> f.txt"}}},
      {"a new file's write, then an append",
       [&](KivoFs& fs) { return fs.write(r + "/n.txt", "new\n"); },
       [&](KivoFs& fs) { return fs.append(r + "/n.txt", "more\n"); },
       "ok",
       {{r + "/n.txt", "new\nmore\n"}},
       {{"n.txt", "new\nmore\n"}}},
  };
  for (const Fault& f : faults) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.what) + ": " + c.what);
      server().reset(true);
      add_repo("applied", {{"f.txt", "one\n"}, {"d/g.txt", "g\n"}});
      auto fs = make_fs();
      ASSERT_TRUE(fs);
      ASSERT_TRUE(run(fs->read(r + "/f.txt")));
      ASSERT_TRUE(run(fs->read(r + "/d/g.txt")));
      control().add_fault(f.fault);
      EXPECT_FALSE(run(c.call(*fs))) << "the call reported success";
      control().clear_faults();
      EXPECT_EQ(outcome(run(c.retry(*fs))), c.retried);
      for (const auto& [path, expect] : c.shown) EXPECT_EQ(shown_read(*fs, path), expect) << path;
      ll::FlushAllReport report = run(fs->flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
      EXPECT_EQ(report.still_dirty, 0u);
      for (const auto& [path, expect] : c.at_service) EXPECT_EQ(held_at(control(), "applied", path), expect) << path;
    }
  }
}

}  // namespace
}  // namespace kivo::core::fs::testing
