// The utilities inside real scripts: pipelines, command substitution, redirections, the
// environment, and commands that run other commands (env, find -exec, xargs).
#include <gtest/gtest.h>

#include "shell/script_table.hpp"

namespace kivo::shell::testing {
namespace {

class InScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InScripts, BehaveAsInBash) {
  auto in = make(fixture({}));
  expect_script(*in, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InScripts,
    ::testing::Values(
        // pipeline
        ScriptCase{"printf 'b\\na\\nb\\n' | sort | uniq -c | sort -rn | head -n 1", "      2 b\n"},
        // substitution
        ScriptCase{"n=$(seq 1 10 | wc -l); echo $n", "10\n"},
        // redirect then read
        ScriptCase{"seq 3 > f; echo more >> f; wc -l < f; tail -n 1 f", "4\nmore\n"},
        // env assignment for a command
        ScriptCase{"X=outer; env X=inner Y='a b' env | grep -E '^(X|Y)='", "X=inner\nY=a b\n"},
        // env unset
        ScriptCase{"export Z=1; env -u Z env | grep -c '^Z=' ; echo $Z", "0\n1\n"},
        // env quotes are data
        ScriptCase{"env X=\"it's; echo no\" env | grep '^X='", "X=it's; echo no\n"},
        // env runs no functions
        ScriptCase{"f() { echo fn; }; env f 2>/dev/null; echo $?", "127\n"},
        // env runs a command
        ScriptCase{"env echo hi there", "hi there\n"},
        // find exec builtin
        ScriptCase{"mkdir -p d/e; touch d/a d/e/b; find d -type f -exec echo found {} \\; | sort", "found d/a\nfound d/e/b\n"},
        // xargs runs utilities
        ScriptCase{"printf 'x\\ny\\n' | xargs -n1 echo", "x\ny\n"},
        // grep status in if
        ScriptCase{"if echo abc | grep -q b; then echo yes; fi; echo abc | grep -q z; echo $?", "yes\n1\n"},
        // missing file message
        ScriptCase{"cat nope; echo $?", "1\n"},
        // yes head
        ScriptCase{"yes | head -n 2", "y\ny\n"},
        // awk in pipeline
        ScriptCase{"printf '1 2\\n3 4\\n' | awk '{s += $1 * $2} END {print s}'", "14\n"},
        // sed in place
        ScriptCase{"printf 'a\\nb\\n' > f; sed -i 's/a/A/' f; cat f", "A\nb\n"}));

// Idioms whose output once differed from bash with the GNU tools; expected texts are theirs.
class LikeGnu : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LikeGnu, PrintsWhatTheGnuToolsPrint) {
  auto in = make(fixture({}));
  expect_script(*in, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LikeGnu,
    ::testing::Values(
        // 0,/re/ is in range on line 1, so its end can be the first line; 1,/re/ cannot
        // sed zero address first match only
        ScriptCase{R"(printf 'a\nfoo\nfoo\n' | sed '0,/foo/s//bar/'; printf 'foo\nfoo\nx\n' | sed '0,/foo/d')",
                   "a\nbar\nfoo\nfoo\nx\n"},
        // sed one address range skips line one
        ScriptCase{R"(printf 'foo\nx\nfoo\ny\n' | sed '1,/foo/d')", "y\n"},
        // -g reads floating point: exponents, hex, inf; text and NaN first
        // sort general numeric
        ScriptCase{R"(printf '3e1\nabc\n-inf\n0x10\n2.5\n1e3\nnan\n' | sort -g | paste -sd' ')",
                   "abc nan -inf 2.5 0x10 3e1 1e3\n"},
        // sort general numeric key
        ScriptCase{R"(printf 'b 1e2\na 5\nc 2.5e1\n' | sort -k2,2g)",
                   "a 5\nc 2.5e1\nb 1e2\n"},
        // awk split empty separator gives characters
        ScriptCase{R"(awk 'BEGIN{n = split("abc", p, ""); print n, p[1], p[3]}')", "3 a c\n"},
        // escapes of characters in an expression are gawk's, outside brackets too: the character
        // stands as written there ("\x41+" is one or more A); awk has no back-references
        // awk regex character escapes
        ScriptCase{R"(printf 'a\r\nxAy\n' | awk '{sub(/\r$/, ""); print length($0)} /\x41/{print "hex"} /\101/{print "oct"}
                                           /[\x41]/{print "brk"} $0 ~ "\\x41" {print "dyn"}'
                      printf 'AA.\n' | awk '{gsub(/\x41+/, "x"); print}'; echo 'a8' | awk '{sub(/\8/, "-"); print}')",
                   "1\n3\nhex\noct\nbrk\ndyn\nx.\na-\n"},
        // awk prints integral values with all their digits
        ScriptCase{R"(awk 'BEGIN{print 1e16, 2^53, 2^64, -1e18; x = 1e17 ""; print x; a[1e16]; for (k in a) print k
                                 OFMT = "%.2f"; print 1e16, 3.14159; printf "%s\n", 2^60}')",
                   "10000000000000000 9007199254740992 18446744073709551616 -1000000000000000000\n100000000000000000\n"
                   "10000000000000000\n10000000000000000 3.14\n1152921504606846976\n"},
        // a file the program wrote reads back after close(); > after close() truncates again
        // awk reads back a file it wrote
        ScriptCase{R"(awk 'BEGIN{print 1 > "o"; print 2 > "o"; close("o"); print 3 > "o"; close("o");
                                 while ((getline l < "o") > 0) print "r" l}'; cat o)",
                   "r3\n3\n"},
        // awk reads back a file it appended to
        ScriptCase{R"(echo old > p; awk 'BEGIN{print "new" >> "p"; close("p"); while ((getline l < "p") > 0) print l}')",
                   "old\nnew\n"},
        // -s: line numbers and $ per file; -z: NUL ends lines, and joins N, G and H
        // sed separate files
        ScriptCase{R"(printf '1\n2\n' > a; printf '3\n4\n' > b; sed -n '$p' a b; sed -s -n '$p' a b; sed -s 1d a b)",
                   "4\n2\n4\n2\n4\n"},
        // sed null data
        ScriptCase{R"(printf 'a\nb\nc\n' | sed -z 's/\n/,/g;s/,$/\n/'
                      printf 'a\0b\0' | sed -z 's/^/X/' | od -An -c
                      printf 'a\nb\0c\0' | sed -z 'N;P;D' | od -An -c
                      printf 'a\0b\0' | sed -z 'H;$!d;x' | od -An -c)",
                   "a,b,c\n   X   a  \\0   X   b  \\0\n   a  \\n   b  \\0   c  \\0\n  \\0   a  \\0   b  \\0\n"},
        // sed unknown s flag
        ScriptCase{R"(echo a | sed 's/a/b/k' 2>&1; echo $?; echo a | sed 's/a/b/g ;p')",
                   "sed: -e expression #1, char 7: unknown option to `s'\n1\nb\nb\n"},
        // tr truncate set1
        ScriptCase{R"(echo abc | tr -t abc xy; echo abcd | tr -t 'a-d' 'AB')", "xyc\nABcd\n"},
        // -c prints backslashes as they are; only --printf reads escapes
        // stat format escapes only with printf
        ScriptCase{R"(printf 'ab' > f; stat -c '%s\t%n' f; stat --printf '%s\t%n\n' f)", "2\\tf\n2\tf\n"},
        // -j: addresses count from the start of the input; skipping past its end fails
        // od skip keeps addresses
        ScriptCase{R"(printf 'abcdef' | od -j2 -c; printf 'abc' | od -j5 -c 2>&1; echo $?)",
                   "0000002   c   d   e   f\n0000006\nod: cannot skip past end of combined input\n1\n"},
        // grep group separators
        ScriptCase{R"(printf 'M\nx\ny\nM\n' > f; grep -A0 --no-group-separator M f; grep --group-separator='==' -A0 M f
                      echo a | grep --line-buffered a)",
                   "M\nM\nM\n==\nM\na\n"},
        // a longer RS is a regular expression
        // awk regex record separator
        ScriptCase{R"(printf 'a1b22c' | awk 'BEGIN{RS="[0-9]+"}{print NR, $0}'; printf 'x\n\n\ny\n' | awk -v RS='\n\n+' '{print NR": "$0}')",
                   "1 a\n2 b\n3 c\n1: x\n2: y\n\n"},
        // -R follows links met in the walk (a dangling one is an error, a loop a warning); -r skips them
        // grep dereference recursive
        ScriptCase{R"(mkdir -p d/sub; echo x > d/sub/f; ln -s .. d/sub/up; ln -s nowhere d/dang; echo x > t; ln -s ../t d/l
                      grep -R x d 2>&1 | sort; grep -R x d >/dev/null 2>&1; echo $?; grep -r x d; echo $?)",
                   "d/l:x\nd/sub/f:x\ngrep: d/dang: No such file or directory\n"
                   "grep: d/sub/up: warning: recursive directory loop\n2\nd/sub/f:x\n0\n"},
        // uniq all repeated and check chars
        ScriptCase{R"(printf 'a\na\na\nb\nc\nc\n' > f; uniq -D f; uniq -D -u f; uniq --all-repeated=separate f
                      printf 'ab1\nab2\nac\n' | uniq -c -w2; printf 'xa1\nya2\n' | uniq -s1 -w1)",
                   "a\na\na\nc\nc\na\na\nc\na\na\na\n\nc\nc\n      2 ab1\n      1 ac\nxa1\n"},
        // uniq usage errors
        ScriptCase{R"(uniq -D -c /dev/null 2>&1; echo $?; uniq -s x /dev/null 2>&1; uniq -w x /dev/null 2>&1; echo $?)",
                   "uniq: printing all duplicated lines and repeat counts is meaningless\n"
                   "Try 'uniq --help' for more information.\n1\nuniq: x: invalid number of bytes to skip\n"
                   "uniq: x: invalid number of bytes to compare\n1\n"},
        // find perm and executable
        ScriptCase{R"sh(touch a; chmod 754 a; for m in 754 -700 /001 -u+x /o+x u=rwx,g=rx,o=r -g+w /a+w 0 -0 u+x; do
                        echo "$m: $(find a -perm $m)"; done
                      find a -perm x 2>&1; echo $?
                      mkdir d; touch d/x d/y; chmod +x d/x; find d -type f -executable)sh",
                   "754: a\n-700: a\n/001: \n-u+x: a\n/o+x: \nu=rwx,g=rx,o=r: a\n-g+w: \n/a+w: a\n0: \n-0: a\nu+x: \n"
                   "find: invalid mode \u2018x\u2019\n1\nd/x\n"},
        // sort check quietly
        ScriptCase{R"(printf 'b\na\n' | sort -C 2>&1; echo $?; printf 'a\nb\n' | sort -C; echo $?)",
                   "1\n0\n"},
        // xargs arg file
        ScriptCase{R"(printf 'a\nb\n' > l; xargs -a l echo; xargs --arg-file=l -n1 echo x; xargs -a nofile echo 2>&1; echo $?)",
                   "a b\nx a\nx b\nxargs: Cannot open input file \u2018nofile\u2019: No such file or directory\n1\n"},
        // a new FS applies from the next record (or a new $0) on, however late fields are read
        // awk fs change applies to the next record
        ScriptCase{R"(printf 'a:b\nc:d\n' | awk '{FS=":"; print $1}'; echo 'a:b c' | awk '{FS=":"; $0=$0; print $1}')",
                   "a:b\nc\na\n"},
        // grep recursive over one file names no file
        ScriptCase{R"(mkdir d; echo a > d/g; echo a > f; grep -r a f; grep -r a f d)", "a\nf:a\nd/g:a\n"},
        // find type lists and newermt
        ScriptCase{R"(mkdir -p d/e; touch -d '2020-01-01' d/old; touch d/new
                      find d -type f,d | sort; find d -type fd 2>&1; find d -type f, 2>&1; find d -type f,f 2>&1
                      find d -type f -newermt '2021-01-01'; find d -newermt garbage 2>&1; echo $?)",
                   "d\nd/e\nd/new\nd/old\nfind: Must separate multiple arguments to -type using: ','\n"
                   "find: Last file type in list argument to -type is missing, i.e., list is ending on: ','\n"
                   "find: Duplicate file type 'f' in the argument list to -type.\nd/new\n"
                   "find: I cannot figure out how to interpret \u2018garbage\u2019 as a date or time\n1\n"},
        // xargs replace with optional string
        ScriptCase{R"(printf 'a\n' > l; xargs -i echo '[{}]' < l; xargs -iX echo '[X]' < l; xargs --replace echo '<{}>' < l)",
                   "[a]\n[a]\n<a>\n"},
        // tail old plus form
        ScriptCase{R"(seq 5 > f; tail +4 f; seq 5 | tail +3; printf 'abcdef' | tail +4c)",
                   "4\n5\n3\n4\n5\ndef"},
        // digest binary marker and tag lines
        ScriptCase{R"(printf 'a' > f; sha256sum -b f; md5sum --tag f; md5sum --tag f > m; md5sum -c m; echo x > f; md5sum -c m 2>&1; echo $?)",
                   "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb *f\n"
                   "MD5 (f) = 0cc175b9c0f1b6a831c399e269772661\nf: OK\nf: FAILED\n"
                   "md5sum: WARNING: 1 computed checksum did NOT match\n1\n"},
        // cut zero terminated
        ScriptCase{R"(printf 'a:b\0c:d\0' | cut -z -d: -f2 | od -An -c; printf 'abc\0de' | cut -z -c2 | od -An -c)",
                   "   b  \\0   d  \\0\n   b  \\0   e  \\0\n"},
        // relative items after a date or on their own
        // date relative items
        ScriptCase{R"sh(for d in '2024-01-31 + 1 day' '2024-01-31 +1 month' '2024-03-01 1 day ago' \
                              '2024-02-29 next year' '2024-02-29 last week' '2024-01-01 3 weeks 2 days' \
                              '2024-01-01 10:00:30 5 seconds ago' '2024-03-05T01:02:03Z'; do
                        date -d "$d" '+%F %T'; done
                      [ "$(date -d yesterday +%F)" = "$(date -d '-1 day' +%F)" ] && echo same)sh",
                   "2024-02-01 00:00:00\n2024-03-02 00:00:00\n2024-02-29 00:00:00\n2025-03-01 00:00:00\n"
                   "2024-02-22 00:00:00\n2024-01-24 00:00:00\n2024-01-01 10:00:25\n2024-03-05 01:02:03\nsame\n"},
        // date reads fractions and utc offsets
        ScriptCase{R"sh(for d in '2024-01-01T10:00:00+02:00' '2024-01-01T10:00:00.250-0530' '2024-01-01 10:00:00 +0000' \
                              '2024-03-01T00:30:00+01:00 1 day ago'; do date -d "$d" '+%F %T %N'; done)sh",
                   "2024-01-01 08:00:00 000000000\n2024-01-01 15:30:00 250000000\n2024-01-01 10:00:00 000000000\n"
                   "2024-02-28 23:30:00 000000000\n"},
        // date rejects trailing words
        ScriptCase{R"(date -d '2024-01-01 junk' +%F; echo $?)", "1\n"},
        // touch sets times from a date, a stamp or another file; find selects by age
        // touch times and find by age
        ScriptCase{R"(mkdir d; touch -d '2020-01-01' d/old; touch d/new; touch -t 202101021530.45 d/t
                      touch -r d/t d/r; touch -d '36 hours ago' d/h36; touch -d '3 days ago' d/three
                      date -r d/t '+%F %T'; date -r d/r '+%F %T'
                      echo newer: $(find d -type f -newer d/old | sort)
                      echo mtime-1: $(find d -type f -mtime -1)
                      echo mtime1: $(find d -type f -mtime 1)
                      echo mtime+1: $(find d -type f -mtime +1 | sort)
                      echo mtime3: $(find d -mtime 3)
                      echo mmin-5: $(find d -type f -mmin -5)
                      echo mmin+5: $(find d -type f -mmin +5 | sort))",
                   "2021-01-02 15:30:45\n2021-01-02 15:30:45\nnewer: d/h36 d/new d/r d/t d/three\n"
                   "mtime-1: d/new\nmtime1: d/h36\nmtime+1: d/old d/r d/t d/three\nmtime3: d/three\n"
                   "mmin-5: d/new\nmmin+5: d/h36 d/old d/r d/t d/three\n"},
        // touch and find errors
        ScriptCase{R"(touch -d junk x; echo $?; touch -t 99 x; echo $?; touch -r nofile x; echo $?
                      find . -mtime x; echo $?; ls x)",
                   "1\n1\n1\n1\n", 2},
        // cat does not read the file its output goes to unless that file is empty
        ScriptCase{R"(printf 'one\n' > a; printf 'b\n' > b; cat a >> a 2>e; echo $?; cat b - < a >> a 2>>e; echo $?
                      ln -s a l; cat l >> a 2>>e; echo $?; cat a > a; echo $?; cat a e)",
                   "1\n1\n1\n0\ncat: a: input file is output file\ncat: -: input file is output file\n"
                   "cat: l: input file is output file\n"},
        // nor does grep, unless it prints no lines (-c) or one at most (-m 1); -s keeps it quiet
        ScriptCase{R"(printf 'one\ntwo\n' > a; grep o a >> a 2>e; echo $?; grep -c o a >> a; echo $?
                      grep -m1 o a >> a; echo $?; grep o < a >> a 2>>e; echo $?
                      mkdir d; echo hi > d/x; grep -r hi d > d/out 2>>e; echo $?; grep -rs hi d > d/out; echo $?
                      cat a d/out e)",
                   "2\n0\n0\n2\n2\n2\none\ntwo\n2\none\nd/x:hi\ngrep: a: input file is also the output\n"
                   "grep: (standard input): input file is also the output\ngrep: d/out: input file is also the output\n"},
        // sed -i puts a regular file in a link's place (the backup is the link); a directory stops it
        ScriptCase{R"(printf 'one\n' > a; ln -s a l; sed -i 's/one/1/' l; cat a l; [ -L l ] && echo link || echo file
                      ln -s a m; sed -i.bak 's/one/2/' m; [ -L m.bak ] && echo backup-link; cat m
                      mkdir d; sed -i s/a/b/ d a 2>&1; echo $?; cat a)",
                   "one\n1\nfile\nbackup-link\n2\nsed: couldn't edit d: not a regular file\n4\none\n"},
        // cp copies a link named as a source as a link under -P, -r and -a (not under -L), and
        // tells two names of one file
        ScriptCase{R"(echo one > a; ln -s a l; mkdir d; ln -s d ld; echo x > e
                      cp -P l c1; cp -r l c2; cp -a l c3; cp -rL l c4; cp -P l e; cp -r ld c5; mkdir t; cp -P l t; cp -rL ld c6
                      ln -s nowhere dang; cp -r dang c7; echo $?; cp dang c8 2>&1; echo $?; cp -P l a 2>&1; cp l c1 2>&1; echo $?
                      for f in c1 c2 c3 c4 e c5 t/l c6 c7; do [ -L $f ] && echo "$f link" || echo "$f not"; done; cat a)",
                   "0\ncp: cannot stat 'dang': No such file or directory\n1\ncp: 'l' and 'a' are the same file\n"
                   "cp: 'l' and 'c1' are the same file\n1\nc1 link\nc2 link\nc3 link\nc4 not\ne link\nc5 link\n"
                   "t/l link\nc6 not\nc7 link\none\n"},
        // cp -rL follows the links in the tree, but not one to a directory it is copying
        ScriptCase{R"(mkdir -p s/sub; echo f > s/sub/f; ln -s sub s/lsub; ln -s .. s/sub/up; ln -s ../nowhere s/dang; ln -s sub/f s/lf
                      cp -rL s c 2>&1 | sort; echo ${PIPESTATUS[0]}; find c | sort; [ -L c/lf ] || echo "c/lf not")",
                   "cp: cannot copy cyclic symbolic link 's/lsub/up'\ncp: cannot copy cyclic symbolic link 's/sub/up'\n"
                   "cp: cannot stat 's/dang': No such file or directory\n1\nc\nc/lf\nc/lsub\nc/lsub/f\nc/sub\nc/sub/f\nc/lf not\n"},
        // find -L sees a link as what it leads to and does not walk a loop; -H follows the start only
        ScriptCase{R"(mkdir -p s/sub; touch s/sub/f; ln -s sub s/lsub; ln -s .. s/sub/up; ln -s nowhere s/dang
                      find -L s 2>&1 | sort; echo ${PIPESTATUS[0]}; find -L s -type l 2>/dev/null; find -H s/lsub | sort; find s/lsub)",
                   "find: File system loop detected; ‘s/lsub/up’ is part of the same file system loop as ‘s’.\n"
                   "find: File system loop detected; ‘s/sub/up’ is part of the same file system loop as ‘s’.\n"
                   "s\ns/dang\ns/lsub\ns/lsub/f\ns/sub\ns/sub/f\n1\ns/dang\ns/lsub\ns/lsub/f\ns/lsub/up\ns/lsub\n"},
        // a write through a link that leads nowhere makes the file it names (cp refuses, and
        // noclobber counts the link as a file)
        ScriptCase{R"(echo one > a; ln -s new1 l1; echo made > l1; ln -s new2 l2; echo more >> l2; ln -s new3 l3
                      echo t | tee l3 >/dev/null; ln -s new4 l4; cp a l4 2>&1; echo $?; ln -s nodir/x l5; echo x 2>&1 > l5; echo $?
                      set -o noclobber; ln -s new6 l6; echo x > l6; echo $?; cat new1 new2 new3; ls new4 new6 2>&1; [ -L l1 ] && echo l1 link)",
                   "cp: not writing through dangling symlink 'l4'\n1\nbash: line 2: l5: No such file or directory\n1\n1\n"
                   "made\nmore\nt\n"
                   "ls: cannot access 'new4': No such file or directory\nls: cannot access 'new6': No such file or directory\nl1 link\n"},
        // rmdir -p names a parent it could not remove a directory
        ScriptCase{R"(mkdir -p a/b c/d/e; touch a/f c/f; rmdir -p a/b 2>&1; rmdir -p c/d/e 2>&1; rmdir -p c/nope 2>&1; ls -d a c/d 2>&1)",
                   "rmdir: failed to remove directory 'a': Directory not empty\n"
                   "rmdir: failed to remove directory 'c': Directory not empty\n"
                   "rmdir: failed to remove 'c/nope': No such file or directory\nls: cannot access 'c/d': No such file or directory\na\n", 2}));

