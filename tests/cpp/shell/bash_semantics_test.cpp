// Corners of bash's semantics that scripts meet, each case with bash 5.2's output as the
// expectation: scoping of prefix assignments and unset, associative array order, quoting of
// unprintable bytes, attributes, failglob, extended globs, named descriptors, child scripts,
// sourced files' arguments and flow, getopts and the lines that run before a syntax error.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

TEST(Scoping, PrefixAssignmentsAndUnset) {
  expect_like_bash({
      // prefix assignments last for the command only, also for special builtins
      {"x=1; x=2 :; echo $x; y=3 eval 'echo $y'; echo ${y-unset}; FOO=bar declare -p FOO; echo ${FOO-unset}",
       "1\n3\nunset\ndeclare -x FOO=\"bar\"\nunset\n"},
      {"x=1; x=2 eval 'x=3'; echo $x; w=1 eval 'unset w; w=4'; echo $w", "1\n4\n"},
      {"f() { E=env local v=var; echo ${E-unset} $v; }; f", "unset var\n"},
      // unsetting a function's own local leaves it local and unset
      {"x=global; f() { local x=local; unset x; echo ${x-unset}; x=again; }; f; echo $x", "unset\nglobal\n"},
      {"x=g; f() { local x=l; unset x; g; }; g() { echo ${x-unset}; }; f", "unset\n"},
      // a calling function's local goes, revealing the global
      {"x=global; f() { local x=l; g; echo \"f: $x\"; }; g() { unset x; }; f", "f: global\n"},
      // a local over the call's prefix assignment starts from its value; unset, it stays local
      {"f() { echo $x; x=mutated; local x=local; unset x; echo $x; }; x=global; x=temp f; echo $x",
       "temp\n\nglobal\n"},
      {"f() { local x; echo ${x-unset}; }; x=outer f", "outer\n"},
      {"x=global; f() { local x; x=2; unset x; echo ${x-unset}; }; x=temp f", "unset\n"},
  });
}

// A scalar is element 0 of itself: unset 'x[0]' removes it, another subscript is refused.
TEST(Scoping, UnsetOfAnElementOfAScalar) {
  expect_like_bash({
      {"x=1; unset -v 'x[0]'; echo $? ${x-gone}", "0 gone\n"},
      {"declare u; unset -v 'u[\"key\"]'; echo $?", "0\n"},
      {"x=1; unset -v 'x[1]' 2>&1; echo $? $x", "bash: line 1: unset: x: not an array variable\n1 1\n"},
      {"declare u; unset -v 'u[1]' 2>/dev/null; echo $?", "1\n"},
  });
}

TEST(AssociativeArrays, ListInBashsHashOrder) {
  expect_like_bash({
      {"declare -A a=([a]=1 [b]=2 [c]=3); echo ${!a[@]}; declare -p a", "c b a\ndeclare -A a=([c]=\"3\" [b]=\"2\" [a]=\"1\" )\n"},
      {"declare -A a; for k in zeta alpha mid beta q 10 2 x y z; do a[$k]=1; done; echo ${!a[@]}",
       "alpha 2 z y x q mid beta 10 zeta\n"},
      // a changed value keeps its place; removed and added again, a key is new
      {"declare -A a; a[xx]=1; a[yy]=2; a[zz]=3; a[aa]=4; a[bb]=5; echo ${a[@]}; a[xx]=9; unset 'a[aa]'; a[aa]=4; "
       "echo ${a[@]}",
       "4 1 3 5 2\n4 9 3 5 2\n"},
      // past twice 1024 elements the table grows
      {"declare -A a; for ((i = 0; i < 2100; i++)); do a[k$i]=1; done; k=(\"${!a[@]}\"); echo ${k[0]} ${k[1000]} "
       "${k[2099]}",
       "k1698 k1009 k1048\n"},
      {"n=5; declare -A n; declare -p n", "declare -A n=([0]=\"5\" )\n"},
  });
}

// bash numbers an associative array's elements from 1 when it slices them (in its hash order):
// offsets 0 and 1 both start at the first, a negative offset may reach one before it, and a length
// of 0 still takes an element.
TEST(AssociativeArrays, SlicesCountTheElementsFromOne) {
  const std::string a = "declare -A a=([xx]=1 [yy]=2 [zz]=3 [aa]=4 [bb]=5); ";  // in order 4 1 3 5 2
  expect_like_bash({
      {a + "echo \"[${a[@]:0:2}] [${a[@]:1:2}] [${a[@]:2:2}] [${a[*]:4}] [${a[@]:5}] [${a[@]:6}]\"",
       "[4 1] [4 1] [1 3] [5 2] [2] []\n"},
      {a + "echo \"[${a[@]: -1}] [${a[@]: -4:1}] [${a[@]: -5:1}] [${a[@]: -6:2}] [${a[@]: -7}]\"",
       "[2] [1] [4] [4 1] []\n"},
      {a + "x=(\"${a[@]:0:0}\" \"${a[@]:3:0}\" ${a[@]:6:0}); declare -p x", "declare -a x=([0]=\"4\" [1]=\"3\")\n"},
      {a + "echo ${a[@]:1:-1}; echo $?", "", 1},
      // indexed arrays and positional parameters keep their own counting
      {"b=(4 1 3); set -- p q; echo \"[${b[@]:0:1}] [${b[@]:1:1}] [${b[@]:0:0}] [${@:1:1}]\"", "[4] [1] [] [p]\n"},
  });
}

