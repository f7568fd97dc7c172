// Behaviour of the utilities that the GNU tables cannot show: the text-only rule of the
// filesystem, output refusal and stop requests, long listings, the shared option parser,
// the regex translation, and errors of awk, env and sleep.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"
#include "shell/textproc/args.hpp"
#include "shell/textproc/date_format.hpp"
#include "shell/textproc/regex.hpp"

namespace kivo::shell::testing {
namespace {

// Reads in TextOnlyFs fail with this exact text, and each case below expects it verbatim after the
// utility's own prefix. That way the tests show that every reader passes the filesystem's message
// through unchanged.
const char* kTextOnly =
    "file is not valid UTF-8 (Kivo bash supports text files only; use `KivoFileSystem.read` for "
    "binary content)";

// A MemoryFs whose reads refuse content that is not UTF-8, as the repository adapter does.
class TextOnlyFs : public MemoryFs {
 public:
  // Delegates to MemoryFs first and checks only a successful result. A missing file therefore
  // still fails with MemoryFs's own error, not with the text-only message.
  FsTask<SharedBytes> read_file(std::string path) override {
    auto r = co_await MemoryFs::read_file(path);
    if (r && !valid_utf8(r->str())) co_return Unexpected(Error::io_error(IoErrorKind::InvalidData, kTextOnly));
    co_return r;
  }

 private:
  // Walks the string one encoded character at a time. It checks only the lead byte's pattern, that
  // the sequence fits, and its continuation bytes.
  static bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte gives the length: below 0x80 one byte, top bits 110 two, 1110 three, 11110
      // four. Anything else, a stray 10xxxxxx byte or 0xF8 and above, gives 0. Example: the 0xFF
      // in bin.dat shifted right by 3 is 31, not 30, so n is 0 and the read is refused.
      size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      // Also refuses a multi-byte sequence that is cut off by the end of the string.
      if (n == 0 || i + n > s.size()) return false;
      // Every byte after the lead byte must have the form 10xxxxxx.
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  }
};

// The command line to run, its expected exit status, and the text the utility writes before the
// filesystem's message.
struct BinaryCase {
  std::vector<std::string> argv;
  int status;
  std::string err_prefix;
};

// Lets gtest label each parameter by its command name instead of dumping the whole struct.
void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.argv[0]; }

class BinaryFileRefused : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryFileRefused, FailsWithTheFilesystemMessageAndPrintsNoPartialBytes) {
  auto fs = std::make_shared<TextOnlyFs>();
  ASSERT_TRUE(fs->put_file("/w/bin.dat", std::string("ab\xff\ncd\n")).has_value());
  ASSERT_TRUE(fs->put_file("/w/ok.txt", "fine\n").has_value());
  UtilHarness h(fs);
  auto r = h.run(GetParam().argv);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.err, GetParam().err_prefix + kTextOnly + "\n");
  // bin.dat begins with the valid bytes "ab". Their absence shows the whole read failed, rather
  // than the utility printing part of the file before the error.
  EXPECT_EQ(r.out.find("ab"), std::string::npos) << r.out;
}

// Each status follows the GNU tool: grep, sort, sed and awk report trouble with 2, the others with
// 1.
INSTANTIATE_TEST_SUITE_P(
    Readers, BinaryFileRefused,
    ::testing::Values(BinaryCase{{"cat", "bin.dat"}, 1, "cat: bin.dat: "},
                      BinaryCase{{"grep", "a", "bin.dat"}, 2, "grep: bin.dat: "},
                      BinaryCase{{"wc", "-l", "bin.dat"}, 1, "wc: bin.dat: "},
                      BinaryCase{{"sort", "bin.dat"}, 2, "sort: cannot read: bin.dat: "},
                      BinaryCase{{"sed", "p", "bin.dat"}, 2, "sed: can't read bin.dat: "},
                      BinaryCase{{"sha256sum", "bin.dat"}, 1, "sha256sum: bin.dat: "},
                      BinaryCase{{"awk", "{print}", "bin.dat"}, 2,
                                 "awk: fatal: cannot open file 'bin.dat' for reading: "},
                      BinaryCase{{"head", "bin.dat"}, 1, "head: cannot open 'bin.dat' for reading: "}));

