// Backslash escapes: the one decoder behind $'...' and ${x@E}, echo -e, printf's format and its
// %b, the character escapes of prompt strings, find's -printf format, awk's strings (and the
// values of -v and -F) and tr's sets.
//
// They share the C escapes and differ in details, which an `EscapeDialect` names: which
// one-character escapes count, how octal is written, what \c does, whether \x, \u and \U are
// escapes, and what becomes of an escape the dialect does not know: it stays as written,
// backslash included, or (tr) stands for its character. \u and \U give the code point's UTF-8
// bytes (past U+10FFFF, the same four-byte arithmetic). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::shell {

struct EscapeDialect {
  // The one-character escapes decoded, each to its C character: any of "abeEfnrtv\\'\"?/" (the
  // last five stand for themselves).
  std::string_view letters;
  enum class Octal {
    UpToThree,  // \N, \NN, \NNN (a leading 0 is one of the three)
    AfterZero,  // only \0 followed by up to three digits; \1 to \7 stay as written
    Both,       // \0 followed by up to three digits, or \N, \NN, \NNN
  };
  Octal octal = Octal::UpToThree;
  enum class BackslashC {
    Literal,  // stays as written
    Stop,     // ends all output there
    Control,  // \cX is control-X (X & 0x1f)
  };
  BackslashC c = BackslashC::Literal;
  bool hex = true;      // \xH, \xHH
  bool unicode = true;  // \uHHHH and \UHHHHHHHH (up to that many digits)
  enum class Unknown {
    AsWritten,  // \q stays \q
    Bare,       // \q is q
  };
  Unknown unknown = Unknown::AsWritten;
};

// $'...' and ${x@E}
inline constexpr EscapeDialect kDollarQuoteEscapes{"abeEfnrtv\\'\"?", EscapeDialect::Octal::UpToThree,
                                                   EscapeDialect::BackslashC::Control};
// echo -e
inline constexpr EscapeDialect kEchoEscapes{"abeEfnrtv\\", EscapeDialect::Octal::AfterZero,
                                            EscapeDialect::BackslashC::Stop};
// printf's %b
inline constexpr EscapeDialect kPrintfArgumentEscapes{"abeEfnrtv\\", EscapeDialect::Octal::Both,
                                                      EscapeDialect::BackslashC::Stop};
// printf's format
inline constexpr EscapeDialect kPrintfFormatEscapes{"abeEfnrtv\\'\"?", EscapeDialect::Octal::UpToThree,
                                                    EscapeDialect::BackslashC::Literal};
// The character escapes of a prompt (PS4, ${x@P}); the prompt's own (\u, \w, \v, ...) come first.
inline constexpr EscapeDialect kPromptEscapes{"aenr\\", EscapeDialect::Octal::UpToThree,
                                              EscapeDialect::BackslashC::Literal, false, false};
// find's -printf format (an unknown escape is also warned about: EscapeEnd::Unknown)
inline constexpr EscapeDialect kFindPrintfEscapes{"abfnrtv\\", EscapeDialect::Octal::UpToThree,
                                                  EscapeDialect::BackslashC::Stop, false, false};
// awk's string constants, and the values of -v assignments and -F
inline constexpr EscapeDialect kAwkStringEscapes{"abfnrtv\\\"/", EscapeDialect::Octal::UpToThree,
                                                 EscapeDialect::BackslashC::Literal, false, false};
// tr's sets: \- and \[ are plain characters, as every escape tr does not know
inline constexpr EscapeDialect kTrEscapes{"abfnrtv\\", EscapeDialect::Octal::UpToThree,
                                          EscapeDialect::BackslashC::Literal, false, false,
                                          EscapeDialect::Unknown::Bare};

enum class EscapeEnd {
  Go,
  Stop,     // \c asked to end all output
  Unknown,  // an escape the dialect does not know, appended as the dialect says
};

// Decodes the escape whose backslash is just before s[i] (i < s.size()): appends what it stands
// for to `out` and moves `i` past it. Stop: \c asked to end all output (nothing appended).
EscapeEnd decode_escape(std::string_view s, std::size_t& i, const EscapeDialect& dialect, std::string& out);

// Appends `s` with its escapes decoded to `out` (a backslash at the very end stays). False when
// \c ended the output: what follows it is dropped.
bool decode_escapes(std::string_view s, const EscapeDialect& dialect, std::string& out);

}  // namespace kivo::shell
