// Character classes mean one thing in every matcher of the interpreter: glob and `case` patterns,
// [[ =~ ]], grep, sed, awk and tr agree with bash and the GNU tools in C.UTF-8.
#include <gtest/gtest.h>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// Letters of every script are [:alpha:] (Tamil, Ethiopic, Arabic-Indic digits as glibc has them),
// case pairs of every script are [:upper:]/[:lower:], and \w takes them too. tr works on bytes,
// as GNU tr does: no byte of a multi-byte character is in a class.
TEST(CharacterClasses, EveryMatcherUsesTheOneTable) {
  expect_like_bash({
      {"for c in அ ሀ é Ω ω ٣ « x; do for k in alpha upper lower punct; do printf \"%s %s:\" "
       "\"$c\" \"$k\"; [[ $c == [[:$k:]] ]] && printf \" glob\"; case $c in [[:$k:]]) printf "
       "\" case\";; esac; [[ $c =~ ^[[:$k:]]$ ]] && printf \" re\"; echo \"$c\" | grep -qE "
       "\"^[[:$k:]]$\" && printf \" grep\"; [ \"$(echo \"$c\" | sed \"s/^[[:$k:]]$/X/\")\" "
       "= X ] && printf \" sed\"; echo \"$c\" | awk \"/^[[:$k:]]\\$/{printf \\\" awk\\\"}\"; "
       "[ \"$(printf %s \"$c\" | tr -d \"[:$k:]\")\" = \"\" ] && printf \" tr\"; echo; done; "
       "printf \"%s w:\" \"$c\"; echo \"$c\" | grep -q \"^\\w$\" && printf \" grep\"; echo; "
       "done",
       "அ alpha: glob case re grep sed awk\nஅ upper:\nஅ lower:\nஅ punct:\nஅ w: grep\nሀ alpha: "
       "glob case re grep sed awk\nሀ upper:\nሀ lower:\nሀ punct:\nሀ w: grep\né alpha: glob "
       "case re grep sed awk\né upper:\né lower: glob case re grep sed awk\né punct:\né "
       "w: grep\nΩ alpha: glob case re grep sed awk\nΩ upper: glob case re grep sed awk\n"
       "Ω lower:\nΩ punct:\nΩ w: grep\nω alpha: glob case re grep sed awk\nω upper:\nω lower: "
       "glob case re grep sed awk\nω punct:\nω w: grep\n٣ alpha: glob case re grep sed awk\n"
       "٣ upper:\n٣ lower:\n٣ punct:\n٣ w: grep\n« alpha:\n« upper:\n« lower:\n« punct: "
       "glob case re grep sed awk\n« w:\nx alpha: glob case re grep sed awk tr\nx upper:\n"
       "x lower: glob case re grep sed awk tr\nx punct:\nx w: grep\n"},
  });
}

// An expansion or a quote inside a bracket expression of [[ =~ ]] is read as anywhere else in the
// pattern.
TEST(CharacterClasses, ExpansionsInsideRegexBrackets) {
  expect_like_bash({
      {"x=b; [[ ab =~ ^[a$x]+$ ]] && echo 1; k=alpha; [[ é =~ ^[[:$k:]]$ ]] && echo 2; [[ \"a b\" =~ ^a[$IFS]b$ ]] "
       "&& echo 3; [[ ab =~ ^a[\"b\"]$ ]] && echo 4; [[ \"a\\\"\" =~ ^a[\"b\"]$ ]] || echo 5; [[ \"a]\" =~ ^a[]]$ ]] && "
       "echo 6",
       "1\n2\n3\n4\n5\n6\n"},
  });
}

}  // namespace
}  // namespace kivo::shell::testing