TEST(Printf, BackslashCStopsOnlyInsideBArguments) {
  expect_like_bash({
      {"printf 'a\\cb\\n'; printf 'x\\c'; echo", "a\\cb\nx\\c\n"},
      {"printf '%b|' 'x\\cy' z; echo", "x\n"},
  });
}

TEST(Quoting, UnprintableBytesAreSpelledOut) {
  expect_like_bash({
      {"printf '%q ' $'\\x01' $'a\\tb' $'\\xff' $'caf\\xc3\\xa9' $'\\e' $'\\xe2\\x82' $'\\xc2\\x85' 'a b' ''; echo",
       "$'\\001' $'a\\tb' $'\\377' café $'\\E' $'\\342\\202' $'\\302\\205' a\\ b '' \n"},
      {"x=$'\\xff'; y=$'a\\x01'; echo ${x@Q} ${y@Q}; declare -p x; set -x; : $'\\xff' 2>/dev/null",
       "$'\\377' $'a\\001'\ndeclare -- x=$'\\377'\n"},
  });
}

TEST(Attributes, OfTheVariableANameNames) {
  expect_like_bash({
      {"a=(1 2); declare -A A=([x]=1); declare -i ii=1; ref=a; p=ii; declare -n nr=a\n"
       "echo \"${!a@a}|${!A@a}|${!ref@a}|${!p@a}|${nr@a}|${!nr@a}|\"",
       "||a|i|a|a|\n"},
  });
}

TEST(Globbing, FailglobAndExtendedGroups) {
  expect_like_bash({
      // no match abandons the command line; a utility's redirection fails only that command
      {"shopt -s failglob\necho *.none; echo same\necho next", "next\n"},
      {"shopt -s failglob\necho hi > *.none; echo same $?\ncat < *.none; echo same $?\necho next", "same 1\nnext\n"},
      // a group alone makes a word a pattern, also from a variable split on IFS
      {"shopt -s extglob\ntouch a b ab\necho @(a|b) +(a|b)\nIFS='|'; x='@(a|b)'; echo $x\nIFS=' '; echo $x; w='!(b)'; echo $w",
       "a b a ab b\n@(a b)\na b\na ab\n"},
      {"set -- '' ''; IFS=; printf '[%s]' \"${*:-m}\" ${*:-m} ${*:+p}; a=('' ''); printf '[%s]' ${a[*]:-empty}; echo",
       "[m][p][]\n"},
  });
}

TEST(Globbing, NocaseglobFoldsCaseOfNames) {
  expect_like_bash({
      {"touch ABC abc Abd x\nshopt -s nocaseglob\necho a*; echo [a]b?\nshopt -u nocaseglob\necho a*", "ABC Abd abc\nABC Abd abc\nabc\n"},
  });
}

// ${v/pat/rep} tries only matches of the length bash counts for a fixed-length pattern; its count
// reads `[^]]` as `[^]` and `]`, so such a pattern never replaces, while ${v#...} still removes.
TEST(Globbing, SubstitutionTakesTheLengthBashCountsForThePattern) {
  expect_like_bash({
      {"s='ab^cd^'; echo ${s#[^]]} ${s%[^]]} ${s/#[^]]/z} ${s/%[^]]/z} ${s//[^]]/z} ${s//[!]]?/z} ${s//[^]]*/z}",
       "b^cd^ ab^cd ab^cd^ ab^cd^ ab^cd^ ab^cd^ z\n"},
      {"s='a]b'; echo ${s//[]]/z} ${s//[[:alpha:]]/z} ${s//\\]/z} ${s/#a/z} ${s/%?/z}", "azb z]z azb z]b a]z\n"},
      {"u='h\xc3\xa9llo'; echo ${u//?/x} ${u/#h?/X}; shopt -s extglob; s=a]b; echo ${s//@(a|b)/z}", "xxxxx Xllo\nz]z\n"},
  });
}

// Where an arithmetic expression is read, $"..." is a double-quoted string (its quotes removed)
// and $'...' is decoded and handed on in single quotes, which the arithmetic refuses.
TEST(Arithmetic, LocaleAndAnsiCStringsAsTheExpressionIsRead) {
  expect_like_bash({
      {"(( x = $\"3\" + 1 )); echo $? $x $(( $\"1 + 2\" * 2 ))", "0 4 5\n"},
      {"for ((i = $\"1\"; i < $\"3\"; ++i)); do echo $i; done", "1\n2\n"},
      {"(( y = $'3' + 1 )) 2>&1; echo $? ${y-unset}",
       "bash: line 1: ((: y = '3' + 1 : syntax error: operand expected (error token is \"'3' + 1 \")\n1 unset\n"},
      {"for ((i = $'\\x33'; i < 5; ++i)); do echo $i; done 2>&1",
       "bash: line 1: ((: i = '3': syntax error: operand expected (error token is \"'3'\")\n", 1},
      // a string the arithmetic reads at run time is not read again
      {"let 'z = $\"5\"' 2>/dev/null; echo $? ${z-unset}", "1 unset\n"},
  });
}

