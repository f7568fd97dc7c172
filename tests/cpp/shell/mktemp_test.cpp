// mktemp inside scripts: where the name goes (TMPDIR, -p, -t, a relative template), what it
// makes, and that a failing mktemp prints nothing on standard output, so that the usual
// `tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT` removes nothing when no scratch space exists.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// Where GNU mktemp puts the name for the same command lines (checked against coreutils 9.1); the
// output has the random letters replaced by R (the patterns are anchored at the name's start: random
// letters can end in "x" or "foo" right before a suffix).
const std::vector<ScriptCase>& mktemp_cases() {
  static const std::vector<ScriptCase> c = {
      {"mktemp", "/home/user/t/tmp.R\n"},
      {"mktemp -d", "/home/user/t/tmp.R\n"},
      {"mktemp foo.XXXX", "foo.R\n"},
      {"mktemp -p p", "p/tmp.R\n"},
      {"mktemp -p p foo.XXX", "p/foo.R\n"},
      {"mktemp -t foo.XXX", "/home/user/t/foo.R\n"},
      {"mktemp -t -p p foo.XXX", "/home/user/t/foo.R\n"},  // -t prefers TMPDIR over -p
      {"mktemp --tmpdir foo.XXX", "/home/user/t/foo.R\n"},
      {"mktemp --tmpdir=p foo.XXX", "p/foo.R\n"},
      {"mktemp -p '' x.XXX", "/home/user/t/x.R\n"},
      {"mktemp fooXXXbar", "fooRbar\n"},
      {"mktemp --suffix=.txt fooXXX", "fooR.txt\n"},
      {"TMPDIR= mktemp -p p", "p/tmp.R\n"},
      {"TMPDIR=/home/user/p mktemp", "/home/user/p/tmp.R\n"},
      // no such directory: nothing on standard output
      {"TMPDIR= mktemp", "", 1},
      {"mktemp -p nodir", "", 1},
      {"TMPDIR=/nodir mktemp -d", "", 1},
  };
  return c;
}

class Mktemp : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Mktemp, PutsTheNameWhereGnuDoes) {
  ScriptCase c = GetParam();
  c.script = "export TMPDIR=/home/user/t; " + c.script +
             " | sed -E 's#(^|/)(tmp|foo|x)\\.[A-Za-z0-9]{3,}#\\1\\2.R#; s/^foo[A-Za-z0-9]{3}/fooR/'; exit ${PIPESTATUS[0]}";
  auto in = make(fixture({{"t/", ""}, {"p/", ""}}));
  expect_script(*in, c);
}

INSTANTIATE_TEST_SUITE_P(Templates, Mktemp, ::testing::ValuesIn(mktemp_cases()));

TEST(MktempMakes, APrivateFileOrDirectoryAndDryRunMakesNothing) {
  auto in = make(fixture({{"t/", ""}}));
  auto r = run(*in,
               "export TMPDIR=/home/user/t; f=$(mktemp); d=$(mktemp -d); u=$(mktemp -u); "
               "[ -f \"$f\" ] && [ ! -s \"$f\" ] && stat -c %a \"$f\"; [ -d \"$d\" ] && stat -c %a \"$d\"; "
               "[ -e \"$u\" ] || echo absent; [ \"$f\" != \"$d\" ] && echo distinct");
  EXPECT_EQ(r.out, "600\n700\nabsent\ndistinct\n");
}

TEST(MktempFails, WithAnEmptyNameSoTheCleanupIdiomRemovesNothing) {
  auto in = make(fixture({{"keep.txt", "k\n"}, {"src/a.c", "a\n"}}));
  auto r = run(*in,
               "tmp=$(mktemp -d); echo \"status $? [$tmp]\"; trap 'rm -rf \"$tmp\"' EXIT; echo end");
  EXPECT_EQ(r.out, "status 1 []\nend\n");
  EXPECT_EQ(r.err,
            "mktemp: failed to create directory via template \xE2\x80\x98/tmp/tmp.XXXXXXXXXX\xE2\x80\x99: "
            "No such file or directory\n");
  auto after = run(*in, "ls; cat keep.txt src/a.c");
  EXPECT_EQ(after.out, "keep.txt\nsrc\nk\na\n");
}

}  // namespace
}  // namespace kivo::shell::testing