// A backup or reject file that cannot be written stops the edit with GNU's status; the file
// to edit is left as GNU leaves it, and nothing is reported as saved that was not.
TEST(InScripts, ABackupOrRejectFileThatCannotBeWrittenStopsTheEdit) {
  const std::string two_hunks =
      "printf 'a\\nb\\nc\\nd\\ne\\nf\\ng\\nh\\n' > a.txt; "
      "printf -- '--- a.txt\\n+++ a.txt\\n@@ -1,2 +1,2 @@\\n-a\\n+A\\n b\\n@@ -7,2 +7,2 @@\\n g\\n-x\\n+y\\n' > p.diff; ";
  const std::string one_hunk =
      "printf 'a\\nb\\nc\\n' > a.txt; printf -- '--- a.txt\\n+++ a.txt\\n@@ -1,3 +1,3 @@\\n a\\n-x\\n+y\\n c\\n' > p.diff; ";
  expect_like_bash_with_stderr({
      // sed -i.SUFFIX: GNU renames the file to its backup first; a rename it cannot make stops it
      {"printf 'hello\\n' > a.txt; mkdir -p a.txt.bak; touch a.txt.bak/x; sed -i.bak s/hello/bye/ a.txt; echo $?; "
       "cat a.txt",
       "4\nhello\n", 0, "sed: cannot rename a.txt: Is a directory\n"},
      {"printf 'hello\\n' > a.txt; cp a.txt c.txt; mkdir a.txt.bak; sed -i.bak s/hello/bye/ a.txt c.txt; echo $?; "
       "cat c.txt",
       "4\nhello\n", 0, "sed: cannot rename a.txt: Is a directory\n"},
      {"printf 'hello\\n' > c.txt; sed -i'bk/*' s/hello/bye/ c.txt; echo $?; cat c.txt; ls", "4\nhello\nc.txt\n", 0,
       "sed: cannot rename c.txt: No such file or directory\n"},
      {"printf 'hello\\n' > c.txt; mkdir bk; sed -i'bk/*' s/hello/bye/ c.txt; echo $?; cat c.txt bk/c.txt",
       "0\nbye\nhello\n"},
      // patch writes the patched file, then the rejects; rejects it cannot save end it with 2
      {one_hunk + "patch -r nodir/x.rej < p.diff; echo \"st=$?\"",
       "patching file a.txt\nHunk #1 FAILED at 1.\n1 out of 1 hunk FAILED -- saving rejects to file nodir/x.rej\nst=2\n", 0,
       "patch: **** Can't create file nodir/x.rej : No such file or directory\n"},
      // (GNU names the temporary file it could not rename; the reason is the same)
      {two_hunks + "mkdir a.txt.rej; patch < p.diff; echo \"st=$?\"; cat a.txt",
       "patching file a.txt\nHunk #2 FAILED at 7.\n1 out of 2 hunks FAILED -- saving rejects to file a.txt.rej\nst=2\n"
       "A\nb\nc\nd\ne\nf\ng\nh\n",
       0, "patch: **** Can't create file a.txt.rej : Is a directory\n"},
      {one_hunk + "patch < p.diff; echo \"st=$?\"; cat a.txt.rej",
       "patching file a.txt\nHunk #1 FAILED at 1.\n1 out of 1 hunk FAILED -- saving rejects to file a.txt.rej\nst=1\n"
       "--- a.txt\n+++ a.txt\n@@ -1,3 +1,3 @@\n a\n-x\n+y\n c\n"},
  });
}