// A word is an assignment only when its '=' comes unquoted after a name; otherwise it names a
// command, as does the first word a glob yields (the others are its arguments).
TEST(CommandNames, FromQuotedEqualsAndGlobs) {
  const std::string setup = "mkdir bin d; echo 'echo HI \"$@\"' > bin/foo=bar; chmod +x bin/foo=bar; PATH=$PWD/bin:$PATH\n";
  expect_like_bash({
      {setup + "foo\\=bar 1; 'foo=bar' 2; \"foo\"=bar 3; f=foo; $f=bar 4; foo=bar; echo ${foo-unset}",
       "HI 1\nHI 2\nHI 3\nHI 4\nbar\n"},
      {"mkdir d; echo 'echo \"$0: $@\"' > d/run.sh; chmod +x d/run.sh; : > d/run.sz; d/run.s[hz]; d/run.s*  x",
       "d/run.sh: d/run.sz\nd/run.sh: d/run.sz x\n"},
  });
}

TEST(Descriptors, NamedDescriptorsForHereStrings) {
  expect_like_bash({
      {"{ read -u $fd x; echo \"[$x]\"; } {fd}<<< abc", "[abc]\n"},
      {"while read -u $fd l; do echo \"got $l\"; done {fd}<<< $'a\\nb'", "got a\ngot b\n"},
      {"exec {fd}<<< $'a\\nb'; mapfile -t -u $fd arr; echo ${#arr[@]} ${arr[1]}", "2 b\n"},
      // <> reads and writes at one position
      {"echo foo > f; exec 3<> f; read -n 1 <&3; echo -n . >&3; exec 3>&-; cat f; echo hello > g; exec 4<>g; "
       "echo XY >&4; exec 4>&-; cat g",
       "f.o\nXY\nlo\n"},
  });
}

TEST(ChildScripts, SeeOnlyExportedVariables) {
  expect_like_bash({
      {"printf 'echo \"x=$x y=$y\"; f 2>/dev/null || echo nof; echo \"$0 $*\"\\n' > noshe; chmod +x noshe\n"
       "x=unexported; export y=exported; f() { echo func; }; ./noshe a b; echo $x; . ./noshe",
       "x= y=exported\nnof\n./noshe a b\nunexported\nx=unexported y=exported\nfunc\nbash \n"},
  });
}

// declare -f prints a function in bash's layout, which reads back as the same function.
TEST(Functions, PrintInBashsLayoutAndReadBack) {
  const std::string definition =
      "f() {\n"
      "  local a=(1 2) n=0\n"
      "  if [[ -n $1 && ( $1 == x* || -f $1 ) ]]; then echo \"one $1\" > out 2>&1; elif (( n > 1 )); then :; else "
      "return 1; fi\n"
      "  for x in a \"b c\"; do case $x in a|b) echo ab;; *) echo other;; esac; done\n"
      "  while read -r l; do n=$((n + 1)); done < <(printf '1\\n2\\n')\n"
      "  { echo g; } | cat && echo ok || echo no\n"
      "  cat <<EOT\nbody $n\nEOT\n"
      "  echo last &\n"
      "}\n";
  const std::string printed =
      "f () \n{ \n"
      "    local a=(1 2) n=0;\n"
      "    if [[ -n $1 && ( $1 == x* || -f $1 ) ]]; then\n"
      "        echo \"one $1\" > out 2>&1;\n"
      "    else\n"
      "        if (( n > 1 )); then\n"
      "            :;\n"
      "        else\n"
      "            return 1;\n"
      "        fi;\n"
      "    fi;\n"
      "    for x in a \"b c\";\n"
      "    do\n"
      "        case $x in \n"
      "            a | b)\n"
      "                echo ab\n"
      "            ;;\n"
      "            *)\n"
      "                echo other\n"
      "            ;;\n"
      "        esac;\n"
      "    done;\n"
      "    while read -r l; do\n"
      "        n=$((n + 1));\n"
      "    done < <(printf '1\\n2\\n');\n"
      "    { \n"
      "        echo g\n"
      "    } | cat && echo ok || echo no;\n"
      "    cat <<EOT\nbody $n\nEOT\n\n"
      "    echo last &\n"
      "}\n";
  auto in = make(fixture({}));
  RunResult r = run(*in, definition + "declare -f f; type f | head -1");
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.out, printed + "f is a function\n");
  // read back, it prints the same
  RunResult again = run(*in, "eval \"$(declare -f f)\"; unset -f g; declare -f f");
  EXPECT_EQ(again.out, printed);
}

