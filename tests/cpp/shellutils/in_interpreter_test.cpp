// The utilities inside real scripts: pipelines, command substitution, redirections, the
// environment, and commands that run other commands (env, find -exec, xargs).
#include <gtest/gtest.h>

#include "platform/rt/runtime.hpp"
#include "shell/interpreter.hpp"
#include "shell/memory_fs.hpp"

namespace kivo::shell {
namespace {

struct Out {
  std::string out, err;
  int status = -1;
};

Out run(const std::string& script, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  auto fs = std::make_shared<MemoryFs>();
  EXPECT_TRUE(fs->put_dir("/home/user").has_value());
  InterpreterBuilder b;
  b.fs(fs);
  ExecutionLimits limits;
  limits.timeout = timeout;
  b.limits(limits);
  auto in = b.build();
  auto r = platform::rt::block_on(in->exec(script));
  Out o;
  if (!r) {
    o.err = r.error().to_string();
    return o;
  }
  o.out = r->stdout_text;
  o.err = r->stderr_text;
  o.status = r->exit_code;
  return o;
}

struct ScriptCase {
  const char* name;
  const char* script;
  const char* out;
  int status;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class InScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InScripts, BehaveAsInBash) {
  auto r = run(GetParam().script);
  EXPECT_EQ(r.out, GetParam().out) << r.err;
  EXPECT_EQ(r.status, GetParam().status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InScripts,
    ::testing::Values(
        ScriptCase{"pipeline", "printf 'b\\na\\nb\\n' | sort | uniq -c | sort -rn | head -n 1", "      2 b\n", 0},
        ScriptCase{"substitution", "n=$(seq 1 10 | wc -l); echo $n", "10\n", 0},
        ScriptCase{"redirect_then_read", "seq 3 > f; echo more >> f; wc -l < f; tail -n 1 f", "4\nmore\n", 0},
        ScriptCase{"env_assignment_for_a_command", "X=outer; env X=inner Y='a b' env | grep -E '^(X|Y)='", "X=inner\nY=a b\n", 0},
        ScriptCase{"env_unset", "export Z=1; env -u Z env | grep -c '^Z=' ; echo $Z", "0\n1\n", 0},
        ScriptCase{"env_quotes_are_data", "env X=\"it's; echo no\" env | grep '^X='", "X=it's; echo no\n", 0},
        ScriptCase{"env_runs_no_functions", "f() { echo fn; }; env f 2>/dev/null; echo $?", "127\n", 0},
        ScriptCase{"env_runs_a_command", "env echo hi there", "hi there\n", 0},
        ScriptCase{"find_exec_builtin", "mkdir -p d/e; touch d/a d/e/b; find d -type f -exec echo found {} \\; | sort", "found d/a\nfound d/e/b\n", 0},
        ScriptCase{"xargs_runs_utilities", "printf 'x\\ny\\n' | xargs -n1 echo", "x\ny\n", 0},
        ScriptCase{"grep_status_in_if", "if echo abc | grep -q b; then echo yes; fi; echo abc | grep -q z; echo $?", "yes\n1\n", 0},
        ScriptCase{"missing_file_message", "cat nope; echo $?", "1\n", 0},
        ScriptCase{"yes_head", "yes | head -n 2", "y\ny\n", 0},
        ScriptCase{"awk_in_pipeline", "printf '1 2\\n3 4\\n' | awk '{s += $1 * $2} END {print s}'", "14\n", 0},
        ScriptCase{"sed_in_place", "printf 'a\\nb\\n' > f; sed -i 's/a/A/' f; cat f", "A\nb\n", 0}));

// Idioms whose output once differed from bash with the GNU tools; expected texts are theirs.
class LikeGnu : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LikeGnu, PrintsWhatTheGnuToolsPrint) {
  auto r = run(GetParam().script);
  EXPECT_EQ(r.out, GetParam().out) << r.err;
  EXPECT_EQ(r.status, GetParam().status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LikeGnu,
    ::testing::Values(
        // 0,/re/ is in range on line 1, so its end can be the first line; 1,/re/ cannot
        ScriptCase{"sed_zero_address_first_match_only",
                   R"(printf 'a\nfoo\nfoo\n' | sed '0,/foo/s//bar/'; printf 'foo\nfoo\nx\n' | sed '0,/foo/d')",
                   "a\nbar\nfoo\nfoo\nx\n", 0},
        ScriptCase{"sed_one_address_range_skips_line_one", R"(printf 'foo\nx\nfoo\ny\n' | sed '1,/foo/d')", "y\n", 0},
        // -g reads floating point: exponents, hex, inf; text and NaN first
        ScriptCase{"sort_general_numeric",
                   R"(printf '3e1\nabc\n-inf\n0x10\n2.5\n1e3\nnan\n' | sort -g | paste -sd' ')",
                   "abc nan -inf 2.5 0x10 3e1 1e3\n", 0},
        ScriptCase{"sort_general_numeric_key", R"(printf 'b 1e2\na 5\nc 2.5e1\n' | sort -k2,2g)",
                   "a 5\nc 2.5e1\nb 1e2\n", 0},
        ScriptCase{"awk_split_empty_separator_gives_characters",
                   R"(awk 'BEGIN{n = split("abc", p, ""); print n, p[1], p[3]}')", "3 a c\n", 0},
        // a file the program wrote reads back after close(); > after close() truncates again
        ScriptCase{"awk_reads_back_a_file_it_wrote",
                   R"(awk 'BEGIN{print 1 > "o"; print 2 > "o"; close("o"); print 3 > "o"; close("o");
                                 while ((getline l < "o") > 0) print "r" l}'; cat o)",
                   "r3\n3\n", 0},
        ScriptCase{"awk_reads_back_a_file_it_appended_to",
                   R"(echo old > p; awk 'BEGIN{print "new" >> "p"; close("p"); while ((getline l < "p") > 0) print l}')",
                   "old\nnew\n", 0},
        // -s: line numbers and $ per file; -z: NUL ends lines, and joins N, G and H
        ScriptCase{"sed_separate_files",
                   R"(printf '1\n2\n' > a; printf '3\n4\n' > b; sed -n '$p' a b; sed -s -n '$p' a b; sed -s 1d a b)",
                   "4\n2\n4\n2\n4\n", 0},
        ScriptCase{"sed_null_data",
                   R"(printf 'a\nb\nc\n' | sed -z 's/\n/,/g;s/,$/\n/'
                      printf 'a\0b\0' | sed -z 's/^/X/' | od -An -c
                      printf 'a\nb\0c\0' | sed -z 'N;P;D' | od -An -c
                      printf 'a\0b\0' | sed -z 'H;$!d;x' | od -An -c)",
                   "a,b,c\n   X   a  \\0   X   b  \\0\n   a  \\n   b  \\0   c  \\0\n  \\0   a  \\0   b  \\0\n", 0},
        ScriptCase{"sed_unknown_s_flag",
                   R"(echo a | sed 's/a/b/k' 2>&1; echo $?; echo a | sed 's/a/b/g ;p')",
                   "sed: -e expression #1, char 7: unknown option to `s'\n1\nb\nb\n", 0},
        ScriptCase{"tr_truncate_set1", R"(echo abc | tr -t abc xy; echo abcd | tr -t 'a-d' 'AB')", "xyc\nABcd\n", 0},
        // -c prints backslashes as they are; only --printf reads escapes
        ScriptCase{"stat_format_escapes_only_with_printf",
                   R"(printf 'ab' > f; stat -c '%s\t%n' f; stat --printf '%s\t%n\n' f)", "2\\tf\n2\tf\n", 0},
        // -j: addresses count from the start of the input; skipping past its end fails
        ScriptCase{"od_skip_keeps_addresses",
                   R"(printf 'abcdef' | od -j2 -c; printf 'abc' | od -j5 -c 2>&1; echo $?)",
                   "0000002   c   d   e   f\n0000006\nod: cannot skip past end of combined input\n1\n", 0},
        ScriptCase{"grep_group_separators",
                   R"(printf 'M\nx\ny\nM\n' > f; grep -A0 --no-group-separator M f; grep --group-separator='==' -A0 M f
                      echo a | grep --line-buffered a)",
                   "M\nM\nM\n==\nM\na\n", 0},
        // a longer RS is a regular expression
        ScriptCase{"awk_regex_record_separator",
                   R"(printf 'a1b22c' | awk 'BEGIN{RS="[0-9]+"}{print NR, $0}'; printf 'x\n\n\ny\n' | awk -v RS='\n\n+' '{print NR": "$0}')",
                   "1 a\n2 b\n3 c\n1: x\n2: y\n\n", 0},
        // -R follows links met in the walk (a dangling one is an error, a loop a warning); -r skips them
        ScriptCase{"grep_dereference_recursive",
                   R"(mkdir -p d/sub; echo x > d/sub/f; ln -s .. d/sub/up; ln -s nowhere d/dang; echo x > t; ln -s ../t d/l
                      grep -R x d 2>&1 | sort; grep -R x d >/dev/null 2>&1; echo $?; grep -r x d; echo $?)",
                   "d/l:x\nd/sub/f:x\ngrep: d/dang: No such file or directory\n"
                   "grep: d/sub/up: warning: recursive directory loop\n2\nd/sub/f:x\n0\n", 0},
        ScriptCase{"uniq_all_repeated_and_check_chars",
                   R"(printf 'a\na\na\nb\nc\nc\n' > f; uniq -D f; uniq -D -u f; uniq --all-repeated=separate f
                      printf 'ab1\nab2\nac\n' | uniq -c -w2; printf 'xa1\nya2\n' | uniq -s1 -w1)",
                   "a\na\na\nc\nc\na\na\nc\na\na\na\n\nc\nc\n      2 ab1\n      1 ac\nxa1\n", 0},
        ScriptCase{"uniq_usage_errors",
                   R"(uniq -D -c /dev/null 2>&1; echo $?; uniq -s x /dev/null 2>&1; uniq -w x /dev/null 2>&1; echo $?)",
                   "uniq: printing all duplicated lines and repeat counts is meaningless\n"
                   "Try 'uniq --help' for more information.\n1\nuniq: x: invalid number of bytes to skip\n"
                   "uniq: x: invalid number of bytes to compare\n1\n", 0},
        ScriptCase{"find_perm_and_executable",
                   R"sh(touch a; chmod 754 a; for m in 754 -700 /001 -u+x /o+x u=rwx,g=rx,o=r -g+w /a+w 0 -0 u+x; do
                        echo "$m: $(find a -perm $m)"; done
                      find a -perm x 2>&1; echo $?
                      mkdir d; touch d/x d/y; chmod +x d/x; find d -type f -executable)sh",
                   "754: a\n-700: a\n/001: \n-u+x: a\n/o+x: \nu=rwx,g=rx,o=r: a\n-g+w: \n/a+w: a\n0: \n-0: a\nu+x: \n"
                   "find: invalid mode \u2018x\u2019\n1\nd/x\n", 0},
        ScriptCase{"sort_check_quietly", R"(printf 'b\na\n' | sort -C 2>&1; echo $?; printf 'a\nb\n' | sort -C; echo $?)",
                   "1\n0\n", 0},
        ScriptCase{"xargs_arg_file",
                   R"(printf 'a\nb\n' > l; xargs -a l echo; xargs --arg-file=l -n1 echo x; xargs -a nofile echo 2>&1; echo $?)",
                   "a b\nx a\nx b\nxargs: Cannot open input file \u2018nofile\u2019: No such file or directory\n1\n", 0},
        // a new FS applies from the next record (or a new $0) on, however late fields are read
        ScriptCase{"awk_fs_change_applies_to_the_next_record",
                   R"(printf 'a:b\nc:d\n' | awk '{FS=":"; print $1}'; echo 'a:b c' | awk '{FS=":"; $0=$0; print $1}')",
                   "a:b\nc\na\n", 0},
        ScriptCase{"grep_recursive_over_one_file_names_no_file",
                   R"(mkdir d; echo a > d/g; echo a > f; grep -r a f; grep -r a f d)", "a\nf:a\nd/g:a\n", 0},
        ScriptCase{"find_type_lists_and_newermt",
                   R"(mkdir -p d/e; touch -d '2020-01-01' d/old; touch d/new
                      find d -type f,d | sort; find d -type fd 2>&1; find d -type f, 2>&1; find d -type f,f 2>&1
                      find d -type f -newermt '2021-01-01'; find d -newermt garbage 2>&1; echo $?)",
                   "d\nd/e\nd/new\nd/old\nfind: Must separate multiple arguments to -type using: ','\n"
                   "find: Last file type in list argument to -type is missing, i.e., list is ending on: ','\n"
                   "find: Duplicate file type 'f' in the argument list to -type.\nd/new\n"
                   "find: I cannot figure out how to interpret \u2018garbage\u2019 as a date or time\n1\n", 0},
        ScriptCase{"xargs_replace_with_optional_string",
                   R"(printf 'a\n' > l; xargs -i echo '[{}]' < l; xargs -iX echo '[X]' < l; xargs --replace echo '<{}>' < l)",
                   "[a]\n[a]\n<a>\n", 0},
        ScriptCase{"tail_old_plus_form", R"(seq 5 > f; tail +4 f; seq 5 | tail +3; printf 'abcdef' | tail +4c)",
                   "4\n5\n3\n4\n5\ndef", 0},
        ScriptCase{"digest_binary_marker_and_tag_lines",
                   R"(printf 'a' > f; sha256sum -b f; md5sum --tag f; md5sum --tag f > m; md5sum -c m; echo x > f; md5sum -c m 2>&1; echo $?)",
                   "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb *f\n"
                   "MD5 (f) = 0cc175b9c0f1b6a831c399e269772661\nf: OK\nf: FAILED\n"
                   "md5sum: WARNING: 1 computed checksum did NOT match\n1\n", 0},
        ScriptCase{"cut_zero_terminated",
                   R"(printf 'a:b\0c:d\0' | cut -z -d: -f2 | od -An -c; printf 'abc\0de' | cut -z -c2 | od -An -c)",
                   "   b  \\0   d  \\0\n   b  \\0   e  \\0\n", 0},
        // relative items after a date or on their own
        ScriptCase{"date_relative_items",
                   R"sh(for d in '2024-01-31 + 1 day' '2024-01-31 +1 month' '2024-03-01 1 day ago' \
                              '2024-02-29 next year' '2024-02-29 last week' '2024-01-01 3 weeks 2 days' \
                              '2024-01-01 10:00:30 5 seconds ago' '2024-03-05T01:02:03Z'; do
                        date -d "$d" '+%F %T'; done
                      [ "$(date -d yesterday +%F)" = "$(date -d '-1 day' +%F)" ] && echo same)sh",
                   "2024-02-01 00:00:00\n2024-03-02 00:00:00\n2024-02-29 00:00:00\n2025-03-01 00:00:00\n"
                   "2024-02-22 00:00:00\n2024-01-24 00:00:00\n2024-01-01 10:00:25\n2024-03-05 01:02:03\nsame\n",
                   0},
        ScriptCase{"date_reads_fractions_and_utc_offsets",
                   R"sh(for d in '2024-01-01T10:00:00+02:00' '2024-01-01T10:00:00.250-0530' '2024-01-01 10:00:00 +0000' \
                              '2024-03-01T00:30:00+01:00 1 day ago'; do date -d "$d" '+%F %T %N'; done)sh",
                   "2024-01-01 08:00:00 000000000\n2024-01-01 15:30:00 250000000\n2024-01-01 10:00:00 000000000\n"
                   "2024-02-28 23:30:00 000000000\n", 0},
        ScriptCase{"date_rejects_trailing_words", R"(date -d '2024-01-01 junk' +%F; echo $?)", "1\n", 0},
        // touch sets times from a date, a stamp or another file; find selects by age
        ScriptCase{"touch_times_and_find_by_age",
                   R"(mkdir d; touch -d '2020-01-01' d/old; touch d/new; touch -t 202101021530.45 d/t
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
                   "mmin-5: d/new\nmmin+5: d/h36 d/old d/r d/t d/three\n",
                   0},
        ScriptCase{"touch_and_find_errors",
                   R"(touch -d junk x; echo $?; touch -t 99 x; echo $?; touch -r nofile x; echo $?
                      find . -mtime x; echo $?; ls x)",
                   "1\n1\n1\n1\n", 2}));

TEST(InScripts, ErrorMessagesGoToStandardError) {
  auto r = run("cat nope; ls nope");
  EXPECT_EQ(r.err, "cat: nope: No such file or directory\nls: cannot access 'nope': No such file or directory\n");
}

TEST(InScripts, SleepEndsAtTheRunTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run("sleep 20; echo not reached", std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
}

}  // namespace
}  // namespace kivo::shell
