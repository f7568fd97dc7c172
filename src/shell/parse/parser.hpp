// Parser for bash scripts: source text in, syntax tree out.
//
// A character-level recursive-descent parser (bash's grammar depends on context: reserved words
// only at command position, `<` as a comparison inside [[ ]], here-document bodies after the
// next newline). Errors carry the 1-based line and column of the offending character. Nesting
// depth and wall-clock time are bounded so that hostile input can neither exhaust the stack nor
// run unbounded. Stateless between calls; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "shell/error.hpp"
#include "shell/parse/ast.hpp"

namespace kivo::shell {

struct ParseOptions {
  std::uint32_t max_depth = 200;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::uint32_t first_line = 1;  // line number of the first source line
};

// Parses a whole script into one List command. Errors: kind Parse (syntax) or Limit (depth,
// parser timeout).
Result<ast::CommandPtr> parse_script(std::string_view source, const ParseOptions& options = {});

// Parses a script as bash reads one, line by line: the complete lines before a syntax error
// (none when the error is a limit), and the error (nullopt when none).
struct ScriptPrefix {
  ast::CommandPtr list;
  std::optional<Error> error;
};
ScriptPrefix parse_script_prefix(std::string_view source, const ParseOptions& options = {});

// bash reads a script without its NUL bytes, wherever they stand (in quotes, comments and here-
// documents too): the text as the parser should see it.
std::string without_nul_bytes(std::string_view script);
// True when `bash FILE` refuses the file as binary: a NUL byte in its first line, within the
// first 80 bytes.
bool binary_script(std::string_view script);

// Parses the text of a here-document or arithmetic expression as a word in which only $, `
// and \ are special (no quotes, no splitting).
Result<ast::Word> parse_expansion_text(std::string_view text, bool heredoc, const ParseOptions& options = {});

// Parses one word in ordinary unquoted context (used for brace-expanded words).
Result<ast::Word> parse_word_text(std::string_view text, const ParseOptions& options = {});

// Limit texts shared with the executor.
std::string parse_depth_limit_text(std::uint32_t depth);
std::string parse_timeout_limit_text(std::chrono::nanoseconds timeout);
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace kivo::shell
