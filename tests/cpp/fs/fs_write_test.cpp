// The changing path operations against the local service: mkdir, write, append, cp, mv,
// symlink, chmod, utimes and rm, in one ordered table; what the service stores afterwards; and
// the per-file serialisation of whole-file writes and appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs_fixture.hpp"
#include "inspect.hpp"
#include "objects.hpp"
#include "patience.hpp"
#include "task_future.hpp"

namespace kivo::core::fs::testing {
namespace {

class FsWrite : public FsServiceTest {
 protected:
  // Stores every buffered write now.
  void flush(KivoFs& fs) {
    ll::FlushAllReport report = run(fs.flush_all(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(report.still_dirty, 0u);
    EXPECT_TRUE(report.failures.empty()) << report.failures.front().path << ": " << report.failures.front().reason;
  }

  // The git blob id the service holds for `path` of acme/web now, or "<absent>".
  std::string stored_oid(const std::string& path) {
    auto tree = control().tree("acme", "web");
    if (!tree) return "<no tree>";
    for (const auto& entry : tree->entries) {
      if (entry.path == path) return entry.oid.hex();
    }
    return "<absent>";
  }
};

TEST_F(FsWrite, ChangingOperationsByPath) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  const std::string absolute = "InvalidArgument: invalid argument: path must be absolute, got ";
  const std::string long_target(4096, 't');
  const std::vector<Row> rows = {
      // ---- mkdir: one level refuses any existing name; the recursive form accepts a directory.
      {Op::Mkdir, "/acme/web/newdir"},
      {Op::Mkdir, "/acme/web/newdir", {}, false, false, 0, "AlreadyExists: path already exists: /acme/web/newdir"},
      {Op::MkdirAll, "/acme/web/newdir"},
      {Op::Stat, "/acme/web/newdir", {}, false, false, 0, "ok: Directory 0 755"},
      {Op::Mkdir, "/acme/web/src", {}, false, false, 0, "AlreadyExists: path already exists: /acme/web/src"},
      {Op::MkdirAll, "/acme/web/src"},
      {Op::Mkdir, "/acme/web/README.md", {}, false, false, 0, "AlreadyExists: path already exists: /acme/web/README.md"},
      {Op::MkdirAll, "/acme/web/README.md", {}, false, false, 0,
       "AlreadyExists: path already exists: /acme/web/README.md"},
      {Op::MkdirAll, "/acme/web/README.md/x/y", {}, false, false, 0,
       "AlreadyExists: path already exists: /acme/web/README.md/x/y"},
      {Op::Mkdir, "/", {}, false, false, 0, "AlreadyExists: path already exists: /"},
      {Op::MkdirAll, "/"},
      {Op::Mkdir, "/acme/web/nodir/sub", {}, false, false, 0, "NotFound: path not found: /acme/web/nodir"},
      {Op::MkdirAll, "/acme/web/deep/a/b"},
      {Op::Stat, "/acme/web/deep/a", {}, false, false, 0, "ok: Directory 0 755"},
      {Op::Stat, "/acme/web/deep/a/b", {}, false, false, 0, "ok: Directory 0 755"},
      {Op::Mkdir, "relative", {}, false, false, 0, absolute + "'relative'"},
      // A name is made only in a directory: below a file the call fails and nothing is kept.
      {Op::Mkdir, "/acme/web/README.md/x", {}, false, false, 0, "NotDirectory: path is not a directory: /acme/web/README.md"},
      {Op::Mkdir, "/acme/web/README.md/x", {}, false, false, 0, "NotDirectory: path is not a directory: /acme/web/README.md"},
      {Op::Stat, "/acme/web/README.md/x", {}, false, false, 0, "NotFound: path not found: /acme/web/README.md/x"},

      // ---- write and append.
      {Op::Write, "/acme/web/README.md", "replaced\n"},
      {Op::Read, "/acme/web/README.md", {}, false, false, 0, "ok: replaced\n"},
      {Op::Write, "/acme/web/README.md", ""},
      {Op::Stat, "/acme/web/README.md", {}, false, false, 0, "ok: File 0 644"},
      {Op::Write, "/acme/web/new/deeper/file.txt", "fresh"},  // parents made first
      {Op::Stat, "/acme/web/new/deeper", {}, false, false, 0, "ok: Directory 0 755"},
      {Op::Stat, "/acme/web/new/deeper/file.txt", {}, false, false, 0, "ok: File 5 644"},
      {Op::Write, "/acme/web/fresh-empty.txt", ""},
      {Op::Stat, "/acme/web/fresh-empty.txt", {}, false, false, 0, "ok: File 0 644"},
      {Op::Write, "/acme/web/src", "x", false, false, 0, "IsDirectory: path is a directory: /acme/web/src"},
      {Op::Write, "/acme/web/tool.sh/x.txt", "x", false, false, 0,
       "AlreadyExists: path already exists: /acme/web/tool.sh"},
      {Op::Write, "relative.txt", "x", false, false, 0, absolute + "'relative.txt'"},
      {Op::Write, "/acme/web/links/rel", "via link\n"},  // the target is replaced, the link stays
      {Op::Read, "/acme/web/README.md", {}, false, false, 0, "ok: via link\n"},
      {Op::Lstat, "/acme/web/links/rel", {}, false, false, 0, "ok: Symlink 12 777"},
      {Op::Append, "/acme/web/src/main.c", "more;\n"},
      {Op::Append, "/acme/web/src/main.c", ""},
      {Op::Read, "/acme/web/src/main.c", {}, false, false, 0, "ok: int main;\nmore;\n"},
      {Op::Append, "/acme/web/app/log.txt", ""},  // a missing file is made, even for nothing
      {Op::Stat, "/acme/web/app/log.txt", {}, false, false, 0, "ok: File 0 644"},
      {Op::Append, "/acme/web/app/log.txt", "line\n"},
      {Op::Read, "/acme/web/app/log.txt", {}, false, false, 0, "ok: line\n"},
      {Op::Append, "/acme/web/src", "x", false, false, 0, "IsDirectory: path is a directory: /acme/web/src"},

      // ---- cp: files onto missing and existing destinations, trees with links, refusals.
      {Op::Cp, "/acme/web/tool.sh", "/acme/web/copy/tool.sh"},
      {Op::Stat, "/acme/web/copy/tool.sh", {}, false, false, 0, "ok: File 10 644"},  // content, not mode
      {Op::Cp, "/acme/web/src/main.c", "/acme/web/copy/tool.sh"},
      {Op::Read, "/acme/web/copy/tool.sh", {}, false, false, 0, "ok: int main;\nmore;\n"},
      {Op::Cp, "/acme/web/links/abs", "/acme/web/copy/deref.md", true},  // a link source is read through
      {Op::Lstat, "/acme/web/copy/deref.md", {}, false, false, 0, "ok: File 9 644"},
      {Op::Cp, "/acme/web/src", "/acme/web/src2", false, false, 0, "IsDirectory: path is a directory: /acme/web/src"},
      {Op::Cp, "/acme/web/src", "/acme/web/src2", true},
      {Op::Read, "/acme/web/src2/lib/util.c", {}, false, false, 0, "ok: util\n"},
      {Op::Read, "/acme/web/src2/main.c", {}, false, false, 0, "ok: int main;\nmore;\n"},
      {Op::Cp, "/acme/web/src", "/acme/web/src2", true, false, 0, "AlreadyExists: path already exists: /acme/web/src2"},
      {Op::Cp, "/acme/web/src", "/acme/web/src/inner", true, false, 0,
       "InvalidArgument: invalid argument: cannot copy a directory into itself: /acme/web/src -> /acme/web/src/inner"},
      {Op::Cp, "/acme/web/src", "/acme/web/links/dir/lib/inner", true, false, 0,
       "InvalidArgument: invalid argument: cannot copy a directory into itself: /acme/web/src -> "
       "/acme/web/links/dir/lib/inner"},
      {Op::Cp, "/acme/web/links/dir", "/acme/web/src", true, false, 0,
       "InvalidArgument: invalid argument: cannot copy a directory into itself: /acme/web/links/dir -> /acme/web/src"},
      {Op::Cp, "/acme/web/src", "/acme/web/nodir/x/y", true, false, 0, "NotFound: path not found: /acme/web/nodir/x"},
      {Op::Cp, "/acme/web/src/main.c", "/acme/web/made/for/copy.c"},  // a file's copy makes its parents
      {Op::Read, "/acme/web/made/for/copy.c", {}, false, false, 0, "ok: int main;\nmore;\n"},
      {Op::Cp, "/acme/web/links", "/acme/web/links-copy", true},
      {Op::Readlink, "/acme/web/links-copy/rel", {}, false, false, 0, "ok: ../README.md"},  // not adjusted
      {Op::Readlink, "/acme/web/links-copy/abs", {}, false, false, 0, "ok: /acme/web/README.md"},
      {Op::Cp, "/acme/web/missing", "/acme/web/x", false, false, 0, "NotFound: path not found: /acme/web/missing"},

      // ---- symlink and readlink: the 4096-byte limit, checked before the link's directory.
      {Op::Symlink, "/acme/web/ln", "README.md"},
      {Op::Read, "/acme/web/ln", {}, false, false, 0, "ok: via link\n"},
      {Op::Readlink, "/acme/web/ln", {}, false, false, 0, "ok: README.md"},
      {Op::Symlink, "/acme/web/long-ok", long_target},
      {Op::Readlink, "/acme/web/long-ok", {}, false, false, 0, "ok: " + long_target},
      {Op::Symlink, "/acme/web/nodir/long-bad", long_target + "t", false, false, 0, "NameTooLong: name too long: 4097 > 4096"},
      {Op::Symlink, "/acme/web/bad-target", "\xff", false, false, 0,
       "InvalidArgument: invalid argument: invalid UTF-8 in symlink target"},
      {Op::Symlink, "/acme/web/links/empty.local", ""},  // ignored, so local-only: any target
      {Op::Symlink, "/acme/web/README.md/ln", "x", false, false, 0, "NotDirectory: path is not a directory: /acme/web/README.md"},
      // An existing name is never replaced by a link or made again as a directory, a link to
      // nothing included.
      {Op::Symlink, "/acme/web/ln", "other", false, false, 0, "AlreadyExists: path already exists: /acme/web/ln"},
      {Op::Symlink, "/acme/web/README.md", "x", false, false, 0, "AlreadyExists: path already exists: /acme/web/README.md"},
      {Op::Symlink, "/acme/web/src", "x", false, false, 0, "AlreadyExists: path already exists: /acme/web/src"},
      {Op::Read, "/acme/web/README.md", {}, false, false, 0, "ok: via link\n"},
      {Op::Symlink, "/acme/web/dangle", "nowhere"},
      {Op::Mkdir, "/acme/web/dangle", {}, false, false, 0, "AlreadyExists: path already exists: /acme/web/dangle"},
      {Op::MkdirAll, "/acme/web/dangle/x", {}, false, false, 0, "AlreadyExists: path already exists: /acme/web/dangle/x"},
      {Op::Lstat, "/acme/web/dangle", {}, false, false, 0, "ok: Symlink 7 777"},
      {Op::Readlink, "/acme/web/links/empty.local", {}, false, false, 0, "ok: "},
      {Op::Realpath, "/acme/web/links/empty.local", {}, false, false, 0, "ok: /acme/web/links"},  // its directory

      // ---- mv of files and directories.
      {Op::Mv, "/acme/web/copy/tool.sh", "/acme/web/moved.c"},
      {Op::Read, "/acme/web/moved.c", {}, false, false, 0, "ok: int main;\nmore;\n"},
      {Op::Exists, "/acme/web/copy/tool.sh", {}, false, false, 0, "false"},
      {Op::Mv, "/acme/web/src2", "/acme/web/src3"},
      {Op::Read, "/acme/web/src3/lib/util.c", {}, false, false, 0, "ok: util\n"},
      {Op::Exists, "/acme/web/src2", {}, false, false, 0, "false"},
      {Op::Mv, "/", "/acme/web/root", false, false, 0, "InvalidArgument: invalid argument: path has no parent directory"},
      {Op::Mv, "/acme/web/moved.c", "/acme/web/nodir/moved.c", false, false, 0,
       "NotFound: path not found: /acme/web/nodir"},
      {Op::Mv, "/acme/web/moved.c", "/acme/web/README.md/moved.c", false, false, 0,
       "NotDirectory: path is not a directory: /acme/web/README.md"},
      {Op::Mv, "/acme/web/gone.local", "/acme/web/there.local", false, false, 0, "NotFound: path not found: /acme/web/gone.local"},
      {Op::Mv, "/acme/web/gone.c", "/acme/web/there.c", false, false, 0, "NotFound: path not found: /acme/web/gone.c"},
      // What rename(2) refuses: a directory into itself, onto a file or a non-empty directory;
      // a file onto a directory.
      {Op::Mv, "/acme/web/src3", "/acme/web/src3/lib/inner", false, false, 0,
       "InvalidArgument: invalid argument: cannot move a directory into itself: /acme/web/src3 -> /acme/web/src3/lib/inner"},
      {Op::Mv, "/acme/web/src3", "/acme/web/moved.c", false, false, 0, "NotDirectory: path is not a directory: /acme/web/moved.c"},
      {Op::Mv, "/acme/web/moved.c", "/acme/web/src3", false, false, 0, "IsDirectory: path is a directory: /acme/web/src3"},
      {Op::Mv, "/acme/web/src3/lib", "/acme/web/src", false, false, 0,
       "Ll/NotEmpty: 'src' in inode {ino:/acme/web} is not empty"},
      {Op::Mv, "/acme/web/src3", "/acme/web/src3"},  // onto itself: nothing to do
      {Op::Read, "/acme/web/src3/lib/util.c", {}, false, false, 0, "ok: util\n"},

      // ---- chmod and utimes; repository roots and above are refused by the engine.
      {Op::Chmod, "/acme/web/tool.sh", {}, false, false, 0644},
      {Op::Stat, "/acme/web/tool.sh", {}, false, false, 0, "ok: File 10 644"},
      {Op::Chmod, "/acme/web/links/rel", {}, false, false, 0755},  // the target's mode
      {Op::Stat, "/acme/web/README.md", {}, false, false, 0, "ok: File 9 755"},
      {Op::Chmod, "/acme/web", {}, false, false, 0700, "Ll/NotRepoInterior: inode {ino:/acme/web} is not a repo child"},
      {Op::Chmod, "/acme", {}, false, false, 0700, "Ll/NotRepoInterior: inode {ino:/acme} is not a repo child"},
      {Op::Chmod, "/", {}, false, false, 0700, "Ll/NotRepoInterior: inode 1 is not a repo child"},
      {Op::Utimes, "/acme/web/moved.c"},
      {Op::Utimes, "/acme/web", {}, false, false, 0, "Ll/NotRepoInterior: inode {ino:/acme/web} is not a repo child"},
      {Op::Utimes, "/", {}, false, false, 0, "Ll/NotRepoInterior: inode 1 is not a repo child"},
      {Op::Utimes, "/acme/web/missing", {}, false, false, 0, "NotFound: path not found: /acme/web/missing"},

      // ---- rm: files, empty and non-empty directories, with and without recursive and force.
      {Op::Rm, "/acme/web/missing", {}, false, false, 0, "NotFound: path not found: /acme/web/missing"},
      {Op::Rm, "/acme/web/missing", {}, false, true},
      {Op::Rm, "/acme/web/nodir/x", {}, false, true},  // a missing parent is a missing name too
      {Op::Rm, "relative", {}, false, true, 0, absolute + "'relative'"},  // force covers only a missing name
      {Op::Rm, "/acme/web/empty.txt"},
      {Op::Exists, "/acme/web/empty.txt", {}, false, false, 0, "false"},
      {Op::Rm, "/acme/web/deep/a/b", {}, false, false, 0, "IsDirectory: path is a directory: /acme/web/deep/a/b"},
      {Op::Rm, "/acme/web/deep/a/b/..", {}, true, false, 0,
       "InvalidArgument: invalid argument: path has no file name component"},
      {Op::Stat, "/acme/web/deep/a/b", {}, false, false, 0, "ok: Directory 0 755"},  // nothing removed
      {Op::Rm, "/acme/web/deep/a/b", {}, true},
      {Op::Exists, "/acme/web/deep/a/b", {}, false, false, 0, "false"},
      {Op::Rm, "/acme/web/docs", {}, false, false, 0, "IsDirectory: path is a directory: /acme/web/docs"},
      {Op::Rm, "/acme/web/docs", {}, true},
      {Op::Exists, "/acme/web/docs", {}, false, false, 0, "false"},
      {Op::Rm, "/acme/web/links/dir", {}, true},  // the link goes, its target stays
      {Op::Lstat, "/acme/web/links/dir", {}, false, false, 0, "NotFound: path not found: /acme/web/links/dir"},
      {Op::Read, "/acme/web/src/lib/util.c", {}, false, false, 0, "ok: util\n"},
      {Op::Rm, "/acme/web/src3", {}, true},
      {Op::Exists, "/acme/web/src3/lib/util.c", {}, false, false, 0, "false"},
      {Op::Exists, "/acme/web/src3", {}, false, false, 0, "false"},
  };
  check_rows(*fs, rows);

  // What the service holds once the write buffer is flushed is what the operations wrote.
  flush(*fs);
  const std::map<std::string, std::string> expected = {
      {"README.md", "via link\n"},          {"src/main.c", "int main;\nmore;\n"},
      {"new/deeper/file.txt", "fresh"},      {"fresh-empty.txt", ""},
      {"app/log.txt", "line\n"},             {"made/for/copy.c", "int main;\nmore;\n"},
      {"moved.c", "int main;\nmore;\n"},     {"copy/deref.md", "via link\n"},
      {"ln", "README.md"},                   {"links-copy/rel", "../README.md"},
  };
  for (const auto& [path, content] : expected) {
    EXPECT_EQ(stored_oid(path), devserver::hash_blob(content).hex()) << path;
  }
  for (const std::string gone : {"empty.txt", "docs/guide/intro.md", "links/dir", "src3/lib/util.c", "copy/tool.sh"}) {
    EXPECT_EQ(stored_oid(gone), "<absent>") << gone;
  }
}

TEST_F(FsWrite, UtimesLeavesTheModificationTimeAsItWas) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  auto before = run(fs->stat("/acme/web/README.md"));
  ASSERT_TRUE(before);
  ASSERT_TRUE(run(fs->utimes("/acme/web/README.md", ll::WallTime{}, ll::WallTime{})));
  auto after = run(fs->stat("/acme/web/README.md"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mtime, before->mtime);
}

TEST_F(FsWrite, RecursiveRemovalTakesFilesFirstThenSubdirectoriesLastListedFirst) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  for (const char* p : {"/acme/web/t/a", "/acme/web/t/b", "/acme/web/t/x/f", "/acme/web/t/y/g"}) {
    ASSERT_TRUE(run(fs->write(p, "z")));
  }
  ASSERT_EQ(perform(*fs, {Op::Readdir, "/acme/web/t"}), "ok: a,b,x,y");
  const std::size_t before = control().log("ApplyOps").size();
  ASSERT_TRUE(run(fs->rm("/acme/web/t", true, false)));
  EXPECT_FALSE(run(fs->exists("/acme/web/t")));

