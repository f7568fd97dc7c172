// Whether a POSIX extended regular expression is well formed, judged as glibc's regcomp judges
// the patterns of `[[ text =~ pattern ]]` (bash hands them to it): a repetition needs something
// to repeat, intervals are {m}, {m,}, {,n} or {m,n} with m <= n <= 32767, brackets and groups
// close, classes exist, ranges ascend, back-references name a closed group, no trailing
// backslash. One pass over the text, no recursion (a pattern of any length cannot overflow the
// stack). The validation step of Pattern::compile for RegexSyntax::ExtendedGlibc (its one judge).
// Pure function; calls only the standard library.
#pragma once

#include <string>
#include <string_view>

namespace kivo::shell::textproc {

// True when `ere` is well formed; otherwise false with `error` set to glibc's message.
bool ere_is_valid(std::string_view ere, std::string& error);

// `ere` with each run of consecutive *, + and ? operators folded into one operator of the
// same meaning (a** is a*), so that a matcher never nests one repetition per operator.
std::string fold_repetitions(std::string_view ere);

}  // namespace kivo::shell::textproc
