// A name that ends in "/" names a directory (or a link to one): every command, builtin and
// redirection refuses it for a file or a missing name as bash and the GNU tools do, and leaves
// the tree as it was. Dropping the slash would let `cp a.txt backup/` create a file `backup`.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "harness.hpp"
#include "shell/exec/procsubst.hpp"

namespace kivo::shell::testing {
namespace {

// Every path under `dir` with its content ("<dir>" for directories, "-> T" for links).
std::map<std::string, std::string> tree(Fs& fs, const std::string& dir = "/") {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    auto entries = platform::rt::block_on(fs.read_dir(d));
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string p = d == "/" ? "/" + e.name : d + "/" + e.name;
      if (e.metadata.is_dir()) {
        out[p] = "<dir>";
        walk(p);
      } else if (e.metadata.is_symlink()) {
        out[p] = "-> " + platform::rt::block_on(fs.read_link(p)).value_or("?");
      } else {
        auto c = platform::rt::block_on(fs.read_file(p));
        out[p] = c ? std::string(c->view()) : "?";
      }
    }
  };
  walk(dir);
  return out;
}

// f (a file), sub/g, ld -> sub, lf -> f, in the working directory /home/user.
std::shared_ptr<MemoryFs> slash_fixture() {
  auto fs = fixture({{"f", "x\n"}, {"sub/g", "g\n"}});
  (void)platform::rt::block_on(fs->symlink("sub", "/home/user/ld"));
  (void)platform::rt::block_on(fs->symlink("f", "/home/user/lf"));
  return fs;
}

struct Case {
  std::string script;
  std::string err;  // standard error, exactly
  int status;
  std::string out = "";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.script; }