// `source FILE ARGS` gives the file its own positional parameters and puts the caller's back,
// unless the file replaced them with `set` outside any function (then they stay, at the top level
// only); without arguments the file works on the caller's. break, continue and return reach out of
// the file to the caller's loop and end the file.
TEST(SourcedFiles, ArgumentsAndFlow) {
  const std::map<std::string, std::string> files = {
      {"argv.sh", "echo argv: \"$@\"\n"},
      {"local.sh", "echo local: \"$@\"\nlocal v=set\nshift\n"},
      {"setz.sh", "set -- z\n"},
      {"shift.sh", "shift\n"},
      {"nested.sh", ". ./setz.sh c\n"},
      {"subshell.sh", "(set -- s)\n"},
      {"func.sh", "f() { set -- q; }; f\n"},
      {"break.sh", "break\n"},
      {"continue.sh", "continue\n"},
      {"return.sh", "return 3\necho unreached\n"},
  };
  expect_like_bash(
      {
          {"set -- x y; . ./argv.sh a b; echo \"$@\"", "argv: a b\nx y\n"},
          {"f() { . ./local.sh; . ./local.sh in src; echo \"$@\" v=$v; }; f a b c; echo v=${v-unset}",
           "local: a b c\nlocal: in src\nb c v=set\nv=unset\n"},
          {"set -- x y; . ./shift.sh a b; echo \"$@\"", "x y\n"},
          {"set -- x y; . ./setz.sh a b; echo \"$@\"", "z\n"},
          {"f() { . ./setz.sh a b; echo \"$@\"; }; f x y", "x y\n"},
          // only a `set` while this file runs counts; an inner file's, a subshell's or a
          // function's does not
          {"set -- x y; . ./setz.sh; . ./shift.sh a b; echo \"$@\"", "z\n"},
          {"set -- x y; . ./nested.sh a b; echo \"$@\"", "x y\n"},
          {"set -- x y; . ./subshell.sh a b; echo \"$@\"", "x y\n"},
          {"set -- x y; . ./func.sh a b; echo \"$@\"", "x y\n"},
          {"g() { for i in 1 2 3 4; do [ $i = 2 ] && . ./continue.sh; [ $i = 4 ] && . ./break.sh; echo $i; done;"
           " . ./return.sh; echo after $?; }; g; echo status $?",
           "1\n3\nafter 3\nstatus 0\n"},
          {"for i in 1 2; do . ./break.sh; echo $i; done; echo end", "end\n"},
      },
      files);
}

// getopts walks option clusters (an option's argument is the rest of its word, or the next word)
// and reports a bad option as "$0: ...", without a line number.
// trap -p lists by signal number (EXIT first, then signals, then DEBUG, ERR and RETURN), or the
// named traps in the order asked; a subshell lists its parent's traps with its own ignored ones.
TEST(Traps, ListedAsBashListsThem) {
  expect_like_bash({
      {"trap 'echo c' EXIT; trap ': r' RETURN; trap ': b' HUP; trap ': e' ERR; trap ': a' INT; trap -p",
       "trap -- 'echo c' EXIT\ntrap -- ': b' SIGHUP\ntrap -- ': a' SIGINT\ntrap -- ': e' ERR\ntrap -- ': r' RETURN\nc\n"},
      {"trap 'echo x' EXIT; trap -p EXIT; trap -p INT EXIT; trap - EXIT; trap -p; echo done",
       "trap -- 'echo x' EXIT\ntrap -- 'echo x' EXIT\ndone\n"},
      {"trap -p NOSUCH 2>&1; echo $?", "bash: line 1: trap: NOSUCH: invalid signal specification\n1\n"},
      {"trap ': 1' 1; trap -- ': 15' SIGTERM; trap -p HUP 15; trap --", "trap -- ': 1' SIGHUP\ntrap -- ': 15' SIGTERM\ntrap -- ': 1' SIGHUP\ntrap -- ': 15' SIGTERM\n"},
      {"trap '' INT; trap ': h' HUP; trap -p | cat; x=$(trap -p EXIT HUP); echo \"$x\"",
       "trap -- ': h' SIGHUP\ntrap -- '' SIGINT\ntrap -- ': h' SIGHUP\n"},
      {"trap 'echo x' EXIT; saved=$(trap -p EXIT); trap - EXIT; eval \"$saved\"; echo end", "end\nx\n"},
  });
}

// A RETURN trap runs when the function that set it returns (any function with set -T) and after
// a sourced file, with $? as it was before `return`; $LINENO in an ERR trap is the failed line.
TEST(Traps, ReturnTrapAndLineOfErrTrap) {
  expect_like_bash({
      {"f() { trap 'echo \"ret ${FUNCNAME[0]} $?\"' RETURN; echo in-f; false; }\ng() { echo in-g; }\nf; echo \"f=$?\"; g; f; trap -p RETURN",
       "in-f\nret f 1\nf=1\nin-g\nin-f\nret f 1\ntrap -- 'echo \"ret ${FUNCNAME[0]} $?\"' RETURN\n"},
      {"f() { trap 'echo \"ret $?\"' RETURN; (exit 5); return 3; }; f; echo $?\ng() { trap 'echo \"ret $?\"' RETURN; (exit 5); return; }; g; echo $?",
       "ret 5\n3\nret 5\n5\n"},
      {"h() { echo h; }; trap 'echo global' RETURN; h; echo 'echo sourced' > s.sh; . ./s.sh; set -T; h", "h\nsourced\nglobal\nh\nglobal\n"},
      {"trap 'echo \"err at $LINENO\"' ERR\ntrue\nfalse\necho $LINENO", "err at 3\n4\n"},
  });
}