// A file past a megabyte that `cat` writes whole travels through a pipe (or comes in by `<`) as
// the filesystem's own bytes; whatever else meets those bytes must see the same content: more
// output beside them, a second cat of the pipe, builtins that read line by line, a file being
// rewritten while a descriptor reads it.
class LargePieces : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LargePieces, ReadAsTheFileSays) {
  auto in = make(fixture({}));
  expect_script(*in, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LargePieces,
    ::testing::Values(
        ScriptCase{"yes abcdefghij | head -n 200000 > big; cat big | md5sum; md5sum < big",
                   "54d03d71842bfd9251c6a57ddcde2240  -\n54d03d71842bfd9251c6a57ddcde2240  -\n"},
        ScriptCase{"yes abcdefghij | head -n 200000 > big; { cat big; echo tail; } | wc -c; "
                   "{ cat big; echo tail; } | tail -n 1; { echo head; cat big; } | head -n 1",
                   "2200005\ntail\nhead\n"},
        ScriptCase{"yes abcdefghij | head -n 200000 > big; cat big big | wc -c; cat big | cat | wc -c; "
                   "cat big | tee copy | wc -l; cmp big copy && echo same",
                   "4400000\n2200000\n200000\nsame\n"},
        ScriptCase{"yes abcdefghij | head -n 200000 > big; cat big | { read a; read b; echo $a$b; wc -l; }; "
                   "{ read x; wc -c; } < big; cat big | { mapfile -t lines; echo ${#lines[@]} ${lines[199999]}; }",
                   "abcdefghijabcdefghij\n199998\n2199989\n200000 abcdefghij\n"},
        ScriptCase{"yes abcdefghij | head -n 200000 > big; exec 3< big; echo new > big; head -c 11 <&3; "
                   "exec 3<&-; cat big",
                   "abcdefghij\nnew\n"}));

TEST(InScripts, ErrorMessagesGoToStandardError) {
  auto in = make(fixture({}));
  auto r = run(*in, "cat nope; ls nope");
  EXPECT_EQ(r.err, "cat: nope: No such file or directory\nls: cannot access 'nope': No such file or directory\n");
}

TEST(InScripts, SleepEndsAtTheRunTimeout) {
  ExecutionLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  auto in = make(fixture({}), limits);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(*in, "sleep 20; echo not reached");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
}

}  // namespace
}  // namespace kivo::shell::testing