// The refused operand sets status 1, but cat still goes on to print ok.txt.
TEST(BinaryFileRefused, OtherOperandsAreStillRead) {
  auto fs = std::make_shared<TextOnlyFs>();
  ASSERT_TRUE(fs->put_file("/w/bin.dat", std::string("\xff")).has_value());
  ASSERT_TRUE(fs->put_file("/w/ok.txt", "fine\n").has_value());
  UtilHarness h(fs);
  auto r = h.run({"cat", "bin.dat", "ok.txt"});
  EXPECT_EQ(r.out, "fine\n");
  EXPECT_EQ(r.status, 1);
}

TEST(OutputRefusal, YesStopsWhenTheSinkRefuses) {
  UtilHarness h;
  // The sink refuses once 100 bytes are out. 100 is not a multiple of the 3-byte line, so output
  // ends mid-line after 33 whole lines. Status stays 0 because the refusal ends yes normally.
  h.out_limit = 100;
  auto r = h.run({"yes", "ab"});
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.out.substr(0, 6), "ab\nab\n");
  EXPECT_EQ(r.status, 0);
}

TEST(OutputRefusal, YesGoesOnUntilTheSinkRefuses) {
  UtilHarness h;
  // 20 MiB plus 5 bytes is not a round size. If yes stopped at a limit of its own, the output
  // would come out shorter than this.
  h.out_limit = (std::size_t{20} << 20) + 5;
  auto r = h.run({"yes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), h.out_limit) << "not cut at a bound of its own";
}

// The stop is already requested when the run begins. A 30-second sleep must come back nonzero
// within 5 seconds, and yes must end instead of filling the sink.
TEST(StopRequests, SleepAndYesEndPromptlyWhenTheRunStops) {
  UtilHarness h;
  h.stop = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.run({"sleep", "30"});
  EXPECT_NE(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_NE(h.run({"yes"}).status, 0);
}

TEST(Sleep, ShortSleepSucceedsAndBadIntervalsAreRejected) {
  UtilHarness h;
  EXPECT_EQ(h.run({"sleep", "0.01"}).status, 0);
  // Several operands are summed, and a unit suffix such as s is accepted.
  EXPECT_EQ(h.run({"sleep", "0.01s", "0"}).status, 0);
  auto bad = h.run({"sleep", "x"});
  EXPECT_EQ(bad.status, 1);
  // The quotes around x are UTF-8 curly quotes, as GNU prints them.
  EXPECT_EQ(bad.err, "sleep: invalid time interval \xE2\x80\x98x\xE2\x80\x99\nTry 'sleep --help' for more information.\n");
  EXPECT_EQ(h.run({"sleep"}).status, 1);
}

TEST(Ls, LongFormatShowsModeSizeTimeAndLinkTarget) {
  UtilHarness h;
  ASSERT_TRUE(h.memory()->put_file("/w/a.txt", "hello\n").has_value());
  ASSERT_TRUE(h.memory()->put_file("/w/big.txt", std::string(5000, 'x')).has_value());
  // The link's size of 5 shown below is the length of its target, "a.txt".
  ASSERT_EQ(h.run({"ln", "-s", "a.txt", "link"}).status, 0);
  ASSERT_EQ(h.run({"chmod", "755", "big.txt"}).status, 0);
  auto r = h.run({"ls", "-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "total 12" matches 1 KiB units with each file rounded up to 4 KiB blocks: 4 for the 6-byte
  // file, 8 for the 5000-byte one, none for the link. After the month abbreviation and padded day,
  // five characters hold either a time or a year.
  std::regex line(
      "total 12\n"
      "-rw-r--r-- 1 user user    6 [A-Z][a-z]{2} [ 0-9]\\d [0-9 :]{5} a\\.txt\n"
      "-rwxr-xr-x 1 user user 5000 [A-Z][a-z]{2} [ 0-9]\\d [0-9 :]{5} big\\.txt\n"
      "l[rwx-]{9} 1 user user    5 [A-Z][a-z]{2} [ 0-9]\\d [0-9 :]{5} link -> a\\.txt\n");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

// -h: sizes in powers of 1024 as GNU ls shows them (rounded up; a decimal below ten units)
TEST(Ls, HumanSizesAreGnus) {
  // Worked values: 1025/1024 is about 1.001 and rounds up to 1.1K. 10239 is about 9.999K, rounds
  // up to ten units and so drops the decimal. 1048575 is just under 1024K and shows 1.0M. 10485761
  // is barely over 10M, so with no decimal it rounds up to 11M.
  const std::pair<std::size_t, const char*> cases[] = {
      {5, "5"}, {1023, "1023"}, {1024, "1.0K"}, {1025, "1.1K"}, {10239, "10K"}, {10240, "10K"},
      {1572864, "1.5M"}, {1048575, "1.0M"}, {10 * 1048576 + 1, "11M"}};
  for (const auto& [size, shown] : cases) {
    UtilHarness h;
    ASSERT_TRUE(h.memory()->put_file("/w/f", std::string(size, 'x')).has_value());
    auto r = h.run({"ls", "-lh", "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(" user ") + shown + " "), std::string::npos) << size << ": " << r.out;
  }
  // The total line uses the same human form; one 1.5 MiB file gives "total 1.5M".
  UtilHarness h;
  ASSERT_TRUE(h.memory()->put_file("/w/f", std::string(1572864, 'x')).has_value());
  auto r = h.run({"ls", "-lh"});
  EXPECT_EQ(r.out.rfind("total 1.5M\n", 0), 0u) << r.out;
}

// A line deleted and lines inserted next to equal lines pair up where GNU diff pairs them:
// runs of changes slide to line up with the other side's changes.
TEST(Diff, ChangesPairAsGnuPairsThem) {
  struct Case {
    const char *a, *b, *out;
  };
  const Case cases[] = {
      {"e\ng\ng\ng\na\n", "e\nx\ng\ng\na\na\na\n",
       "--- a\n+++ b\n@@ -1,5 +1,7 @@\n e\n+x\n g\n g\n-g\n+a\n+a\n a\n"},
      {"b\ng\ng\ng\ng\nf\ne\ne\na\nd\n", "b\ng\ng\nb\ng\nf\nb\ne\ne\na\nd\n",
       "--- a\n+++ b\n@@ -1,9 +1,10 @@\n b\n g\n g\n-g\n+b\n g\n f\n+b\n e\n e\n a\n"},
      {"g\ng\ng\nc\na\ng\nf\na\na\ng\na\n", "g\nB\ng\nc\nB\ng\nf\na\nB\nB\na\n",
       "--- a\n+++ b\n@@ -1,11 +1,11 @@\n g\n-g\n+B\n g\n c\n-a\n+B\n g\n f\n a\n-a\n-g\n+B\n+B\n a\n"},
  };
  for (const Case& c : cases) {
    UtilHarness h;
    ASSERT_TRUE(h.memory()->put_file("/w/a", c.a).has_value());
    ASSERT_TRUE(h.memory()->put_file("/w/b", c.b).has_value());
    // The labels replace both file names in the ---/+++ header, and status 1 means the inputs
    // differ.
    auto r = h.run({"diff", "-u", "--label", "a", "--label", "b", "a", "b"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Env, PrintsTheEnvironment) {
  UtilHarness h;
  auto r = h.run({"env"});
  // The harness's environment holds only HOME and PATH. -u drops PATH, and X=1 is added after the
  // inherited variables.
  EXPECT_EQ(r.out, "HOME=/home/user\nPATH=/usr/bin\n");
  auto u = h.run({"env", "-u", "PATH", "X=1"});
  EXPECT_EQ(u.out, "HOME=/home/user\nX=1\n");
}

TEST(Basename, AThirdOperandIsAnExtraOperandAsInGnu) {
  UtilHarness h;
  // basename takes a name and at most one suffix, so "c" is refused and nothing is printed.
  auto r = h.run({"basename", "a", "b", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "basename: extra operand \u2018c\u2019\nTry 'basename --help' for more information.\n");
}

TEST(Awk, ErrorsEndWithStatusTwo) {
  UtilHarness h;
  // The second argument to run is the text given on standard input.
  auto syntax = h.run({"awk", "{print $1"}, "x\n");
  EXPECT_EQ(syntax.status, 2);
  EXPECT_EQ(syntax.err.rfind("awk: ", 0), 0u) << syntax.err;
  auto div = h.run({"awk", "{print 1/0}"}, "x\n");
  EXPECT_EQ(div.status, 2);
  EXPECT_EQ(div.err, "awk: division by zero\n");
  auto missing = h.run({"awk", "{print}", "nope"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "awk: fatal: cannot open file 'nope' for reading: No such file or directory\n");
}

TEST(Awk, SingleCharacterSeparatorsAreLiteral) {
  UtilHarness h;
  // One-character separators such as | and . match literally. A longer one such as [:;] is read as
  // a regular expression.
  EXPECT_EQ(h.run({"awk", "-F|", "{print $2}"}, "a|b|c\n").out, "b\n");
  EXPECT_EQ(h.run({"awk", "-F.", "{print $3}"}, "1.2.3\n").out, "3\n");
  EXPECT_EQ(h.run({"awk", "-F", "[:;]", "{print $2 $3}"}, "a:b;c\n").out, "bc\n");
}

TEST(HostileInput, DeepNestingIsRefusedNotAStackOverflow) {
  UtilHarness h;
  std::string parens(100000, '(');
  // 100,000 nested groups. grep must refuse them with its size message and status 2 instead of
  // recursing once per level.
  auto g = h.run({"grep", "-E", parens + "a" + std::string(parens.size(), ')')}, "a\n");
  EXPECT_EQ(g.status, 2);
  EXPECT_EQ(g.err, "grep: Regular expression too big\n");
  auto a = h.run({"awk", "BEGIN {print " + parens + "1}"});
  EXPECT_EQ(a.status, 2);
  std::string ifs;
  for (int i = 0; i < 50000; ++i) ifs += "if (1) ";
  EXPECT_EQ(h.run({"awk", "BEGIN {" + ifs + "print 1}"}).status, 2);
  std::vector<std::string> find_args{"find", "."};
  // 50,000 negations exceed the length find accepts, so it reports "too long" before nesting is
  // considered.
  for (int i = 0; i < 50000; ++i) find_args.push_back("!");
  find_args.push_back("-true");
  auto f = h.run(find_args);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "find: expression too long\n");
  // Keeps "find", "." and the first 5000 "!" and drops "-true" before adding it back. This case is
  // short enough to pass the length check but still trips the depth check.
  find_args.resize(2 + 5000);
  find_args.push_back("-true");
  EXPECT_EQ(h.run(find_args).err, "find: expression nested too deeply\n");
  std::vector<std::string> expr_args{"expr"};
  for (int i = 0; i < 50000; ++i) expr_args.push_back("(");
  auto e = h.run(expr_args);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "expr: expression nested too deeply\n");
  std::string chain = "BEGIN {x = 1";
  // A flat chain of 50,000 additions still builds a tree that deep, and awk refuses it by depth.
  for (int i = 0; i < 50000; ++i) chain += " + 1";
  auto c = h.run({"awk", chain + "; print x}"});
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.err, "awk: program nested too deeply\n");
  std::string assigns = "BEGIN {";
  for (int i = 0; i < 50000; ++i) assigns += "x = ";
  EXPECT_EQ(h.run({"awk", assigns + "1}"}).status, 2);
  std::string dollars(50000, '$');
  EXPECT_EQ(h.run({"awk", "{print " + dollars + "1}"}, "1\n").status, 2);
}

TEST(HostileInput, PathologicalPatternsStayPolynomial) {
  UtilHarness h;
  // The nested counts multiply to a billion copies of a, so compilation is refused rather than
  // expanded.
  auto big = h.run({"grep", "-E", "((a{1000}){1000}){1000}"}, "a\n");
  EXPECT_EQ(big.status, 2);
  EXPECT_EQ(big.err, "grep: Regular expression too big\n");
  std::string as(20000, 'a');
  auto t0 = std::chrono::steady_clock::now();
  // (a*)* before a class that never occurs can backtrack exponentially over 20,000 a's. The count
  // must be 0 and arrive within 10 seconds.
  auto nested = h.run({"grep", "-cE", "(a*)*[bc]"}, as + "\n");
  EXPECT_EQ(nested.out, "0\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(HostileInput, HugeExpressionsEndWithAnErrorOrAResultNeverASignal) {
  UtilHarness h;
  // A refused 200,000-term tree is freed without one recursion per node.
  std::string chain = "BEGIN {x = 1";
  for (int i = 0; i < 200000; ++i) chain += "+1";
  auto c = h.run({"awk", chain + "; print x}"});
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.err, "awk: program nested too deeply\n");
  // 100,000-character patterns with back-references are matched without recursion.
  std::string backrefs = "\\(a\\)";
  while (backrefs.size() < 100000) backrefs += "\\1";
  // backrefs is the 5-character "\(a\)" followed by k copies of the 2-character "\1", each
  // matching one more a. The loop stops at 5+2k ≥ 100000, so k = 49998 and a match needs 1+49998 =
  // 49999 a's. The input has ten extra, which sed leaves after the X.
  const size_t needed = 1 + (backrefs.size() - 5) / 2;
  std::string as(needed + 10, 'a');
  EXPECT_EQ(h.run({"grep", "-c", backrefs}, as + "\n").out, "1\n");
  // 1000 a's are far too few for the back-references, so there is no match.
  EXPECT_EQ(h.run({"grep", "-c", backrefs}, std::string(1000, 'a') + "\n").out, "0\n");
  EXPECT_EQ(h.run({"sed", "s/" + backrefs + "/X/"}, as + "\n").out, "X" + std::string(10, 'a') + "\n");
  // Stacked quantifiers fold into one instead of nesting 100,000 deep.
  EXPECT_EQ(h.run({"grep", "-cE", "a" + std::string(100000, '*') + "b"}, "aab\n").out, "1\n");
  // With no b required, a* matches the empty string, so any line counts.
  EXPECT_EQ(h.run({"grep", "-c", "a" + std::string(100000, '*')}, "x\n").out, "1\n");
  // The backtracker's memory is bounded: past it grep reports and goes on with status 2.
  auto huge = h.run({"grep", "-E", "^(a+)+\\1$", "-", "a.txt"}, std::string(5000, 'a') + "b\n");
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(huge.err, "grep: (standard input): memory exhausted\ngrep: a.txt: No such file or directory\n");
}

// The stop is requested up front. Each of these patterns could run for a very long time on 200,000
// a's, so the test checks only that each run returns within 10 seconds.
TEST(Limits, LongMatchingEndsWhenTheRunStops) {
  UtilHarness h;
  h.stop = true;
  std::string as(200000, 'a');
  struct Case {
    std::vector<std::string> argv;
    std::string input;
  } cases[] = {
      {{"grep", "-E", "^(a|aa)+(a|aa)+(a|aa)+\\1\\2\\3c"}, as + "\n"},
      {{"grep", "-cE", "(a|b|ab)*(a|b|ab)*c"}, as + "\n"},
      {{"sed", "s/\\(a*\\)*\\1b/x/g"}, as + "\n"},
      {{"awk", "{while (match($0, /(a|aa)*c/) == 0) n++}"}, as + "\n"},
      {{"find", ".", "-regex", ".*\\(a*\\)*\\1b"}, ""},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    h.run(c.argv, c.input);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.argv[0] << " " << c.argv[1];
  }
}

TEST(Limits, PerlMatchesRunUnderBacktrackingLimits) {
  UtilHarness h;
  // Nested + before a final b is far more backtracking than the limit permits, so -P fails with
  // PCRE's message and status 2.
  auto r = h.run({"grep", "-P", "^(a+)+$"}, std::string(40, 'a') + "b\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "grep: (standard input): exceeded PCRE's backtracking limit\n");
}

TEST(HostileInput, GrowingBuffersAreRefused) {
  UtilHarness h;
  // s doubles each pass with no end, so awk must refuse at its string size limit.
  auto a = h.run({"awk", "BEGIN {s = \"x\"; while (1) s = s s}"});
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.err, "awk: string too long\n");
  // a field wider than the program may build is refused, never printed cut short
  auto w = h.run({"awk", "BEGIN {printf \"%2000000000d|\", 1}"});
  EXPECT_EQ(w.status, 2);
  EXPECT_EQ(w.err, "awk: string too long\n");
  EXPECT_EQ(w.out, "");
  // G appends the hold space and h copies it back, so each pass doubles the pattern space until
  // sed refuses it.
  auto s = h.run({"sed", ":a;G;h;ba"}, "x\n");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "sed: pattern space too large\n");
  // The huge repeat count in set 2 is only needed as far as set 1 reaches, here one character, so
  // tr works normally.
  EXPECT_EQ(h.run({"tr", "a", "[b*99999999999999]"}, "aa\n").out, "bb\n");
}

TEST(Awk, InfiniteLoopEndsWhenTheRunStops) {
  UtilHarness h;
  h.stop = true;
  auto r = h.run({"awk", "BEGIN {while (1) x++}"});
  EXPECT_NE(r.status, 0);
}

TEST(Sed, InfiniteBranchLoopEndsWhenTheRunStops) {
  UtilHarness h;
  h.stop = true;
  auto r = h.run({"sed", ":a;ba"}, "x\n");
  EXPECT_NE(r.status, 0);
}

TEST(Sed, TabAndNewlineEscapesKeepTheirMeaningInsideBrackets) {
  UtilHarness h;
  struct Case {
    const char* script;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"s/[ \\t]/X/g", "a\tb c\n", "aXbXc\n"},
      {"s/[^ \\t]//g", "a\tb c\n", "\t \n"},
      {"s/[\\\\t]/X/g", "a\\tb\n", "aXXb\n"},  // an escaped backslash is still a backslash
      {"s/[[:space:]\\t]/X/g", "a\tb\n", "aXb\n"},
      {"s/\\t/X/", "a\tb\n", "aXb\n"},
  };
  for (const Case& c : cases) {
    auto r = h.run({"sed", c.script}, c.in);
    EXPECT_EQ(r.out, c.out) << c.script << " " << r.err;
  }
}

TEST(LongLines, RegexSearchOverAHugeLineDoesNotExhaustTheStack) {
  UtilHarness h;
  // 300,000 a's and then x. Matching over a line this long must not recurse once per character.
  std::string line(300000, 'a');
  line += "x\n";
  ASSERT_TRUE(h.memory()->put_file("/w/long.txt", line).has_value());
  auto g = h.run({"grep", "-c", "^\\(a\\|b\\)*x$", "long.txt"});
  EXPECT_EQ(g.out, "1\n") << g.err;
  auto s = h.run({"sed", "s/a*x/y/", "long.txt"});
  EXPECT_EQ(s.out, "y\n");
  auto a = h.run({"awk", "/^a+x$/ {print length($0)}", "long.txt"});
  // 300,000 a's plus the x give the printed length of 300001.
  EXPECT_EQ(a.out, "300001\n");
}

TEST(Diff, LargeUnrelatedInputsFallBackToAWholeReplacement) {
  UtilHarness h;
  std::string a, b;
  // No line of a appears in b. Only the "same" line at each end is shared, so diff falls back to
  // replacing everything between them.
  for (int i = 0; i < 20000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  std::string common = "same\n";
  ASSERT_TRUE(h.memory()->put_file("/w/a", common + a + common).has_value());
  ASSERT_TRUE(h.memory()->put_file("/w/b", common + b + common).has_value());
  auto r = h.run({"diff", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "2,20001c2,20001");
  // One header, 20,000 "<" lines, the "---" separator and 20,000 ">" lines.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 20000 + 1 + 20000);
}

TEST(DevicePaths, NullStdinStdoutAndStderrWork) {
  UtilHarness h;
  EXPECT_EQ(h.run({"cat", "/dev/null"}).out, "");
  EXPECT_EQ(h.run({"cat", "/dev/stdin"}, "in\n").out, "in\n");
  // tee writes to standard output and to each file. /dev/null swallows its copy, and /dev/stderr
  // sends a copy to err.
  auto tee = h.run({"tee", "/dev/null", "/dev/stderr"}, "x\n");
  EXPECT_EQ(tee.out, "x\n");
  EXPECT_EQ(tee.err, "x\n");
}

TEST(Rm, RefusesTheRootRecursively) {
  UtilHarness h;
  ASSERT_TRUE(h.memory()->put_file("/w/a", "x").has_value());
  auto r = h.run({"rm", "-rf", "/"});
  EXPECT_EQ(r.status, 1);
  // The refusal must come before any removal, so /w/a is still present afterwards.
  EXPECT_EQ(r.err, "rm: it is dangerous to operate recursively on '/'\n"
                   "rm: use --no-preserve-root to override this failsafe\n");
  EXPECT_TRUE(h.memory()->get_file("/w/a").has_value());
}

// ----------------------------------------------------------------------- shared option parser

struct ArgCase {
  std::vector<std::string> args;
  textproc::ParseMode mode;
  // Options are printed as id=value; in order, then "|", then each operand followed by a comma. A
  // failed parse is printed as "error: " plus the message.
  std::string expect;  // "id=value;..|operands" or "error: text"
};

void PrintTo(const ArgCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class OptionParser : public ::testing::TestWithParam<ArgCase> {};

TEST_P(OptionParser, ParsesLikeGetoptLong) {
  // Entry 256 has no short letter and is printed as L. "--qu" is ambiguous because it begins both
  // quiet and quit-early, while "--verb" is a unique abbreviation of verbose.
  static const textproc::OptSpec specs[] = {{'n', 'n', "lines", true}, {'v', 'v', "verbose"},
                                         {'q', 'q', "quiet"}, {256, 0, "quit-early"}};
  std::string error;
  auto p = textproc::parse_args(GetParam().args, specs, error, GetParam().mode);
  std::string got;
  if (!p) {
    got = "error: " + error;
  } else {
    // Ids below 256 are printed as their letter, so -n5 shows as n=5.
    for (const auto& o : p->opts) got += (o.id < 256 ? std::string(1, static_cast<char>(o.id)) : "L") + "=" + o.value + ";";
    got += "|";
    for (const auto& o : p->operands) got += o + ",";
  }
  EXPECT_EQ(got, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParser,
    ::testing::Values(
        ArgCase{{"-vq", "f"}, {}, "v=;q=;|f,"},
        ArgCase{{"-n5", "-n", "6", "--lines=7", "--lines", "8"}, {}, "n=5;n=6;n=7;n=8;|"},
        ArgCase{{"-vn3"}, {}, "v=;n=3;|"},
        ArgCase{{"f", "-v", "g"}, {}, "v=;|f,g,"},
        ArgCase{{"f", "-v", "g"}, {true, false}, "|f,-v,g,"},
        ArgCase{{"--", "-v"}, {}, "|-v,"},
        ArgCase{{"-", "-v"}, {}, "v=;|-,"},
        ArgCase{{"--verb"}, {}, "v=;|"},
        ArgCase{{"--qu"}, {}, "error: option '--qu' is ambiguous"},
        ArgCase{{"--quit-early"}, {}, "L=;|"},
        ArgCase{{"-x"}, {}, "error: invalid option -- 'x'"},
        ArgCase{{"--nope"}, {}, "error: unrecognized option '--nope'"},
        ArgCase{{"-n"}, {}, "error: option requires an argument -- 'n'"},
        ArgCase{{"--lines"}, {}, "error: option '--lines' requires an argument"},
        ArgCase{{"--verbose=1"}, {}, "error: option '--verbose' doesn't allow an argument"},
        ArgCase{{"-5", "-1.5"}, {false, true}, "|-5,-1.5,"}));

// --------------------------------------------------------------------------- regex translation

struct RegexCase {
  std::string pattern;
  textproc::RegexSyntax syntax;
  std::string text;
  // The first match is cut from text using the begin and end offsets that search fills in.
  std::string match;  // the first match, or "-" for none
};

void PrintTo(const RegexCase& c, std::ostream* os) { *os << c.pattern; }

class RegexTranslation : public ::testing::TestWithParam<RegexCase> {};

TEST_P(RegexTranslation, FindsThePosixMatch) {
  const auto& c = GetParam();
  std::string error;
  auto p = textproc::Pattern::compile(c.pattern, c.syntax, false, error);
  ASSERT_TRUE(p) << error;
  textproc::Match m;
  std::string got = p->search(c.text, 0, m) ? c.text.substr(m.begin, m.end - m.begin) : "-";
  EXPECT_EQ(got, c.match);
}

using textproc::RegexSyntax;
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexTranslation,
    ::testing::Values(
        RegexCase{"a+b", RegexSyntax::Basic, "aab a+b", "a+b"},
        RegexCase{"a\\+b", RegexSyntax::Basic, "xaab", "aab"},
        RegexCase{"\\(ab\\)\\{2\\}", RegexSyntax::Basic, "abababx", "abab"},
        RegexCase{"(ab){2}", RegexSyntax::Basic, "(ab){2}", "(ab){2}"},
        RegexCase{"*a", RegexSyntax::Basic, "b*a", "*a"},
        RegexCase{"a|b", RegexSyntax::Basic, "xa|b", "a|b"},
        RegexCase{"a\\|b", RegexSyntax::Basic, "xb", "b"},
        RegexCase{"x^y", RegexSyntax::Basic, "x^y", "x^y"},
        RegexCase{"a$b", RegexSyntax::Basic, "a$b", "a$b"},
        RegexCase{"[]a]", RegexSyntax::Basic, "x]", "]"},
        RegexCase{"[\\n]", RegexSyntax::Basic, "a\\b", "\\"},
        RegexCase{"[[:digit:]]+", RegexSyntax::Extended, "ab123c", "123"},
        RegexCase{"\\<is\\>", RegexSyntax::Basic, "this is", "is"},
        RegexCase{"a{,2}b", RegexSyntax::Extended, "aaab", "aab"},
        RegexCase{"a{x", RegexSyntax::Extended, "a{x", "a{x"},
        RegexCase{"a\\{,2\\}b", RegexSyntax::Basic, "aaab", "aab"},
        RegexCase{"(a|b)+c", RegexSyntax::Extended, "xababc", "ababc"},
        // An anchored alternative still counts towards the bytes a match may begin with.
        RegexCase{"^a|x", RegexSyntax::Extended, "a(b", "a"},
        RegexCase{"^[(]|x", RegexSyntax::Extended, "(hi)", "("},
        RegexCase{"x|^a", RegexSyntax::Extended, "ab", "a"},
        RegexCase{"^a|^q", RegexSyntax::Extended, "qab", "q"},
        RegexCase{"^a|x", RegexSyntax::Extended, "bab", "-"},
        RegexCase{"a.c", RegexSyntax::Fixed, "abc a.c", "a.c"}));

// The literal is a run every match must contain. Quantified atoms, groups and alternation break
// runs: in "abc*d" the starred c cuts it to "ab", and "a|bcd" gives nothing.
TEST(RegexTranslation, RequiredLiteralIsWhatEveryMatchContains) {
  struct Case {
    const char* pattern;
    bool extended;
    const char* literal;
  } cases[] = {{"ne+dle [a-z]+o", true, "dle "}, {"abc*d", false, "ab"},
               {"x\\.y", false, "x.y"},     {"a|bcd", true, ""},
               {"\\(abc\\)", false, ""},    {"ab\\{2\\}cd", false, "cd"},
               {"[abc]xyz", false, "xyz"},   {"^foo.*barbaz$", false, "barbaz"},
               {"a\\+bc", false, "bc"}};
  for (const auto& c : cases) EXPECT_EQ(textproc::required_literal(c.pattern, c.extended), c.literal) << c.pattern;
}

TEST(RegexTranslation, ReportsUnbalancedGroups) {
  std::string error;
  EXPECT_FALSE(textproc::Pattern::compile("\\(a", RegexSyntax::Basic, false, error));
  // Unbalanced \( is reported with the GNU wording.
  EXPECT_EQ(error, "Unmatched ( or \\(");
  EXPECT_FALSE(textproc::Pattern::compile("[a", RegexSyntax::Extended, false, error));
}

TEST(DateFormat, FormatsAndParsesInUtc) {
  // As the expected string shows, 1700000000 seconds is 2023-11-14 22:13:20 in UTC, with
  // nanoseconds 123456789.
  textproc::Timestamp t{1700000000, 123456789};
  EXPECT_EQ(textproc::format_date("%Y-%m-%d %H:%M:%S.%N %s %:z %%", t),
            "2023-11-14 22:13:20.123456789 1700000000 +00:00 %");
  EXPECT_EQ(textproc::format_date("", t), "");
  auto p = textproc::parse_date("2024-02-29 12:00", t);
  ASSERT_TRUE(p);
  // 29 February 2024 is accepted because 2024 is a leap year, and 12:00 is read in UTC.
  EXPECT_EQ(p->seconds, 1709208000);
  EXPECT_FALSE(textproc::parse_date("2024-13-01", t));
  // -1.5 seconds after the epoch comes out as -2, so fractions round toward negative infinity.
  EXPECT_EQ(textproc::parse_date("@-1.5", t)->seconds, -2);
}

}  // namespace
}  // namespace kivo::shell::testing