TEST(Builtins, PrintfFormatEscapesAndMapfileOrigin) {
  expect_like_bash({
      // widths count bytes, as precisions do
      {"printf '[%.2s][%3s][%-4s][%4b]\\n' 'éab' 'é' 'é' 'é'", "[é][ é][é  ][  é]\n"},
      // \c ends the output only inside a %b argument
      {"printf 'x\\cy\\n'; printf '%b|\\n' 'p\\cq' r; echo", "x\\cy\np\n"},
      // -O stores from that index on and keeps what the array held
      {"mapfile -t a <<< $'x\\ny'; mapfile -t -O ${#a[@]} a <<< z; declare -p a", "declare -a a=([0]=\"x\" [1]=\"y\" [2]=\"z\")\n"},
      {"a=(k); mapfile -t -O 5 -n 1 a <<< $'p\\nq'; declare -p a", "declare -a a=([0]=\"k\" [5]=\"p\")\n"},
      {"mapfile -O -1 a <<< x 2>&1; echo $?", "bash: line 1: mapfile: -1: invalid array origin\n1\n"},
  });
}

// patsub_replacement (on by default): an unquoted & in the replacement is the matched text
TEST(Expansion, AmpersandInAReplacementIsTheMatch) {
  expect_like_bash({
      {"s=abc; r='&'; r2='x\\&y'\n"
       "echo ${s/b/&} ${s/b/\\&} ${s/b/'&'} ${s/b/\"&\"} ${s/b/$r} ${s/b/\"$r\"} ${s/b/$r2} ${s/b/&&} ${s//[ac]/<&>}\n"
       "echo \"${s/b/&}\" \"${s/b/\\&}\" \"${s/b/\"$r\"}\" \"${s/b/\\\\&}\" ${s/#a/&&} ${s/%c/[&]}",
       "abc a&c a&c a&c abc a&c ax&yc abbc <a>b<c>\nabc a&c a&c a\\bc aabc ab[c]\n"},
      {"s='a<b>&c'; s=${s//&/&amp;}; s=${s//</&lt;}; echo \"$s\"; a=(ab cb); echo \"${a[@]/b/[&]}\"",
       "a<lt;b>&amp;c\na[b] c[b]\n"},
      {"r='\\\\&' q='\\x'; s=abc; echo ${s/b/$r} ${s/b/$q}; shopt -u patsub_replacement; echo ${s/b/&}",
       "a\\bc a\\xc\na&c\n"},
  });
}

// ${!x} whose value is no name abandons the command line; an unset x ends the shell
TEST(Expansion, IndirectionThroughAnInvalidName) {
  expect_like_bash({
      {"x='a b'; echo ${!x}; echo same line\necho \"next $?\"", "next 1\n"},
      {"x=a-b\necho ${!x} 2>&1\necho next", "next\n"},
      {"echo ${!x}; echo same\necho next", "", 1},
  });
}

TEST(Expansion, AssignDefaultToAPositionalParameterAbandonsTheLine) {
  expect_like_bash({
      {"f() { : ${1:=x}; echo after; }\nf; echo same line\necho next $?", "next 1\n"},
      {"set -- a\necho ${1:=x} ${2=y}; echo same line\necho next $? $#", "next 1 1\n"},
  });
}

TEST(Builtins, ReadCountsCharactersAndReadonlyArraysStay) {
  expect_like_bash({
      {"echo 'éa' | { read -n 1 c; echo \"[$c]\"; }; printf 'αβγ' | { read -N 2 c; echo \"[$c]\"; }", "[é]\n[αβ]\n"},
      {"readonly -a ra=(1); mapfile ra <<< x 2>&1; echo st=$? ${ra[@]}", "bash: line 1: ra: readonly variable\nst=1 1\n"},
      // into elements; the prompt goes nowhere, the input not being a terminal
      {"declare -A m; read -r 'm[k]' <<< value; echo ${m[k]}; a=(); i=2; read -r \"a[i]\" \"a[0]\" <<< 'x y'; declare -p a",
       "value\ndeclare -a a=([0]=\"y\" [2]=\"x\")\n"},
      {"read 'b[]' <<< z 2>&1; echo st=$?", "bash: line 1: read: `b[]': not a valid identifier\nst=1\n"},
      {"read -p 'name? ' n <<< bob 2>&1; echo \"n=$n\"", "n=bob\n"},
  });
}

// Outside a loop break and continue say so and succeed; exit with two numbers exits with 1.
TEST(Builtins, LoopControlOutsideALoopAndExitArguments) {
  expect_like_bash({
      {"break 2>&1; continue 2>&1; echo st=$?",
       "bash: line 1: break: only meaningful in a `for', `while', or `until' loop\n"
       "bash: line 1: continue: only meaningful in a `for', `while', or `until' loop\nst=0\n"},
      {"( exit 3 4 ) 2>&1; echo st=$?", "bash: line 1: exit: too many arguments\nst=1\n"},
  });
}

