// /dev/null as a file operand: the mounted repositories have no /dev, so the interpreter's
// filesystem front serves it, as bash and the GNU tools find it on a real system.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

TEST(NullDevice, ReadsAsNothingTakesWritesAndIsADevice) {
  expect_like_bash({
      // diff against it shows a new or a removed file; cp into it drops the content
      {"printf \"a\\nb\\n\" > N; diff -u /dev/null N | sed 1,2d; echo \"rc=${PIPESTATUS[0]}\"; diff -u /dev/null N | "
       "head -2 | cut -f1; diff N /dev/null; echo rc=$?; diff -q /dev/null /dev/null; echo rc=$?; cp N /dev/null; "
       "echo cp=$?; cp /dev/null e; echo cp2=$? $(wc -c < e); [ -f e ] && echo regular",
       "@@ -0,0 +1,2 @@\n+a\n+b\nrc=1\n--- /dev/null\n+++ N\n1,2d0\n< a\n< b\nrc=1\nrc=0\ncp=0\ncp2=0 0\nregular\n"},
      {"echo x > f; [ -e /dev/null ] && echo e; [ -c /dev/null ] && echo c; [ -f /dev/null ] || echo notf; wc -c "
       "/dev/null; cat /dev/null f; cmp /dev/null /dev/null && echo same; md5sum /dev/null; stat -c %F /dev/null; ls "
       "/dev/null; touch /dev/null; echo t=$?; ls -l /dev/null | cut -c1-10; tee /dev/null < f; tee -a /dev/null < f",
       "e\nc\nnotf\n0 /dev/null\nx\nsame\nd41d8cd98f00b204e9800998ecf8427e  /dev/null\ncharacter special "
       "file\n/dev/null\nt=0\ncrw-rw-rw-\nx\nx\n"},
  });
}

// What a user may not do to it is refused, and the device stays (GNU's texts for a user who is
// not root; mv's is the one for a move within one filesystem).
TEST(NullDevice, CannotBeRemovedOrReplaced) {
  expect_like_bash_with_stderr({
      {"echo x > f; rm /dev/null; mv f /dev/null; ln -s f /dev/null; mkdir /dev/null; [ -c /dev/null ] && cat f",
       "x\n", 0,
       "rm: cannot remove '/dev/null': Permission denied\n"
       "mv: cannot move 'f' to '/dev/null': Permission denied\n"
       "ln: failed to create symbolic link '/dev/null': File exists\n"
       "mkdir: cannot create directory \u2018/dev/null\u2019: File exists\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