// The texts and statuses are those of bash 5.2 and the GNU tools over the same tree.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"cp f backup/", "cp: cannot create regular file 'backup/': Not a directory\n", 1},
      {"cp f f/", "cp: cannot stat 'f/': Not a directory\n", 1},
      {"cp f/ x", "cp: cannot stat 'f/': Not a directory\n", 1},
      {"cp f sub/ && cat sub/f", "", 0, "x\n"},
      {"cp f ld/ && cat sub/f", "", 0, "x\n"},
      {"cp f lf/", "cp: cannot stat 'lf/': Not a directory\n", 1},
      {"cp -r sub/ newd/ && ls newd", "", 0, "g\n"},
      {"mv f nodir/", "mv: cannot move 'f' to 'nodir/': Not a directory\n", 1},
      {"mv f lf/", "mv: cannot stat 'lf/': Not a directory\n", 1},
      {"mv sub/ nod/ && ls nod", "", 0, "g\n"},
      {"mv f/ x", "mv: cannot stat 'f/': Not a directory\n", 1},
      {"mv f sub/ && ls sub", "", 0, "f\ng\n"},
      {"mv f ld/ && ls sub", "", 0, "f\ng\n"},
      {"echo hi > nodir/", "bash: line 1: nodir/: Is a directory\n", 1},
      {"echo hi > f/", "bash: line 1: f/: Is a directory\n", 1},
      {"echo hi >> nodir/", "bash: line 1: nodir/: Is a directory\n", 1},
      {"echo hi > sub/", "bash: line 1: sub/: Is a directory\n", 1},
      {"cat < f/", "bash: line 1: f/: Not a directory\n", 1},
      {"cat < nodir/", "bash: line 1: nodir/: No such file or directory\n", 1},
      {"cat f/", "cat: f/: Not a directory\n", 1},
      {"cat nodir/", "cat: nodir/: No such file or directory\n", 1},
      {"cat sub/", "cat: sub/: Is a directory\n", 1},
      {"cat lf/", "cat: lf/: Not a directory\n", 1},
      {"cat ld/g", "", 0, "g\n"},
      {"head f/", "head: cannot open 'f/' for reading: Not a directory\n", 1},
      {"wc -l f/", "wc: f/: Not a directory\n", 1},
      {"grep x f/", "grep: f/: Not a directory\n", 2},
      {"sed -n p f/", "sed: can't read f/: Not a directory\n", 2},
      {"touch missing/", "touch: setting times of 'missing/': No such file or directory\n", 1},
      {"touch f/", "touch: setting times of 'f/': Not a directory\n", 1},
      {"touch sub/", "", 0},
      {"mkdir nd/ && ls -d nd", "", 0, "nd\n"},
      {"mkdir f/", "mkdir: cannot create directory \xE2\x80\x98" "f/\xE2\x80\x99: File exists\n", 1},
      {"mkdir -p nd2/x/ && ls nd2", "", 0, "x\n"},
      {"rm f/", "rm: cannot remove 'f/': Not a directory\n", 1},
      {"rm nodir/", "rm: cannot remove 'nodir/': No such file or directory\n", 1},
      {"rm -f f/; cat f", "", 0, "x\n"},
      {"rm -r sub/ && ls", "", 0, "f\nld\nlf\n"},
      {"rm ld/", "rm: cannot remove 'ld/': Is a directory\n", 1},
      // GNU rm empties the directory a link names, then cannot remove the link by that name
      {"rm -r ld/; echo $?; ls -A sub; ls -d ld", "rm: cannot remove 'ld/': Not a directory\n", 0, "1\nld\n"},
      {"rm -rf ld/; echo $?; ls -A sub", "", 0, "0\n"},
      {"rm lf/", "rm: cannot remove 'lf/': Not a directory\n", 1},
      {"rmdir ld/", "rmdir: failed to remove 'ld/': Symbolic link not followed\n", 1},
      {"rmdir f/", "rmdir: failed to remove 'f/': Not a directory\n", 1},
      {"ls f/", "ls: cannot access 'f/': Not a directory\n", 2},
      {"ls nodir/", "ls: cannot access 'nodir/': No such file or directory\n", 2},
      {"ls -d sub/ ld/", "", 0, "ld/\nsub/\n"},
      {"ls ld/", "", 0, "g\n"},
      {"ls lf/", "ls: cannot access 'lf/': Not a directory\n", 2},
      {"test -d ld/; echo $?", "", 0, "0\n"},
      {"test -e f/; echo $?", "", 0, "1\n"},
      {"test -f f/; echo $?", "", 0, "1\n"},
      {"[ -e sub/ ]; echo $?", "", 0, "0\n"},
      {"[ -L ld/ ]; echo $?", "", 0, "1\n"},
      {"[[ -f lf/ ]]; echo $?", "", 0, "1\n"},
      {"[[ -e nodir/ ]]; echo $?", "", 0, "1\n"},
      {"[ -d ld/ ] && [ -d sub/ ]; echo $?", "", 0, "0\n"},
      {"cd f/", "bash: line 1: cd: f/: Not a directory\n", 1},
      {"cd nodir/", "bash: line 1: cd: nodir/: No such file or directory\n", 1},
      {"cd ld/ && pwd", "", 0, "/home/user/ld\n"},
      {"cd sub/ && pwd && echo $PWD", "", 0, "/home/user/sub\n/home/user/sub\n"},
      {"source f/", "bash: line 1: f/: Not a directory\n", 1},
      {". nodir/", "bash: line 1: nodir/: No such file or directory\n", 1},
      {"source sub/", "bash: line 1: source: sub/: is a directory\n", 1},
      {"ln -s f nl/", "ln: failed to create symbolic link 'nl/': No such file or directory\n", 1},
      {"ln -sf f f/", "ln: failed to access 'f/': Not a directory\n", 1},
      {"ln -s f sub/ && ls sub", "", 0, "f\ng\n"},
      {"stat -c %F f/", "stat: cannot statx 'f/': Not a directory\n", 1},
      {"stat -c %F ld/", "", 0, "directory\n"},
      {"stat -c %F ld", "", 0, "symbolic link\n"},
      {"realpath f/", "realpath: f/: Not a directory\n", 1},
      {"readlink -f f/; echo $?", "", 0, "1\n"},
      {"chmod 644 f/", "chmod: cannot access 'f/': Not a directory\n", 1},
      {"du f/", "du: cannot access 'f/': Not a directory\n", 1},
      {"find f/", "find: \xE2\x80\x98" "f/\xE2\x80\x99: Not a directory\n", 1},
      {"find sub/", "", 0, "sub/\nsub/g\n"},
      {"tee nodir/ <<< hi", "tee: nodir/: Is a directory\n", 1, "hi\n"},
      {"sort -o nodir/ f", "sort: open failed: nodir/: Is a directory\n", 2},
      {"echo f/*", "", 0, "f/*\n"},
      {"echo */", "", 0, "ld/ sub/\n"},
      {"./f/", "bash: line 1: ./f/: Not a directory\n", 126},
  };
  return c;
}

class TrailingSlash : public ::testing::TestWithParam<Case> {};

TEST_P(TrailingSlash, NamesOnlyADirectory) {
  const Case& c = GetParam();
  auto fs = slash_fixture();
  const auto before = tree(*fs);
  auto in = make(fs);
  auto r = run(*in, c.script);
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  // a refused command changes nothing
  if (c.status != 0) {
    EXPECT_EQ(tree(*fs), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, TrailingSlash, ::testing::ValuesIn(cases()));

TEST(TrailingSlash, TheIssueScriptCreatesNothing) {
  auto fs = fixture({{"a.txt", "a\n"}, {"src/m.py", "m\n"}});
  const auto before = tree(*fs);
  auto in = make(fs);
  auto r = run(*in, "cp a.txt backup/; echo $?; cp src/m.py backup/; echo $?");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "1\n1\n");
  EXPECT_EQ(r.err,
            "cp: cannot create regular file 'backup/': Not a directory\n"
            "cp: cannot create regular file 'backup/': Not a directory\n");
  EXPECT_EQ(tree(*fs), before);
}

}  // namespace
}  // namespace kivo::shell::testing