// With -a or -A, a NAME=VALUE argument whose value reads "(...)" is a compound assignment, its
// words expanded again; without them it stays a string.
TEST(Attributes, ArrayDeclaredFromAStringValue) {
  expect_like_bash({
      {"declare \"a=(1 2)\"; declare -a \"b=(x y)\"; n=c; declare -A \"$n=([k]=v)\"; declare -p a b c",
       "declare -- a=\"(1 2)\"\ndeclare -a b=([0]=\"x\" [1]=\"y\")\ndeclare -A c=([k]=\"v\" )\n"},
      {"f() { local -a \"e=(p q)\"; declare -p e; }; f; x=\"(1 2)\"; declare -a g=$x; declare -ar h=\"('a b' c)\"; declare -p g h",
       "declare -a e=([0]=\"p\" [1]=\"q\")\ndeclare -a g=([0]=\"1\" [1]=\"2\")\ndeclare -ar h=([0]=\"a b\" [1]=\"c\")\n"},
      {"declare -a \"s=(lit\"; declare -p s; v='$(echo no)'; declare -a i=\"($v)\"; declare -p i",
       "declare -a s=([0]=\"(lit\")\ndeclare -a i=([0]=\"no\")\n"},
  });
}

// PS4 is expanded for each trace line, as it was before the command's assignments; what its
// expansion runs is not traced.
TEST(Xtrace, PromptExpandedBeforeEachLine) {
  expect_like_bash({
      {"exec 2>&1; PS4='+$(echo x) '; set -x; echo a; f() { :; }; PS4='+${FUNCNAME[0]}: '; f; x=1",
       "+x echo a\na\n+x PS4='+${FUNCNAME[0]}: '\n+: f\n+f: :\n+: x=1\n"},
  });
}

// xtrace repeats PS4's first character once more for each command substitution, eval or
// source around the command (not for a subshell or a function).
TEST(Xtrace, NestingRepeatsTheFirstCharacter) {
  expect_like_bash({
      {"exec 2>&1; set -x; x=$(echo hi); eval \"echo e\"; y=$(z=$(echo in); echo $z); (echo p); f() { echo f; }; f; "
       "PS4=\"=> \"; w=$(echo c); set +x",
       "++ echo hi\n+ x=hi\n+ eval 'echo e'\n++ echo e\ne\n+++ echo in\n++ z=in\n++ echo in\n+ y=in\n+ echo p\np\n"
       "+ f\n+ echo f\nf\n+ PS4='=> '\n==> echo c\n=> w=c\n=> set +x\n"},
  });
}

TEST(Messages, ExportOfAMissingFunctionNamesItsLine) {
  expect_like_bash({
      {"exec 2>&1; echo a\nexport -f nofn; echo st=$?", "a\nbash: line 2: export: nofn: not a function\nst=1\n"},
  });
}

TEST(Attributes, CaseOfArrayElements) {
  expect_like_bash({
      {"declare -u a=(abc def); declare -l b; b=(XY Z); a+=(ghi); a[5]=jk; declare -A -u m=([k]=v); m[x]+=y; echo ${a[@]} ${b[@]} ${m[k]} ${m[x]}",
       "ABC DEF GHI JK xy z V Y\n"},
  });
}

// An argument that starts NAME= expands a tilde after that '=' and after each ':'.
TEST(Tilde, InArgumentsThatLookLikeAssignments) {
  expect_like_bash({
      {"HOME=/h; echo x=~/y --prefix=~/x a=b=~/c x=a:~/d \"x=~\" 1x=~/e a:~/b; printf '%s\\n' PATH=~/bin:~/lib",
       "x=/h/y --prefix=~/x a=b=~/c x=a:/h/d x=~ 1x=~/e a:~/b\nPATH=/h/bin:/h/lib\n"},
  });
}

TEST(Getopts, ClustersAndErrors) {
  expect_like_bash(
      {
          {"f() { while getopts abc: o; do echo \"$o ${OPTARG-}\"; done; echo OPTIND=$OPTIND; }; f -abcdef -abcde rest",
           "a \nb \nc def\na \nb \nc de\nOPTIND=3\n"},
          {"f() { while getopts abc: o; do echo \"$o ${OPTARG-}\"; done; }; f -ac x -b", "a \nc x\nb \n"},
          {"getopts a o -z 2>&1; echo \"$o ${OPTARG-unset}\"", "bash: illegal option -- z\n? unset\n"},
          {"getopts a: o -a 2>&1; echo \"$o ${OPTARG-unset}\"", "bash: option requires an argument -- a\n? unset\n"},
          {"getopts :a: o -a; echo \"$o ${OPTARG-unset}\"", ": a\n"},
          {"f() { getopts a o -z; }; f 2>&1", "bash: illegal option -- z\n"},
          {"bash ./g.sh 2>&1", "./g.sh: illegal option -- z\n"},
          {"bash -c 'getopts a o -z' myname 2>&1", "myname: illegal option -- z\n"},
      },
      {{"g.sh", "getopts a o -z\n"}});
}