  // The removals the service received, in order.
  std::vector<std::string> removed;
  const auto log = control().log("ApplyOps");
  for (std::size_t i = before; i < log.size(); ++i) {
    for (const auto& op : log[i].fields.at("ops")) {
      if (op.contains("delete_path")) removed.push_back(op.at("delete_path").at("path").get<std::string>());
    }
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"t/a", "t/b", "t/y/g", "t/y", "t/x/f", "t/x", "t"}));
}

// ---- whole-file writes and appends to one file are serialised.

std::vector<std::string> pieces(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("piece-" + std::to_string(i) + ";");
  return out;
}

// How many times each piece occurs in `content`.
std::map<std::string, int> occurrences(const std::string& content, const std::vector<std::string>& parts) {
  std::map<std::string, int> seen;
  for (const auto& p : parts) {
    for (std::size_t at = content.find(p); at != std::string::npos; at = content.find(p, at + 1)) ++seen[p];
  }
  return seen;
}

void append_concurrently(KivoFs& fs, const std::string& path, const std::vector<std::string>& parts) {
  std::vector<std::future<FsResult<void>>> tasks;
  for (const auto& part : parts) {
    tasks.push_back(std::async(std::launch::async, [&fs, &path, &part] { return run(fs.append(path, part)); }));
  }
  for (auto& t : tasks) {
    auto r = t.get();
    EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
  }
}

