// New files a redirection opens on a filesystem that defers them (Fs::defer_new_file): each is made
// by one write carrying its content, never empty first, while the script sees it from the open on
// as bash would; a filesystem that does not defer gets the file made at the open, as before.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "harness.hpp"

namespace kivo::shell {
namespace {

using testing::fixture;
using testing::make;
using testing::run;

// Defers new files and records every write that reaches it, in order.
class DeferringFs : public MemoryFs {
 public:
  explicit DeferringFs(bool defer) : defer_(defer) {}
  FsTask<bool> defer_new_file(std::string path) override {
    if (!defer_) co_return co_await MemoryFs::defer_new_file(std::move(path));
    if (path.find("refused") != std::string::npos)
      co_return Unexpected(Error::io_error(IoErrorKind::PermissionDenied, "refused: " + path));
    co_return true;
  }
  FsTask<void> write_file(std::string p, std::string c) override {
    writes.emplace_back("write " + p, c);
    co_return co_await MemoryFs::write_file(std::move(p), std::move(c));
  }
  FsTask<void> append_file(std::string p, std::string c) override {
    writes.emplace_back("append " + p, c);
    co_return co_await MemoryFs::append_file(std::move(p), std::move(c));
  }
  std::vector<std::pair<std::string, std::string>> writes;

 private:
  bool defer_;
};

std::shared_ptr<DeferringFs> deferring(bool defer = true) {
  auto fs = std::make_shared<DeferringFs>(defer);
  EXPECT_TRUE(fs->put_dir("/home/user"));
  EXPECT_TRUE(fs->put_file("/home/user/seed", "seed\n"));
  return fs;
}

using Writes = std::vector<std::pair<std::string, std::string>>;

TEST(UnwrittenFiles, ANewFileIsMadeByOneWriteWithItsContentAndSeenFromTheOpen) {
  struct Case {
    const char* script;
    const char* out;
    Writes writes;
  } cases[] = {
      {"echo hello > new", "", {{"append /home/user/new", "hello\n"}}},
      {"echo a >> new; echo b >> new", "", {{"append /home/user/new", "a\n"}, {"append /home/user/new", "b\n"}}},
      {": > empty", "", {{"write /home/user/empty", ""}}},
      {"cat seed > copy", "", {{"append /home/user/copy", "seed\n"}}},
      // The command sees its file: listed, existing, empty.
      {"ls > out; cat out", "out\nseed\n", {{"append /home/user/out", "out\nseed\n"}}},
      {"{ [ -f new ] && echo file >&2; wc -c < new >&2; ls -l new | cut -c1-10 >&2; } > new", "", {{"write /home/user/new", ""}}},
      // Removed before anything was written: never made (bash: its descriptor's file is unlinked).
      {"{ rm new; } > new; ls", "seed\n", {}},
      {"exec 3> held; echo kept >&3; exec 3>&-; cat held", "kept\n", {{"append /home/user/held", "kept\n"}}},
      {"echo x <> rw; cat rw", "x\n", {{"write /home/user/rw", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto fs = deferring();
    auto in = make(fs);
    auto r = run(*in, c.script);
    ASSERT_FALSE(r.error) << r.error->to_string();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fs->writes, c.writes);
  }
  auto fs = deferring();
  auto in = make(fs);
  auto r = run(*in, "{ [ -f new ] && echo file; wc -c < new; } 2>&1 > new; cat new");
  EXPECT_EQ(r.out, "file\n0\n");
}

TEST(UnwrittenFiles, ALongLoopsOutputToANewFileIsMadeWholeOnceTheLoopEnds) {
  // Output to a file that exists is written out in pieces while a long loop runs; a new file is
  // held until its redirection ends, so that it is never made with only the first pieces.
  auto fs = deferring();
  auto in = make(fs);
  auto r = run(*in, "for i in $(seq 3000); do printf '%0999d\\n' $i; done > big; wc -c < big");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "3000000\n");
  ASSERT_EQ(fs->writes.size(), 1u);
  EXPECT_EQ(fs->writes[0].first, "append /home/user/big");
  EXPECT_EQ(fs->writes[0].second.size(), 3000000u);

  // Once made, the same file takes pieces again.
  fs->writes.clear();
  r = run(*in, "for i in $(seq 3000); do printf '%0999d\\n' $i; done >> big");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_GT(fs->writes.size(), 1u);
}

TEST(UnwrittenFiles, AnOpenTheFilesystemRefusesFailsBeforeTheCommandRuns) {
  auto fs = deferring();
  auto in = make(fs);
  auto r = run(*in, "echo hi > refused; echo s=$?; echo hi > nodir/f; echo s=$?; ls");
  EXPECT_EQ(r.out, "s=1\ns=1\nseed\n");
  EXPECT_NE(r.err.find("refused: Permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nodir/f: No such file or directory"), std::string::npos) << r.err;
  EXPECT_TRUE(fs->writes.empty());
}

TEST(UnwrittenFiles, ANameEndingInASlashIsRefusedAsBashRefusesIt) {
  struct Case {
    const char* script;
    const char* err;
  } cases[] = {
      {"echo x > nodir/", "bash: line 1: nodir/: Is a directory\n"},
      {"echo x >> nodir/", "bash: line 1: nodir/: Is a directory\n"},
      {"echo x <> nodir/", "bash: line 1: nodir/: Is a directory\n"},
      {"echo x <> seed/", "bash: line 1: seed/: Is a directory\n"},
      {"echo x <> nodir/f", "bash: line 1: nodir/f: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto fs = deferring();
    auto in = make(fs);
    auto r = run(*in, c.script);
    ASSERT_FALSE(r.error) << r.error->to_string();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs->writes.empty());
  }
}

TEST(UnwrittenFiles, ARunThatFailsMakesNoneAndTheNextRunSeesNone) {
  auto fs = deferring();
  ExecutionLimits limits;
  limits.max_commands = 20;
  auto in = make(fs, limits);
  auto r = run(*in, "{ while true; do :; done; } > new");
  ASSERT_TRUE(r.error);
  r = run(*in, "ls; [ -e new ] || echo none");
  EXPECT_EQ(r.out, "seed\nnone\n");
  EXPECT_TRUE(fs->writes.empty());
}

TEST(UnwrittenFiles, AFilesystemThatDoesNotDeferHasTheFileMadeAtTheOpen) {
  auto fs = deferring(false);
  auto in = make(fs);
  auto r = run(*in, "echo hello > new");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(fs->writes, (Writes{{"write /home/user/new", ""}, {"append /home/user/new", "hello\n"}}));
}

}  // namespace
}  // namespace kivo::shell
