// Failures worded as bash and the GNU tools word them, with their statuses.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// `cmd < dir` opens the directory, runs the command, and each command that reads its standard
// input reports the read error in its own words; one that does not read it runs as usual. A
// directory cannot be opened for writing.
TEST(GnuTexts, StandardInputFromADirectory) {
  expect_like_bash_with_stderr({
      {"mkdir d; for c in cat wc \"grep x\" sort head tail \"sed p\" \"awk 1\" \"awk \\\"END{print NR}\\\"\" \"tr a b\" "
       "md5sum \"read x\" \"mapfile m\" \"while read l; do :; done\" \"echo hi\"; do echo \"--- $c\"; eval \"$c < d\"; "
       "echo rc=$?; done 2>&1; cat <> d",
       "--- cat\ncat: -: Is a directory\nrc=1\n--- wc\nwc: 'standard input': Is a directory\n      0       0       "
       "0\nrc=1\n--- grep x\ngrep: (standard input): Is a directory\nrc=2\n--- sort\nsort: read failed: -: Is a "
       "directory\nrc=2\n--- head\nhead: error reading 'standard input': Is a directory\nrc=1\n--- tail\ntail: error "
       "reading 'standard input': Is a directory\nrc=1\n--- sed p\nsed: read error on stdin: Is a directory\nrc=4\n--- "
       "awk 1\nawk: warning: command line argument `-' is a directory: skipped\nrc=0\n--- awk \"END{print NR}\"\nawk: "
       "warning: command line argument `-' is a directory: skipped\n0\nrc=0\n--- tr a b\ntr: read error: Is a "
       "directory\nrc=1\n--- md5sum\nmd5sum: -: Is a directory\nrc=1\n--- read x\nbash: line 1: read: read error: 0: "
       "Is a directory\nrc=1\n--- mapfile m\nrc=0\n--- while read l; do :; done\nbash: line 1: read: read error: 0: Is "
       "a directory\nrc=0\n--- echo hi\nhi\nrc=0\n",
       1, "bash: line 1: d: Is a directory\n"},
  });
}

// pushd changes directory as cd does, and its failures carry its own name.
TEST(GnuTexts, PushdNamesItself) {
  expect_like_bash_with_stderr({
      {"echo x > f; pushd nowhere; echo rc=$?; pushd f; echo rc=$?; popd; echo rc=$?; mkdir d; pushd d >/dev/null; "
       "pwd | sed \"s|.*/||\"; popd > /dev/null; pushd; echo rc=$?",
       "rc=1\nrc=1\nrc=1\nd\nrc=1\n", 0,
       "bash: line 1: pushd: nowhere: No such file or directory\nbash: line 1: pushd: f: Not a directory\n"
       "bash: line 1: popd: directory stack empty\nbash: line 1: pushd: no other directory\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