TEST_F(FsWrite, FiftyConcurrentAppendsEachLandOnce) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  // The repository is opened first: what is under test is the appends, not concurrent first
  // opens of one repository.
  ASSERT_TRUE(run(fs->exists("/acme/web/README.md")));
  const std::vector<std::string> parts = pieces(50);
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();

  // Onto an existing stored file, and onto a file that none of the tasks finds.
  append_concurrently(*fs, "/acme/web/README.md", parts);
  append_concurrently(*fs, "/acme/web/logs/new.log", parts);
  flush(*fs);

  for (const auto& [path, prefix] : std::map<std::string, std::string>{{"README.md", "hello\n"}, {"logs/new.log", ""}}) {
    const std::string content = stored("web", path);
    EXPECT_EQ(content.size(), prefix.size() + total) << path;
    EXPECT_EQ(content.substr(0, prefix.size()), prefix) << path;
    const auto seen = occurrences(content, parts);
    for (const auto& p : parts) EXPECT_EQ(seen.count(p) ? seen.at(p) : 0, 1) << path << " " << p;
  }
}

TEST_F(FsWrite, ConcurrentWholeFileWritesNeverMix) {
  auto fs = make_fs();
  ASSERT_TRUE(fs);
  // Contents of different lengths: a write landing inside another's would leave a mixture or a
  // tail of a longer one.
  ASSERT_TRUE(run(fs->exists("/acme/web/README.md")));  // opened first, as above
  std::vector<std::string> contents;
  for (int i = 0; i < 20; ++i) contents.push_back(std::string(1 + (i * 37) % 300, static_cast<char>('a' + i)));
  for (const std::string path : {"/acme/web/README.md", "/acme/web/brand/new.txt"}) {
    std::vector<std::future<FsResult<void>>> tasks;
    for (const auto& c : contents) {
      tasks.push_back(std::async(std::launch::async, [&fs, &path, &c] { return run(fs->write(path, c)); }));
    }
    for (auto& t : tasks) EXPECT_TRUE(t.get());
    auto content = run(fs->read(path));
    ASSERT_TRUE(content);
    EXPECT_NE(std::find(contents.begin(), contents.end(), *content), contents.end()) << path << ": " << *content;
  }
}


