// An empty path operand names no file: every command and builtin that takes a path treats ""
// as a missing file (GNU's and bash's messages and statuses) and leaves the tree as it was,
// never reading "" as the working directory (`d=""; rm -rf "$d"` must not empty it).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "script_table.hpp"
#include "shell/exec/procsubst.hpp"

namespace kivo::shell::testing {
namespace {

// The messages are those of bash 5.2 and the GNU tools for the same command lines.
const std::vector<ScriptCase>& empty_operand_cases() {
  // Each row gives a script and its expected output, and may add an exit status and the expected
  // standard error; rows such as `cat f ''` and `cp f sub/g ''` rely on the tree built in the test
  // below, where f holds "x\n" and sub/g exists.
  static const std::vector<ScriptCase> c = {
      // removing
      {"d=''; rm -rf \"$d\"", ""},
      {"rm -r ''", "", 1, "rm: cannot remove '': No such file or directory\n"},
      {"rm ''", "", 1, "rm: cannot remove '': No such file or directory\n"},
      {"rm -rf '' sub/nope", ""},
      {"rmdir ''", "", 1, "rmdir: failed to remove '': No such file or directory\n"},
      {"find '' -delete", "", 1, "find: \xE2\x80\x98\xE2\x80\x99: No such file or directory\n"},
      // listing and reading
      {"ls ''", "", 2, "ls: cannot access '': No such file or directory\n"},
      {"ls -la ''", "", 2, "ls: cannot access '': No such file or directory\n"},
      {"ls -d '' f", "f\n", 2, "ls: cannot access '': No such file or directory\n"},
      {"cat ''", "", 1, "cat: '': No such file or directory\n"},
      {"cat f ''", "x\n", 1, "cat: '': No such file or directory\n"},
      {"head ''", "", 1, "head: cannot open '' for reading: No such file or directory\n"},
      {"tail -n1 ''", "", 1, "tail: cannot open '' for reading: No such file or directory\n"},
      {"wc -l ''", "", 1, "wc: invalid zero-length file name\n"},
      {"grep -r x ''", "", 2, "grep: : No such file or directory\n"},
      {"sed p ''", "", 2, "sed: can't read : No such file or directory\n"},
      {"sort ''", "", 2, "sort: cannot read: '': No such file or directory\n"},
      {"uniq ''", "", 1, "uniq: '': No such file or directory\n"},
      {"cut -c1 ''", "", 1, "cut: '': No such file or directory\n"},
      {"od ''", "", 1, "od: '': No such file or directory\n"},
      {"sha256sum ''", "", 1, "sha256sum: '': No such file or directory\n"},
      {"diff '' f", "", 2, "diff: : No such file or directory\n"},
      {"diff -r '' sub", "", 2, "diff: : No such file or directory\n"},
      {"awk 1 ''", ""},
      {"stat ''", "", 1, "stat: cannot statx '': No such file or directory\n"},
      {"find ''", "", 1, "find: \xE2\x80\x98\xE2\x80\x99: No such file or directory\n"},
      {"realpath ''", "", 1, "realpath: '': No such file or directory\n"},
      {"readlink -f ''", "", 1},
      // writing and creating
      {"touch ''", "", 1, "touch: cannot touch '': No such file or directory\n"},
      {"mkdir ''", "", 1, "mkdir: cannot create directory \xE2\x80\x98\xE2\x80\x99: No such file or directory\n"},
      {"mkdir -p ''", "", 1, "mkdir: cannot create directory \xE2\x80\x98\xE2\x80\x99: No such file or directory\n"},
      {"cp f ''", "", 1, "cp: cannot create regular file '': No such file or directory\n"},
      {"cp -r '' x", "", 1, "cp: cannot stat '': No such file or directory\n"},
      {"cp -r sub ''", "", 1, "cp: cannot create directory '': No such file or directory\n"},
      {"cp f sub/g ''", "", 1, "cp: target '': No such file or directory\n"},
      {"mv '' x", "", 1, "mv: cannot stat '': No such file or directory\n"},
      {"mv f ''", "", 1, "mv: cannot move 'f' to '': No such file or directory\n"},
      {"ln -s f ''", "", 1, "ln: failed to create symbolic link '': No such file or directory\n"},
      {"ln -s '' y", "", 1, "ln: failed to create symbolic link 'y' -> '': No such file or directory\n"},
      {"chmod 600 ''", "", 1, "chmod: cannot access '': No such file or directory\n"},
      {"tee '' <<< hi", "hi\n", 1, "tee: '': No such file or directory\n"},
      {"sed -i s/x/y/ ''", "", 2, "sed: can't read : No such file or directory\n"},
      {"sort -o '' f", "", 2, "sort: open failed: '': No such file or directory\n"},
      // builtins and redirections
      {"cd ''; echo \"$PWD\"", "/home/user\n"},
      {"source ''", "", 1, "bash: line 1: : No such file or directory\n"},
      {". ''", "", 1, "bash: line 1: : No such file or directory\n"},
      {"test -e ''", "", 1},
      {"[ -d '' ]", "", 1},
      {"[[ -e '' ]]", "", 1},
      {"echo x > ''", "", 1, "bash: line 1: : No such file or directory\n"},
      {"echo x >> ''", "", 1, "bash: line 1: : No such file or directory\n"},
      {"cat < ''", "", 1, "bash: line 1: : No such file or directory\n"},
      {"read -r l < ''", "", 1, "bash: line 1: : No such file or directory\n"},
      {"mapfile -t a < ''", "", 1, "bash: line 1: : No such file or directory\n"},
  };
  return c;
}

// One test instance per row of the table, each with its own fresh tree and interpreter.
class EmptyOperand : public ::testing::TestWithParam<ScriptCase> {};

// Two checks per row: the script's output, status and messages match the GNU tools and bash, and
// the tree is the same afterwards.
TEST_P(EmptyOperand, IsAMissingFileAndTouchesNothing) {
  const ScriptCase& c = GetParam();
  // The hidden file and the nested entries give a command something to delete or change if it ever
  // took "" for the working directory, so a wrong reading shows up in the tree comparison.
  auto fs = fixture({{"f", "x\n"}, {"sub/g", "g\n"}, {".hidden", "h\n"}, {"sub/deep/", ""}});
  // Taken before the interpreter exists, so anything the run creates, removes or rewrites differs
  // from this snapshot even when the output matched.
  const auto before = tree(*fs);
  auto in = make(fs);
  // Stderr::Exact compares standard error whole, so the quoting of the empty name ('' in some
  // tools, nothing in others, curly quotes in find and mkdir) has to match.
  expect_script(*in, c, Stderr::Exact);
  EXPECT_EQ(tree(*fs), before);
}

// ValuesIn reads the static table once; each row becomes one named instance under Commands.
INSTANTIATE_TEST_SUITE_P(Commands, EmptyOperand, ::testing::ValuesIn(empty_operand_cases()));

// Checks the layers below the commands directly, so a utility that forgets its own check still
// cannot reach a file through "".
TEST(EmptyOperandGuard, TheInterpretersFilesystemsFailEveryOperationOnTheEmptyPath) {
  // Below the commands: whatever a command hands on, "" reaches neither the working directory
  // (resolve_path keeps it empty) nor a filesystem's root: the interpreter's front refuses it,
  // and so does MemoryFs on its own (utilities run without the interpreter in some tests).
  EXPECT_EQ(resolve_path("/home/user", ""), "");
  // The contrast with "." shows that only an explicit dot becomes the working directory; the empty
  // string is not normalised into it.
  EXPECT_EQ(resolve_path("/home/user", "."), "/home/user");
  auto mem = fixture({{"f", "x\n"}});
  const auto before = tree(*mem);
  // The front layer wraps the same MemoryFs, so a write that got through it would show in mem's
  // tree at the end of each pass.
  ProcSubstFs front(mem, std::make_shared<ProcSubstTable>());
  // The same calls run once through the front and once on the bare MemoryFs, because each must
  // refuse "" without relying on the other.
  for (Fs* layer : {static_cast<Fs*>(&front), static_cast<Fs*>(mem.get())}) {
  Fs& fs = *layer;
  // Maps a result to "ok" or to the name of its error kind, so a call that wrongly succeeds fails
  // with "ok" in the message rather than reading an empty error.
  auto kind = [](const auto& r) { return r ? std::string("ok") : std::string(io_error_kind_name(r.error().io.kind)); };
  using platform::rt::block_on;
  const std::string nf = "not found";
  EXPECT_EQ(kind(block_on(fs.remove("", true))), nf);
  EXPECT_EQ(kind(block_on(fs.read_dir(""))), nf);
  EXPECT_EQ(kind(block_on(fs.stat(""))), nf);
  EXPECT_EQ(kind(block_on(fs.read_file(""))), nf);
  EXPECT_EQ(kind(block_on(fs.write_file("", "x"))), nf);
  EXPECT_EQ(kind(block_on(fs.append_file("", "x"))), nf);
  EXPECT_EQ(kind(block_on(fs.mkdir("", true))), nf);
  // Rename is checked with "" on each side in turn; here the source is a real file, which must
  // stay where it is.
  EXPECT_EQ(kind(block_on(fs.rename("/home/user/f", ""))), nf);
  EXPECT_EQ(kind(block_on(fs.rename("", "/home/user/g"))), nf);
  EXPECT_EQ(kind(block_on(fs.copy("", "/home/user/g"))), nf);
  // The link target "f" is valid, so only the empty link path can make this fail.
  EXPECT_EQ(kind(block_on(fs.symlink("f", ""))), nf);
  EXPECT_EQ(kind(block_on(fs.read_link(""))), nf);
  EXPECT_EQ(kind(block_on(fs.chmod("", 0))), nf);
  EXPECT_EQ(kind(block_on(fs.set_times("", SystemTime{}))), nf);
  // exists gives a plain bool rather than a result, so it is checked for false instead of by error
  // kind.
  EXPECT_FALSE(block_on(fs.exists("")));
  // Compared inside the loop, so a change made through either layer fails on the pass that made
  // it.
  EXPECT_EQ(tree(*mem), before);
  }
}

}  // namespace
}  // namespace kivo::shell::testing