// bash reads a script line by line: the lines before a syntax error run.
// Aliases are kept, listed and removed as bash keeps them (a script never expands them).
TEST(Aliases, DefinedListedAndRemoved) {
  expect_like_bash({
      {"alias ll='ls -l' q=\"it's\"; alias; alias ll; echo $?",
       "alias ll='ls -l'\nalias q='it'\\''s'\nalias ll='ls -l'\n0\n"},
      {"alias nope 2>&1; echo $?; unalias nope 2>&1; echo $?",
       "bash: line 1: alias: nope: not found\n1\nbash: line 1: unalias: nope: not found\n1\n"},
      {"alias x=1 y=2; unalias x; alias; unalias -a; alias; echo end", "alias y='2'\nend\n"},
      {"alias 'a b=1' 2>&1; echo $?; alias -z 2>&1; echo $?; unalias 2>&1; echo $?",
       "bash: line 1: alias: `a b': invalid alias name\n1\nbash: line 1: alias: -z: invalid option\n"
       "alias: usage: alias [-p] [name[=value] ... ]\n2\nunalias: usage: unalias [-a] name [name ...]\n2\n"},
      {"alias -- -x=1 z=2; alias -p; (alias z); f() { alias z; }; f",
       "alias -- -x='1'\nalias z='2'\nalias z='2'\nalias z='2'\n"},
      {"shopt -s expand_aliases; alias greet='echo hi'; greet 2>/dev/null; echo $?", "127\n"},
  });
}

// `local` (and `local -p`) list and find only the running function's own variables; `declare -pn`
// only namerefs; `declare` and `typeset` without arguments list as `set` does (NAME=VALUE, then
// the functions).
TEST(Listing, LocalsNamerefsAndPlainDeclare) {
  expect_like_bash({
      {"f() { local z=1 a=2 m; declare -n nr=z; local; echo --; local -p a q 2>&1; echo $?; }; g=1; f",
       "declare -- a=\"2\"\ndeclare -- m\ndeclare -n nr=\"z\"\ndeclare -- z=\"1\"\n--\ndeclare -- a=\"2\"\n"
       "environment: line 1: local: q: not found\n1\n"},
      {"x=1; declare -n r=x; f() { declare -n q=r; local -i n=1; declare -pn; }; declare -pn; echo --; f",
       "declare -n r=\"x\"\n--\ndeclare -n q=\"r\"\ndeclare -n r=\"x\"\n"},
      {"a=(1 2); declare -A b=([x]=y); s='a b'; u=; f() { echo hi; }; typeset | grep -E '^(a|b|s|u)=|^f|^}|^ '; "
       "declare | grep -c '^f ()'",
       "a=([0]=\"1\" [1]=\"2\")\nb=([x]=\"y\" )\ns='a b'\nu=\nf () \n    echo hi\n}\n1\n"},
  });
}

// Unquoted $@ and ${a[@]} with a first IFS character that is no blank split as if joined by it:
// empty elements between others stay; the last one adds nothing.
TEST(WordSplitting, EmptyParametersWithANonBlankIfs) {
  expect_like_bash({
      {"set -- one \"\" two; IFS=x; for i in $@; do echo \"-$i-\"; done", "-one-\n--\n-two-\n"},
      {"set -- a:b '' '' c ''; IFS=:; c() { echo \"$#:$*\"; }; c $@; c ${@:2}; a=('' b ''); c ${a[@]}; c x$@",
       "5:a:b:::c\n3:::c\n2::b\n5:xa:b:::c\n"},
      {"set -- '' a ''; IFS=' :'; c() { echo $#; }; c $@; IFS=; c $@", "1\n1\n"},
  });
}

// Expansions inside extended glob groups, in case patterns, [[ ]] and pathname expansion.
TEST(Globbing, ExpansionsInsideExtendedGroups) {
  expect_like_bash({
      {"shopt -s extglob\np=ab; x='a|b'; case abab in +($p)) echo y1;; esac; case b in @($x)) echo y2;; esac; "
       "q='*'; [[ '*' == @(\"$q\") ]] && echo y3; [[ x == @(\"$q\") ]] || echo n3; [[ abab == +($p) ]] && echo y4; "
       "touch ab f1 g1; echo @($p|f*) !($p|f*|$(echo g)1)",
       "y1\ny2\ny3\nn3\ny4\nab f1 !(ab|f*|g1)\n"},
  });
}

// A descriptor opened by {var} on a command stays open after it, as with exec.
TEST(Descriptors, NamedDescriptorsOutliveTheirCommand) {
  expect_like_bash({
      {"{ read -r w <&$fd; echo \"in=$w\"; } {fd}<<< $'word\\nmore'; read -r w <&$fd; echo \"after=$? [$w]\"",
       "in=word\nafter=0 [more]\n"},
      {"{ :; } {o}>out.txt; echo kept >&$o; exec {o}>&-; cat out.txt; : {i}<out.txt; cat <&$i", "kept\nkept\n"},
  });
}