// A path call queued behind a move of a directory above its path (the move held at the service,
// in the repository's turn) acts on the path as it is when its turn comes: the directory moved
// away, so the call finds nothing and changes nothing there or where the move put it.
TEST_F(FsWrite, ACallQueuedBehindAMoveOfItsDirectoryActsOnThePathAsItIsThen) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::function<FsResult<void>(KivoFs&, const std::string& root)> before;  // what the fs did first
    std::function<Task<FsResult<void>>(KivoFs&, const std::string& root)> racing;
    std::string listed;                      // a directory below the repository, and
    std::vector<std::string> listed_after;  // what the filesystem lists there (sorted)
    std::set<std::string> stored_after;     // the service's files
  };
  const Case cases[] = {
      {"rm of a file",
       {{"p/x.txt", "x\n"}, {"p/y.txt", "y\n"}},
       [](KivoFs& fs, const std::string& root) { return run(fs.readdir(root + "/p")).transform([](auto) {}); },
       [](KivoFs& fs, const std::string& root) { return fs.rm(root + "/p/x.txt", false, false); },
       "q",
       {"x.txt", "y.txt"},
       {".gitignore", "q/x.txt", "q/y.txt"}},
      {"mv of a directory holding a removed ignored file",
       {{"p/sub/app.local", "log\n"}, {"p/sub/keep.txt", "keep\n"}},
       [](KivoFs& fs, const std::string& root) { return run(fs.rm(root + "/p/sub/app.local", false, false)); },
       [](KivoFs& fs, const std::string& root) { return fs.mv(root + "/p/sub", root + "/p/sub2"); },
       "q/sub",
       {"keep.txt"},
       {".gitignore", "q/sub/app.local", "q/sub/keep.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = "moved" + std::to_string(n++);
    nlohmann::json files = {{".gitignore", "*.local\n"}};
    for (const auto& [path, content] : c.files) files[path] = content;
    auto added = control().add_repo("acme", {{"name", repo}, {"default_bookmark", "main"},
                                             {"commits", {{{"id", "c1"}, {"message", "seed"}, {"files", files}}}},
                                             {"bookmarks", {{"main", "c1"}}}});
    ASSERT_TRUE(added) << added.error().message;
    auto fs = make_fs();
    ASSERT_TRUE(fs);
    const std::string root = "/acme/" + repo;
    ASSERT_TRUE(c.before(*fs, root));

    control().close_gate("ApplyOps");
    auto moving = core::testing::start(fs->mv(root + "/p", root + "/q"));
    ASSERT_TRUE(control().wait_held("ApplyOps", 1, kTestPatience));
    auto racing = core::testing::start(c.racing(*fs, root));
    ASSERT_TRUE(wait_for_state([&] { return ll::testing::EngineServiceTest::queued_ops(*fs->engine(), "acme", repo) == 1; }));
    control().open_gate("ApplyOps");
    const FsResult<void> moved = moving.get();
    const FsResult<void> raced = racing.get();
    ASSERT_TRUE(moved) << error_text(moved.error());
    ASSERT_FALSE(raced);
    EXPECT_TRUE(raced.error().is<FsError::NotFound>()) << error_text(raced.error());

    auto listed = run(fs->readdir(root + "/" + c.listed));
    ASSERT_TRUE(listed) << error_text(listed.error());
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, c.listed_after);
    std::set<std::string> stored;
    const auto tree = control().tree("acme", repo);
    ASSERT_TRUE(tree);
    for (const auto& e : tree.value().entries) {
      if (e.kind == devserver::EntryKind::kBlob) stored.insert(e.path);
    }
    EXPECT_EQ(stored, c.stored_after);
  }
}

