// An empty path operand names no file: every command and builtin that takes a path treats ""
// as a missing file (GNU's and bash's messages and statuses) and leaves the tree as it was,
// never reading "" as the working directory (`d=""; rm -rf "$d"` must not empty it).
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

struct Case {
  std::string script;
  std::string err;  // standard error, exactly
  int status;
  std::string out = "";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.script; }

// The messages are those of bash 5.2 and the GNU tools for the same command lines.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // removing
      {"d=''; rm -rf \"$d\"", "", 0},
      {"rm -r ''", "rm: cannot remove '': No such file or directory\n", 1},
      {"rm ''", "rm: cannot remove '': No such file or directory\n", 1},
      {"rm -rf '' sub/nope", "", 0},
      {"rmdir ''", "rmdir: failed to remove '': No such file or directory\n", 1},
      {"find '' -delete", "find: \xE2\x80\x98\xE2\x80\x99: No such file or directory\n", 1},
      // listing and reading
      {"ls ''", "ls: cannot access '': No such file or directory\n", 2},
      {"ls -la ''", "ls: cannot access '': No such file or directory\n", 2},
      {"ls -d '' f", "ls: cannot access '': No such file or directory\n", 2, "f\n"},
      {"cat ''", "cat: '': No such file or directory\n", 1},
      {"cat f ''", "cat: '': No such file or directory\n", 1, "x\n"},
      {"head ''", "head: cannot open '' for reading: No such file or directory\n", 1},
      {"tail -n1 ''", "tail: cannot open '' for reading: No such file or directory\n", 1},
      {"wc -l ''", "wc: invalid zero-length file name\n", 1},
      {"grep -r x ''", "grep: : No such file or directory\n", 2},
      {"sed p ''", "sed: can't read : No such file or directory\n", 2},
      {"sort ''", "sort: cannot read: '': No such file or directory\n", 2},
      {"uniq ''", "uniq: '': No such file or directory\n", 1},
      {"cut -c1 ''", "cut: '': No such file or directory\n", 1},
      {"od ''", "od: '': No such file or directory\n", 1},
      {"sha256sum ''", "sha256sum: '': No such file or directory\n", 1},
      {"diff '' f", "diff: : No such file or directory\n", 2},
      {"diff -r '' sub", "diff: : No such file or directory\n", 2},
      {"awk 1 ''", "", 0},
      {"stat ''", "stat: cannot statx '': No such file or directory\n", 1},
      {"find ''", "find: \xE2\x80\x98\xE2\x80\x99: No such file or directory\n", 1},
      {"realpath ''", "realpath: '': No such file or directory\n", 1},
      {"readlink -f ''", "", 1},
      // writing and creating
      {"touch ''", "touch: cannot touch '': No such file or directory\n", 1},
      {"mkdir ''", "mkdir: cannot create directory \xE2\x80\x98\xE2\x80\x99: No such file or directory\n", 1},
      {"mkdir -p ''", "mkdir: cannot create directory \xE2\x80\x98\xE2\x80\x99: No such file or directory\n", 1},
      {"cp f ''", "cp: cannot create regular file '': No such file or directory\n", 1},
      {"cp -r '' x", "cp: cannot stat '': No such file or directory\n", 1},
      {"cp -r sub ''", "cp: cannot create directory '': No such file or directory\n", 1},
      {"cp f sub/g ''", "cp: target '': No such file or directory\n", 1},
      {"mv '' x", "mv: cannot stat '': No such file or directory\n", 1},
      {"mv f ''", "mv: cannot move 'f' to '': No such file or directory\n", 1},
      {"ln -s f ''", "ln: failed to create symbolic link '': No such file or directory\n", 1},
      {"ln -s '' y", "ln: failed to create symbolic link 'y' -> '': No such file or directory\n", 1},
      {"chmod 600 ''", "chmod: cannot access '': No such file or directory\n", 1},
      {"tee '' <<< hi", "tee: '': No such file or directory\n", 1, "hi\n"},
      {"sed -i s/x/y/ ''", "sed: can't read : No such file or directory\n", 2},
      {"sort -o '' f", "sort: open failed: '': No such file or directory\n", 2},
      // builtins and redirections
      {"cd ''; echo \"$PWD\"", "", 0, "/home/user\n"},
      {"source ''", "bash: line 1: : No such file or directory\n", 1},
      {". ''", "bash: line 1: : No such file or directory\n", 1},
      {"test -e ''", "", 1},
      {"[ -d '' ]", "", 1},
      {"[[ -e '' ]]", "", 1},
      {"echo x > ''", "bash: line 1: : No such file or directory\n", 1},
      {"echo x >> ''", "bash: line 1: : No such file or directory\n", 1},
      {"cat < ''", "bash: line 1: : No such file or directory\n", 1},
      {"read -r l < ''", "bash: line 1: : No such file or directory\n", 1},
      {"mapfile -t a < ''", "bash: line 1: : No such file or directory\n", 1},
  };
  return c;
}

class EmptyOperand : public ::testing::TestWithParam<Case> {};

TEST_P(EmptyOperand, IsAMissingFileAndTouchesNothing) {
  const Case& c = GetParam();
  auto fs = fixture({{"f", "x\n"}, {"sub/g", "g\n"}, {".hidden", "h\n"}, {"sub/deep/", ""}});
  const auto before = tree(*fs);
  auto in = make(fs);
  auto r = run(*in, c.script);
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(tree(*fs), before);
}

INSTANTIATE_TEST_SUITE_P(Commands, EmptyOperand, ::testing::ValuesIn(cases()));

TEST(EmptyOperandGuard, TheInterpretersFilesystemsFailEveryOperationOnTheEmptyPath) {
  // Below the commands: whatever a command hands on, "" reaches neither the working directory
  // (resolve_path keeps it empty) nor a filesystem's root: the interpreter's front refuses it,
  // and so does MemoryFs on its own (utilities run without the interpreter in some tests).
  EXPECT_EQ(resolve_path("/home/user", ""), "");
  EXPECT_EQ(resolve_path("/home/user", "."), "/home/user");
  auto mem = fixture({{"f", "x\n"}});
  const auto before = tree(*mem);
  ProcSubstFs front(mem, std::make_shared<ProcSubstTable>());
  for (Fs* layer : {static_cast<Fs*>(&front), static_cast<Fs*>(mem.get())}) {
  Fs& fs = *layer;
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
  EXPECT_EQ(kind(block_on(fs.rename("/home/user/f", ""))), nf);
  EXPECT_EQ(kind(block_on(fs.rename("", "/home/user/g"))), nf);
  EXPECT_EQ(kind(block_on(fs.copy("", "/home/user/g"))), nf);
  EXPECT_EQ(kind(block_on(fs.symlink("f", ""))), nf);
  EXPECT_EQ(kind(block_on(fs.read_link(""))), nf);
  EXPECT_EQ(kind(block_on(fs.chmod("", 0))), nf);
  EXPECT_EQ(kind(block_on(fs.set_times("", SystemTime{}))), nf);
  EXPECT_FALSE(block_on(fs.exists("")));
  EXPECT_EQ(tree(*mem), before);
  }
}

}  // namespace
}  // namespace kivo::shell::testing