// ${!r@a} of r='a[0]' names a's attributes; "${a[@]@a}" is one word per element.
TEST(Attributes, OfAnElementNamedIndirectlyAndPerElement) {
  expect_like_bash({
      {"a=(1 2); r='a[0]'; echo \"${!r@a}\"; r='a[@]'; echo \"${!r@a}\"; declare -A A=([k]=v); r='A[k]'; echo \"${!r@a}\"",
       "a\na a\nA\n"},
      {"declare -ri n=(4 5); a=(1 2); printf '<%s>' \"${n[@]@a}\" \"${a[*]@a}\"; f() { printf '<%s>' \"${@@a}\"; }; f p q; echo",
       "<air><air><a a><><>\n"},
  });
}

// A variable's value is evaluated as an expression inside the one that uses it, 1024 levels deep
// at most, as in bash.
TEST(Arithmetic, VariablesNestAsDeepAsBashAllows) {
  expect_like_bash({
      {"v0=1; for ((i=1;i<1023;i++)); do printf -v v$i 'v%d' $((i-1)); done; echo $((v1022)); v1023=v1022; "
       "{ echo $((v1023)); echo same; } 2>&1; echo next $?",
       "1\nbash: line 1: v0: expression recursion level exceeded (error token is \"v0\")\n", 1},
      // a read-only variable is reported once, as bash does, and the line is abandoned
      {"readonly r=1; : $((r=2)) 2>&1; echo same line\necho \"next $?\"; let r=3 2>&1; echo \"let $?\"",
       "next 1\nbash: line 2: r: readonly variable\nlet 1\n"},
  });
}

// Under `set -o posix` an assignment to a read-only variable ends the shell (special builtins and
// prefix assignments with status 1); (( )) and let only fail.
TEST(PosixMode, AReadonlyAssignmentEndsTheShell) {
  expect_like_bash({
      {"set -o posix; readonly r=1; r=2 true; echo not reached", "", 1},
      {"set -o posix; readonly r=1; for r in 1; do :; done; echo not reached", "", 127},
      {"set -o posix; readonly r=1; r=2\necho not reached", "", 127},
      {"set -o posix; readonly r=1; (( r=3 )); echo \"(( )) $?\"; export r=5; echo not reached", "(( )) 1\n", 1},
      {"set -o posix; readonly r=1; (r=2; echo no); echo \"sub $?\"; x=$((r=2)); echo not reached", "sub 1\n", 127},
      {"readonly r=1; r=2 true; echo \"not posix $?\"", "not posix 0\n"},
  });
}

// bash reading a script drops its NUL bytes, wherever they are; `bash FILE` refuses a file with a
// NUL byte in its first line as a binary file.
TEST(Scripts, NulBytesAreDroppedAsBashReadsAScript) {
  using namespace std::string_literals;
  expect_like_bash({
      {"echo a\0b; echo \"q\0r\" 's\0t' $'u\0v'\n#c\0mment\ncat <<EOF\nh\0d\nEOF\n"s, "ab\nqr st uv\nhd\n"},
      {"printf 'x=1\\nprintf \"%%s\\\\n\" a\\0b\\n' > s.sh; . ./s.sh; bash s.sh; printf 'x\\0=1\\n' > t.sh; bash t.sh 2>&1; "
       "chmod +x t.sh; ./t.sh 2>&1; . ./t.sh; echo $x",
       "ab\nab\nt.sh: t.sh: cannot execute binary file\nbash: line 1: ./t.sh: cannot execute binary file: Exec format error\n1\n"},
  });
}

// A utility stands for the program /usr/bin/NAME (as `type` says): running one, or `hash NAME`,
// enters it in the table `hash` lists; subshells keep theirs to themselves.
TEST(Builtins, HashRemembersTheUtilitiesRun) {
  expect_like_bash({
      {"whoami >/dev/null; hash; x=$(date); (uniq </dev/null); hash | grep -c -e date -e uniq; hash tr; hash | grep tr",
       "hits\tcommand\n   1\t/usr/bin/whoami\n0\n   0\t/usr/bin/tr\n"},
  });
}

// In a UTF-8 locale a byte that starts no complete character (a cut or bad sequence) is a
// character of its own for ${#s} and ${s:off:len}.
TEST(Expansion, CutCharactersCountByteByByte) {
  expect_like_bash({
      {"s=$'ab\\xe2\\x82c'; echo ${#s}; printf '%s|' \"${s:3:2}\" | od -An -c; t=$'\\xce\\xbcx\\xff'; echo ${#t} \"${t:1:1}\"",
       "5\n 202   c   |\n3 x\n"},
  });
}

TEST(SyntaxErrors, TheLinesBeforeRun) {
  auto in = make(fixture({}));
  RunResult r = run(*in, "echo one > f\ncase x in\n  x) echo x\n  y) echo y;;\nesac\necho never > g");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::Parse);
  EXPECT_EQ(run(*in, "cat f; cat g 2>/dev/null || echo no g").out, "one\nno g\n");
  // on the same line as the error nothing runs; an exit before it wins
  RunResult same_line = run(*in, "echo two > h; if then");
  ASSERT_TRUE(same_line.error);
  EXPECT_EQ(run(*in, "cat h 2>/dev/null || echo no h").out, "no h\n");
  RunResult exited = run(*in, "exit 3\nif then");
  ASSERT_FALSE(exited.error);
  EXPECT_EQ(exited.status, 3);
}

}  // namespace
}  // namespace kivo::shell::testing
