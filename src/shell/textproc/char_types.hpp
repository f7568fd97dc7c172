// Character classes ([:alpha:] and the others) and case mapping of code points: the one table
// behind every matcher of the interpreter (glob and `case` patterns, [[ =~ ]], grep, sed, awk,
// tr) and behind ${s^^}, so that a character is a letter everywhere or nowhere.
//
// The table is the C library's for the C.UTF-8 locale, the one bash and the GNU tools consult in
// a UTF-8 locale; it is opened once per process (thread-safe after that) and the process's own
// locale is never touched. Calls only the C library.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::shell::textproc {

enum class NamedClass : unsigned char { Alpha, Digit, Alnum, Upper, Lower, Space, Blank, Punct, Print, Graph, Cntrl, Xdigit, Word };

// The class called `name`: "alpha" ... "xdigit", and "word" (alnum and "_", which bash's
// patterns know and regular expressions do not). False when there is none of that name.
bool class_named(std::string_view name, NamedClass& out);

// Whether the code point `cp` is in the class. Values past U+10FFFF are in none.
bool in_class(char32_t cp, NamedClass cls);

// The code point's other case by the same table; itself when it has none.
char32_t upper_of(char32_t cp);
char32_t lower_of(char32_t cp);

}  // namespace kivo::shell::textproc