// A whole-file write is one step for the operations that store buffered writes first (a switch,
// a bookmark): one that queues while the write runs stores the new content whole, never the
// emptied file between the truncation and the write.
TEST_F(FsWrite, WholeFileWriteRacingASwitchOrBookmarkIsStoredWhole) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<ll::LlResult<void>(ll::KivoLL&)> op;
    // The revision whose README.md shows what the operation stored.
    std::function<std::vector<devserver::Revision>()> revisions;
  };
  const auto all_changes = [this] {
    std::vector<devserver::Revision> out;
    auto history = control().history("acme", "web");
    if (history.ok())
      for (const auto& c : history->changes) out.push_back(devserver::Revision::of_change(c.id));
    return out;
  };
  const Case cases[] = {
      {"new_change",
       [](ll::KivoLL& e) -> ll::LlResult<void> {
         auto made = run(e.new_change("acme", "web", client::Revision::bookmark("main")));
         if (!made) return platform::Unexpected(made.error());
         return {};
       },
       all_changes},
      {"create_bookmark",
       [](ll::KivoLL& e) -> ll::LlResult<void> {
         auto here = run(e.current_rev("acme", "web"));
         if (!here) return platform::Unexpected(here.error());
         return run(e.create_bookmark("acme", "web", "snap", *here));
       },
       [] { return std::vector<devserver::Revision>{devserver::Revision::of_bookmark("snap")}; }},
  };
  const std::string old_content = "hello\n";
  const std::string new_content = "new content, whole\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset(true);
    auto fs = make_fs();
    ASSERT_TRUE(fs);
    ASSERT_TRUE(run(fs->exists("/acme/web/README.md")));

    // The write's first touch of the file reads its stored content: held there, mid-write.
    control().close_gate("GetBlob");
    auto writing = core::testing::start(fs->write("/acme/web/README.md", new_content));
    ASSERT_TRUE(control().wait_held("GetBlob", 1, kTestPatience));
    auto racing = std::async(std::launch::async, [&] { return c.op(*fs->engine()); });
    ASSERT_TRUE(wait_for_state([&] { return fs->engine()->repo_gates().waiting() == 1; }));  // at the gate
    control().open_gate("GetBlob");
    const FsResult<void> written = writing.get();
    const ll::LlResult<void> raced = racing.get();
    ASSERT_TRUE(raced) << to_string(raced.error());
    if (!written) {
      EXPECT_TRUE(written.error().get_if<FsError::Ll>()) << error_text(written.error());
    }

    bool stored_new = false;
    for (const devserver::Revision& at : c.revisions()) {
      auto text = control().read_file("acme", "web", "README.md", at);
      if (!text.ok()) continue;
      EXPECT_TRUE(*text == old_content || *text == new_content) << "stored: \"" << *text << "\"";
      stored_new = stored_new || *text == new_content;
    }
    // Written before the operation went on: it is in what the operation stored.
    if (written) {
      EXPECT_TRUE(stored_new);
    }
  }
}

}  // namespace
}  // namespace kivo::core::fs::testing
