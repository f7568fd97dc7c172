// Path calls whose turn comes after another call changed what they had resolved: reads, listings
// and looks at a path racing a change switch, and writes and appends queued behind the removal or
// replacement of their file. A path call acts on the path as it is when its turn comes: it never
// answers "stale", and what it reads is one revision whole. The windows are placed by the local
// service's gates (the racing call held at a service method) and by the engine's own spans (the
// queued call seen to have reached the engine), never by time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fs_fixture.hpp"
#include "patience.hpp"
#include "task_future.hpp"

namespace kivo::core::fs::testing {
namespace {

using core::testing::start;
using core::testing::start_on;

std::string pattern(std::size_t size, char first) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 19);
  return out;
}

// Over one piece of a read (4 MiB), so that a read of it is more than one engine read.
const std::string kBigMain = pattern(6u << 20, 'a');
const std::string kBigNext = pattern(6u << 20, 'A');

// Holds the task that opens the engine's `nth` read of content (span "read" or "read_whole") at
// that point, its worker blocked, until the test lets it go: what the test does meanwhile lands
// inside that read.
class PauseAtRead final : public platform::tracing::Sink {
 public:
  explicit PauseAtRead(int nth) : nth_(nth) {}
  platform::tracing::Level min_level() const override { return platform::tracing::Level::Debug; }
  void on_event(const platform::tracing::EventRecord&) override {}
  void on_span_close(std::uint64_t) override {}
  void on_span_open(const platform::tracing::SpanRecord& s) override {
    if (s.target != "kivo_core::kivo_ll" || (s.name != "read" && s.name != "read_whole")) return;
    std::unique_lock lk(m_);
    if (++seen_ != nth_) return;
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lk, [&] { return resumed_; });
  }
  // True once the read is held there; false when `done` became ready first (the read never
  // made that many engine reads).
  template <class T>
  bool paused_before(std::future<T>& done) {
    for (int i = 0; i < 60000; ++i) {
      {
        std::unique_lock lk(m_);
        if (changed_.wait_for(lk, std::chrono::milliseconds(1), [&] { return paused_; })) return true;
      }
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    }
    return false;
  }
  void resume() {
    std::lock_guard lk(m_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  const int nth_;
  std::mutex m_;
  std::condition_variable changed_;
  int seen_ = 0;
  bool paused_ = false;
  bool resumed_ = false;
};

class FsRaces : public FsServiceTest {
 protected:
  // acme/race: "main" and "next", two commits differing in every file the cases read; "main"
  // also holds an ignored stored file (logs/app.log).
  void add_race_repo() {
    const nlohmann::json repo = {
        {"name", "race"},
        {"default_bookmark", "main"},
        {"commits",
         {{{"id", "c1"},
           {"message", "one"},
           {"files",
            {{"a/b/c/f.txt", "one\n"},
             {"d/big.bin", kBigMain},
             {"top.txt", "top\n"},
             {".gitignore", "*.log\n"},
             {"logs/app.log", "stored log\n"}}}},
          {{"id", "c2"},
           {"parents", {"c1"}},
           {"message", "two"},
           {"files", {{"a/b/c/f.txt", "two\n"}, {"a/b/c/g.txt", "g\n"}, {"d/big.bin", kBigNext}}}}}},
        {"bookmarks", {{"main", "c1"}, {"next", "c2"}}}};
    auto added = control().add_repo("acme", repo);
    ASSERT_TRUE(added) << added.error().message;
  }

  // The file's content, or the error reading it gave.
  static std::string shown_read(KivoFs& fs, const std::string& path) {
    auto content = run(fs.read(path));
    return content ? *content : error_text(content.error());
  }

  // Waits until the engine opened a span named `name` (the queued call has reached the engine).
  static bool wait_for_span(const platform::tracing::CapturingSink& sink, const std::string& name) {
    for (int i = 0; i < 20000; ++i) {
      for (const auto& span : sink.spans()) {
        if (span.name == name && span.target == "kivo_core::kivo_ll") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// The call is held at the service (the gate of `method` closed) after it resolved part of its
// path, a switch to "next" completes meanwhile (dropping every inode of the repository, the
// directories the call had walked through among them), then the call goes on. It gives what one
// of the two revisions holds, never an error.
TEST_F(FsRaces, ReadsListingsAndLooksRacingASwitchSeeOneRevisionWhole) {
  add_race_repo();
  struct Case {
    const char* what;
    std::string warm;    // resolved first, so that the call's walk starts from its inodes
    std::string method;  // where the call is held
    std::function<Task<std::string>(KivoFs&)> call;
    std::vector<std::string> allowed;
  };
  const auto shown = [](auto result, auto show) -> std::string { return result ? show(*result) : error_text(result.error()); };
  const std::vector<Case> cases = {
      {"read below a directory listed during the switch", "/acme/race/a/b", "ListTree",
       [&](KivoFs& fs) -> Task<std::string> {
         co_return shown(co_await fs.read("/acme/race/a/b/c/f.txt"), [](const std::string& s) { return s; });
       },
       {"one\n", "two\n"}},
      {"stat below a directory listed during the switch", "/acme/race/a/b", "ListTree",
       [&](KivoFs& fs) -> Task<std::string> {
         co_return shown(co_await fs.stat("/acme/race/a/b/c/f.txt"), attr_text);
       },
       {"File 4 644"}},
      {"exists below a directory listed during the switch", "/acme/race/a/b", "ListTree",
       [](KivoFs& fs) -> Task<std::string> { co_return (co_await fs.exists("/acme/race/a/b/c/f.txt")) ? "true" : "false"; },
       {"true"}},
      {"readdir of a directory below one listed during the switch", "/acme/race/a/b", "ListTree",
       [&](KivoFs& fs) -> Task<std::string> {
         co_return shown(co_await fs.readdir("/acme/race/a/b/c"), joined);
       },
       {"f.txt", "f.txt,g.txt"}},
      {"read of a file of two pieces whose content is downloaded during the switch", "/acme/race/d", "GetBlob",
       [&](KivoFs& fs) -> Task<std::string> {
         co_return shown(co_await fs.read("/acme/race/d/big.bin"), [](const std::string& s) {
           return s == kBigMain ? std::string("main") : s == kBigNext ? std::string("next") : "a mix of " + std::to_string(s.size()) + " bytes";
         });
       },
       {"main", "next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = make_fs();
    ASSERT_TRUE(fs);
    ASSERT_TRUE(run(fs->stat(c.warm))) << c.warm;
    control().close_gate(c.method);
    std::future<std::string> racing = start(c.call(*fs));
    const bool held = control().wait_held(c.method, 1, std::chrono::seconds(20));
    EXPECT_TRUE(held);
    auto switched = run(fs->engine()->edit_change("acme", "race", client::Revision::bookmark("next")));
    control().open_gate(c.method);
    EXPECT_TRUE(switched) << (switched ? "" : to_string(switched.error()));
    const std::string got = racing.get();
    EXPECT_TRUE(std::find(c.allowed.begin(), c.allowed.end(), got) != c.allowed.end()) << got;
    // And afterwards, the switched revision.
    EXPECT_EQ(shown(run(fs->read("/acme/race/a/b/c/f.txt")), [](const std::string& s) { return s; }), "two\n");
  }
}

// A whole-file write that lands while a read is under way (the reading task held where it asks
// the engine for content): the read gives the old content or the new one, whole, its length its
// own; never pieces of both, never one content cut to the other's size.
TEST_F(FsRaces, AWholeFileWriteLandingInsideAReadIsSeenWholeOrNotAtAll) {
  const std::string small_new = pattern(32u << 20, 'N');
  struct Case {
    const char* what;
    std::string path;
    const std::string& before;
    const std::string& after;
    int paused_at;  // the engine read the reader is held at
  };
  const std::string top = "top\n";
  const std::vector<Case> cases = {
      {"a file of two pieces, between them", "/acme/race/d/big.bin", kBigMain, kBigNext, 2},
      {"a small file overwritten by a large one, once its size is known", "/acme/race/top.txt", top, small_new, 1},
  };
  auto& runtime = platform::rt::Runtime::global();
  ASSERT_GE(runtime.workers(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server().reset(true);
    add_race_repo();
    auto fs = make_fs();
    ASSERT_TRUE(fs);
    ASSERT_EQ(shown_read(*fs, c.path), c.before);  // its content at hand: nothing waits for the service
    auto pause = std::make_shared<PauseAtRead>(c.paused_at);
    platform::tracing::ScopedSink installed(pause);
    std::future<FsResult<std::string>> reading = start_on(runtime.worker(0), fs->read(c.path));
    const bool held = pause->paused_before(reading);
    std::future<FsResult<void>> writing = start_on(runtime.worker(1), fs->write(c.path, c.after));
    const FsResult<void> wrote = writing.get();
    pause->resume();
    EXPECT_TRUE(wrote) << error_text(wrote.error());
    const FsResult<std::string> got = reading.get();
    ASSERT_TRUE(got) << error_text(got.error());
    EXPECT_TRUE(*got == c.before || *got == c.after)
        << "held: " << held << "; " << got->size() << " bytes starting " << got->substr(0, 12);
    EXPECT_TRUE(shown_read(*fs, c.path) == c.after);
  }
}

// A write or an append that resolved its file, then waited for it while a removal or a move onto
// it (held at the service) went on, lands at the path it names once its turn comes: the file is
// made again (with its directories) or the moved file takes the content.
TEST_F(FsRaces, WritesQueuedBehindARemovalOrAReplacementLandAtTheirPath) {
  add_race_repo();
  struct Case {
    const char* what;
    std::function<Task<FsResult<void>>(KivoFs&)> blocker;  // held at ApplyOps
    bool append;
    std::string path;
    std::string expect;  // the file's content afterwards, here and at the service
  };
  const std::string f = "/acme/race/a/b/c/f.txt";
  const std::vector<Case> cases = {
      {"write behind rm", [&](KivoFs& fs) { return fs.rm(f, false, false); }, false, f, "new\n"},
      {"append behind rm", [&](KivoFs& fs) { return fs.rm(f, false, false); }, true, f, "new\n"},
      {"write behind rm -r of its directory", [&](KivoFs& fs) { return fs.rm("/acme/race/a/b/c", true, false); }, false, f,
       "new\n"},
      {"write behind a move onto it", [&](KivoFs& fs) { return fs.mv("/acme/race/top.txt", f); }, false, f, "new\n"},
      {"append behind a move onto it", [&](KivoFs& fs) { return fs.mv("/acme/race/top.txt", f); }, true, f,
       "top\nnew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server().reset(true);
    add_race_repo();
    auto fs = make_fs();
    ASSERT_TRUE(fs);
    ASSERT_TRUE(run(fs->read(f)));  // its content at hand: the queued call waits only for the file
    auto sink = std::make_shared<platform::tracing::CapturingSink>(platform::tracing::Level::Debug);
    platform::tracing::ScopedSink installed(sink);
    control().close_gate("ApplyOps");
    std::future<FsResult<void>> blocking = start(c.blocker(*fs));
    const bool held = control().wait_held("ApplyOps", 1, std::chrono::seconds(20));
    EXPECT_TRUE(held);
    sink->clear();
    std::future<FsResult<void>> queued = start(c.append ? fs->append(c.path, "new\n") : fs->write(c.path, "new\n"));
    const bool reached = wait_for_span(*sink, c.append ? "write" : "replace_content");
    control().open_gate("ApplyOps");
    EXPECT_TRUE(reached);
    const FsResult<void> blocked = blocking.get();
    // rm -r finds the directory made again not empty when the write came first; any other
    // outcome of the removal is the call's own.
    if (!blocked) {
      EXPECT_TRUE(std::string(c.what).find("rm -r") != std::string::npos) << error_text(blocked.error());
      EXPECT_NE(error_text(blocked.error()).find("not empty"), std::string::npos) << error_text(blocked.error());
    }
    const FsResult<void> done = queued.get();
    EXPECT_TRUE(done) << error_text(done.error());
    EXPECT_EQ(shown_read(*fs, c.path), c.expect);
    ll::FlushAllReport report = run(fs->flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(report.still_dirty, 0u);
    EXPECT_EQ(stored("race", "a/b/c/f.txt"), c.expect);
  }
}

// A namespace call queued behind others (the first held at the service, holding the repository's
// turn; each next one seen waiting for the turn) decides on the names as its turn finds them,
// not as it looked at them before: a recursive mkdir or a write's making of its directories does
// not turn a file made meanwhile into a directory, rm does not remove a directory made meanwhile
// in place of the file it saw, and a recursive copy and a move onto its destination do not
// replace or drop what the other put there.
TEST_F(FsRaces, NamespaceCallsQueuedBehindOthersDecideInTheirTurn) {
  using Call = std::function<Task<FsResult<void>>(KivoFs&)>;
  struct Case {
    const char* what;
    Call prepare;              // run first, when given
    Call blocker;              // held at ApplyOps
    std::vector<Call> queued;  // each started once the one before waits for the turn
    std::vector<std::string> outcomes;  // of the blocker, then of each queued call
    std::vector<std::pair<std::string, std::string>> shown;  // path -> what reading it gives here
    std::vector<std::pair<std::string, std::string>> at_service;
  };
  const std::string r = "/acme/race";
  const std::vector<Case> cases = {
      {"mkdir -p through a file created while it waited",
       nullptr, [&](KivoFs& fs) { return fs.write(r + "/a/n.txt", "made\n"); },
       {[&](KivoFs& fs) { return fs.mkdir(r + "/a/n.txt/deeper", true); }},
       {"ok", "AlreadyExists: path already exists: " + r + "/a/n.txt/deeper"},
       {{r + "/a/n.txt", "made\n"}},
       {{"a/n.txt", "made\n"}}},
      {"a write's new directories through a file created while it waited",
       nullptr, [&](KivoFs& fs) { return fs.write(r + "/a/n.txt", "made\n"); },
       {[&](KivoFs& fs) { return fs.write(r + "/a/n.txt/f.txt", "below\n"); }},
       {"ok", "AlreadyExists: path already exists: " + r + "/a/n.txt"},
       {{r + "/a/n.txt", "made\n"}},
       {{"a/n.txt", "made\n"}, {"a/n.txt/f.txt", "<absent>"}}},
      {"rm of a file a directory took the place of while it waited",
       nullptr, [&](KivoFs& fs) { return fs.rm(r + "/top.txt", false, false); },
       {[&](KivoFs& fs) { return fs.mkdir(r + "/top.txt", false); },
        [&](KivoFs& fs) { return fs.rm(r + "/top.txt", false, false); }},
       {"ok", "ok", "IsDirectory: path is a directory: " + r + "/top.txt"},
       {{r + "/top.txt", "IsDirectory: path is a directory: " + r + "/top.txt"}},
       {{"top.txt", "<absent>"}}},
      {"a move onto the directory a recursive copy is filling",
       nullptr, [&](KivoFs& fs) { return fs.cp(r + "/a/b/c", r + "/copy", true); },
       {[&](KivoFs& fs) { return fs.mv(r + "/d", r + "/copy"); }},
       {"ok", "Ll/NotEmpty: 'copy' in inode {ino:" + r + "} is not empty"},
       {{r + "/copy/f.txt", "one\n"}, {r + "/d/big.bin", "main"}},
       {{"copy/f.txt", "one\n"}, {"d/big.bin", "main"}}},
      {"a recursive copy onto the empty directory a move is replacing",
       nullptr, [&](KivoFs& fs) { return fs.mv(r + "/d", r + "/empty"); },
       {[&](KivoFs& fs) { return fs.cp(r + "/a/b/c", r + "/empty", true); }},
       {"ok", "AlreadyExists: path already exists: " + r + "/empty"},
       {{r + "/empty/big.bin", "main"}},
       {{"empty/big.bin", "main"}, {"empty/f.txt", "<absent>"}}},
      // Its listing (empty: the stored entry is hidden here) is taken before the move lands; in
      // its turn the directory holds the moved file, and the service refuses to delete it.
      {"rm -r of a directory of hidden entries a move is putting a file into",
       [&](KivoFs& fs) { return fs.rm(r + "/logs/app.log", false, false); },
       [&](KivoFs& fs) { return fs.mv(r + "/top.txt", r + "/logs/top.txt"); },
       {[&](KivoFs& fs) { return fs.rm(r + "/logs", true, false); }},
       {"ok", "Ll/Data: delete_path on logs: code: 'The system is not in a state required for the operation's "
              "execution', message: \"op 0 (delete_path): directory not empty: logs\""},
       {{r + "/logs/top.txt", "top\n"}},
       {{"logs/top.txt", "top\n"}, {"top.txt", "<absent>"}, {"logs/app.log", "stored log\n"}}},
  };
  const auto big_as_name = [](std::string s) {
    return s == kBigMain ? std::string("main") : s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server().reset(true);
    add_race_repo();
    auto fs = make_fs();
    ASSERT_TRUE(fs);
    // Everything the calls look at is at hand: they wait only for the turn.
    ASSERT_TRUE(run(fs->read(r + "/a/b/c/f.txt")));
    ASSERT_TRUE(run(fs->read(r + "/top.txt")));
    ASSERT_TRUE(run(fs->stat(r + "/d/big.bin")));
    ASSERT_TRUE(run(fs->mkdir(r + "/empty", false)));
    if (c.prepare) {
      ASSERT_EQ(outcome(run(c.prepare(*fs))), "ok");
    }
    ASSERT_TRUE(run(fs->readdir(r + "/logs")));
    ll::KivoLL& engine = *fs->engine();
    control().close_gate("ApplyOps");
    std::vector<std::future<FsResult<void>>> running;
    running.push_back(start(c.blocker(*fs)));
    const bool held = control().wait_held("ApplyOps", 1, std::chrono::seconds(20));
    EXPECT_TRUE(held);
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      running.push_back(start(c.queued[i](*fs)));
      EXPECT_TRUE(wait_for_state([&] { return queued_ops(engine, "acme", "race") >= i + 1; })) << "call " << i + 1;
    }
    control().open_gate("ApplyOps");
    for (std::size_t i = 0; i < running.size(); ++i) {
      EXPECT_EQ(outcome(running[i].get()), expand(*fs, c.outcomes[i])) << "call " << i;
    }
    for (const auto& [path, expect] : c.shown) {
      EXPECT_EQ(big_as_name(shown_read(*fs, path)), expect) << path;
    }
    ll::FlushAllReport report = run(fs->flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(report.still_dirty, 0u);
    for (const auto& [path, expect] : c.at_service) EXPECT_EQ(big_as_name(stored("race", path)), expect) << path;
  }
}

}  // namespace
}  // namespace kivo::core::fs::testing
