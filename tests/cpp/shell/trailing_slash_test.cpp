// A name that ends in "/" names a directory (or a link to one): every command, builtin and
// redirection refuses it for a file or a missing name as bash and the GNU tools do, and leaves
// the tree as it was. Dropping the slash would let `cp a.txt backup/` create a file `backup`.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "script_table.hpp"
#include "shell/exec/procsubst.hpp"

namespace kivo::shell::testing {
namespace {

// f (a file), sub/g, ld -> sub, lf -> f, in the working directory /home/user.
std::shared_ptr<MemoryFs> slash_fixture() {
  // fixture places the files under /home/user, so `sub/g` also makes sub. The links then get
  // relative targets: ld names the directory and lf names the file.
  auto fs = fixture({{"f", "x\n"}, {"sub/g", "g\n"}});
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value. A failed link is recorded and the fixture is still returned.
  EXPECT_TRUE(platform::rt::block_on(fs->symlink("sub", "/home/user/ld")));
  EXPECT_TRUE(platform::rt::block_on(fs->symlink("f", "/home/user/lf")));
  return fs;
}

// The texts and statuses are those of bash 5.2 and the GNU tools over the same tree.
const std::vector<ScriptCase>& trailing_slash_cases() {
  // Static, so the table is built once and stays alive for ValuesIn. Rows with status 0, such as
  // `cp f sub/ && cat sub/f`, check that a real directory or a link to one is still accepted.
  static const std::vector<ScriptCase> c = {
      {"cp f backup/", "", 1, "cp: cannot create regular file 'backup/': Not a directory\n"},
      {"cp f f/", "", 1, "cp: cannot stat 'f/': Not a directory\n"},
      {"cp f/ x", "", 1, "cp: cannot stat 'f/': Not a directory\n"},
      {"cp f sub/ && cat sub/f", "x\n"},
      {"cp f ld/ && cat sub/f", "x\n"},
      {"cp f lf/", "", 1, "cp: cannot stat 'lf/': Not a directory\n"},
      {"cp -r sub/ newd/ && ls newd", "g\n"},
      {"mv f nodir/", "", 1, "mv: cannot move 'f' to 'nodir/': Not a directory\n"},
      // a missing directory on the way is named as such, before the slash is judged
      {"cp f nodir/x/", "", 1, "cp: cannot create regular file 'nodir/x/': No such file or directory\n"},
      {"mv f nodir/sub/", "", 1, "mv: cannot move 'f' to 'nodir/sub/': No such file or directory\n"},
      {"cp f sub/new/", "", 1, "cp: cannot create regular file 'sub/new/': Not a directory\n"},
      {"mv f sub/new/", "", 1, "mv: cannot move 'f' to 'sub/new/': Not a directory\n"},
      {"mv f lf/", "", 1, "mv: cannot stat 'lf/': Not a directory\n"},
      {"mv sub/ nod/ && ls nod", "g\n"},
      {"mv f/ x", "", 1, "mv: cannot stat 'f/': Not a directory\n"},
      {"mv f sub/ && ls sub", "f\ng\n"},
      {"mv f ld/ && ls sub", "f\ng\n"},
      {"echo hi > nodir/", "", 1, "bash: line 1: nodir/: Is a directory\n"},
      {"echo hi > f/", "", 1, "bash: line 1: f/: Is a directory\n"},
      {"echo hi >> nodir/", "", 1, "bash: line 1: nodir/: Is a directory\n"},
      {"echo hi > sub/", "", 1, "bash: line 1: sub/: Is a directory\n"},
      {"cat < f/", "", 1, "bash: line 1: f/: Not a directory\n"},
      {"cat < nodir/", "", 1, "bash: line 1: nodir/: No such file or directory\n"},
      {"cat f/", "", 1, "cat: f/: Not a directory\n"},
      {"cat nodir/", "", 1, "cat: nodir/: No such file or directory\n"},
      {"cat sub/", "", 1, "cat: sub/: Is a directory\n"},
      {"cat lf/", "", 1, "cat: lf/: Not a directory\n"},
      {"cat ld/g", "g\n"},
      {"head f/", "", 1, "head: cannot open 'f/' for reading: Not a directory\n"},
      {"wc -l f/", "", 1, "wc: f/: Not a directory\n"},
      {"grep x f/", "", 2, "grep: f/: Not a directory\n"},
      {"sed -n p f/", "", 2, "sed: can't read f/: Not a directory\n"},
      {"touch missing/", "", 1, "touch: setting times of 'missing/': No such file or directory\n"},
      {"touch f/", "", 1, "touch: setting times of 'f/': Not a directory\n"},
      {"touch sub/", ""},
      {"mkdir nd/ && ls -d nd", "nd\n"},
      {"mkdir f/", "", 1, "mkdir: cannot create directory \xE2\x80\x98" "f/\xE2\x80\x99: File exists\n"},
      {"mkdir -p nd2/x/ && ls nd2", "x\n"},
      {"rm f/", "", 1, "rm: cannot remove 'f/': Not a directory\n"},
      {"rm nodir/", "", 1, "rm: cannot remove 'nodir/': No such file or directory\n"},
      {"rm -f f/; cat f", "x\n"},
      {"rm -r sub/ && ls", "f\nld\nlf\n"},
      {"rm ld/", "", 1, "rm: cannot remove 'ld/': Is a directory\n"},
      // GNU rm empties the directory a link names, then cannot remove the link by that name
      {"rm -r ld/; echo $?; ls -A sub; ls -d ld", "1\nld\n", 0, "rm: cannot remove 'ld/': Not a directory\n"},
      {"rm -rf ld/; echo $?; ls -A sub", "0\n"},
      {"rm lf/", "", 1, "rm: cannot remove 'lf/': Not a directory\n"},
      {"rmdir ld/", "", 1, "rmdir: failed to remove 'ld/': Symbolic link not followed\n"},
      {"rmdir f/", "", 1, "rmdir: failed to remove 'f/': Not a directory\n"},
      {"ls f/", "", 2, "ls: cannot access 'f/': Not a directory\n"},
      {"ls nodir/", "", 2, "ls: cannot access 'nodir/': No such file or directory\n"},
      {"ls -d sub/ ld/", "ld/\nsub/\n"},
      {"ls ld/", "g\n"},
      {"ls lf/", "", 2, "ls: cannot access 'lf/': Not a directory\n"},
      {"test -d ld/; echo $?", "0\n"},
      {"test -e f/; echo $?", "1\n"},
      {"test -f f/; echo $?", "1\n"},
      {"[ -e sub/ ]; echo $?", "0\n"},
      {"[ -L ld/ ]; echo $?", "1\n"},
      {"[[ -f lf/ ]]; echo $?", "1\n"},
      {"[[ -e nodir/ ]]; echo $?", "1\n"},
      {"[ -d ld/ ] && [ -d sub/ ]; echo $?", "0\n"},
      {"cd f/", "", 1, "bash: line 1: cd: f/: Not a directory\n"},
      {"cd nodir/", "", 1, "bash: line 1: cd: nodir/: No such file or directory\n"},
      {"cd ld/ && pwd", "/home/user/ld\n"},
      {"cd sub/ && pwd && echo $PWD", "/home/user/sub\n/home/user/sub\n"},
      {"source f/", "", 1, "bash: line 1: f/: Not a directory\n"},
      {". nodir/", "", 1, "bash: line 1: nodir/: No such file or directory\n"},
      {"source sub/", "", 1, "bash: line 1: source: sub/: is a directory\n"},
      {"ln -s f nl/", "", 1, "ln: failed to create symbolic link 'nl/': No such file or directory\n"},
      {"ln -sf f f/", "", 1, "ln: failed to access 'f/': Not a directory\n"},
      {"ln -s f sub/ && ls sub", "f\ng\n"},
      {"stat -c %F f/", "", 1, "stat: cannot statx 'f/': Not a directory\n"},
      {"stat -c %F ld/", "directory\n"},
      {"stat -c %F ld", "symbolic link\n"},
      {"realpath f/", "", 1, "realpath: f/: Not a directory\n"},
      {"readlink -f f/; echo $?", "1\n"},
      {"chmod 644 f/", "", 1, "chmod: cannot access 'f/': Not a directory\n"},
      {"du f/", "", 1, "du: cannot access 'f/': Not a directory\n"},
      {"find f/", "", 1, "find: \xE2\x80\x98" "f/\xE2\x80\x99: Not a directory\n"},
      {"find sub/", "sub/\nsub/g\n"},
      {"tee nodir/ <<< hi", "hi\n", 1, "tee: nodir/: Is a directory\n"},
      {"sort -o nodir/ f", "", 2, "sort: open failed: nodir/: Is a directory\n"},
      {"echo f/*", "f/*\n"},
      {"echo */", "ld/ sub/\n"},
      {"./f/", "", 126, "bash: line 1: ./f/: Not a directory\n"},
  };
  return c;
}

class TrailingSlash : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(TrailingSlash, NamesOnlyADirectory) {
  // GetParam returns a reference into the static table, so holding it as a reference is fine for
  // the whole test.
  const ScriptCase& c = GetParam();
  auto fs = slash_fixture();
  // The snapshot is taken before the interpreter runs anything, so it is compared against the
  // untouched tree.
  const auto before = tree(*fs);
  auto in = make(fs);
  expect_script(*in, c, Stderr::Exact);
  // a refused command changes nothing
  if (c.status != 0) {
    // Only rows whose final status is nonzero are checked. A row ending in `echo $?`, such as `rm
    // -r ld/; echo $?`, which empties sub, ends with 0 and skips this check, as do the successful
    // copies and moves that change the tree on purpose.
    EXPECT_EQ(tree(*fs), before);
  }
}

// Each row becomes its own test under the Commands prefix, and PrintTo shows the row's script when
// one fails.
INSTANTIATE_TEST_SUITE_P(Commands, TrailingSlash, ::testing::ValuesIn(trailing_slash_cases()));

// Two copies into a missing `backup/`: both must fail, and neither may leave a `backup` file
// beside a.txt and src.
TEST(TrailingSlash, TheIssueScriptCreatesNothing) {
  auto fs = fixture({{"a.txt", "a\n"}, {"src/m.py", "m\n"}});
  const auto before = tree(*fs);
  auto in = make(fs);
  // Each cp is followed by `echo $?`, so both statuses land in the output and the run itself ends
  // with 0.
  auto r = run(*in, "cp a.txt backup/; echo $?; cp src/m.py backup/; echo $?");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, "1\n1\n");
  EXPECT_EQ(r.err,
            "cp: cannot create regular file 'backup/': Not a directory\n"
            "cp: cannot create regular file 'backup/': Not a directory\n");
  // The tree must match the snapshot exactly, so a `backup` made by either copy fails here,
  // whether it is a file or a directory.
  EXPECT_EQ(tree(*fs), before);
}

}  // namespace
}  // namespace kivo::shell::testing
