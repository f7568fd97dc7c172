// Helpers shared by the standard utilities: reading inputs through the filesystem, reporting
// failures in the shape bash users know ("cat: x: No such file or directory"), usage errors,
// and small path helpers. Used only by the utility implementations in this folder.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/textproc/args.hpp"
#include "shell/utility.hpp"

namespace kivo::shell::commands {

// The part of an I/O error a command prints after "NAME: PATH: ": the usual strerror text for
// the standard kinds, the system's words for the system error the filesystem names ("No space
// left on device"), the filesystem's own message otherwise (for instance the text-only rule for
// binary files).
std::string io_error_text(const Error& e);

// Prints "NAME: MESSAGE\n" on standard error.
void complain(CommandContext& ctx, std::string_view message);
// Prints "NAME: PATH: <io_error_text>\n", PATH quoted as coreutils quote file names in
// messages (quote_name): `cat: 'a b': No such file or directory`, `cat: '': ...`.
void complain_io(CommandContext& ctx, std::string_view path, const Error& e);
// The same with PATH as it is, as grep and diff print it ("grep: : No such file or directory").
void complain_io_unquoted(CommandContext& ctx, std::string_view path, const Error& e);

// A file name as coreutils show it in messages: as it is when it is plain, else between single
// quotes (double quotes when it holds a single quote and nothing a double quote changes), with
// control bytes and invalid UTF-8 as $'\ooo' pieces; the empty name is ''.
std::string quote_name(std::string_view name);
// The same, but a plain name gets single quotes too, as in "cannot access 'NAME'".
std::string quote_name_always(std::string_view name);

// Prints "NAME: MESSAGE\n" and then GNU's hint "Try 'NAME --help' for more information.".
void usage_error(CommandContext& ctx, std::string_view message);
// The same with a fixed name in the hint, for the commands that always name themselves there.
void usage_error(CommandContext& ctx, std::string_view message, std::string_view hint_name);

// Parses ctx.args[1..]; on a usage error prints GNU's two lines and returns nullopt.
// `usage_line`, when given, is printed between the error and the hint (grep does this).
std::optional<textproc::ParsedArgs> parse_or_complain(CommandContext& ctx,
                                                   std::span<const textproc::OptSpec> specs,
                                                   textproc::ParseMode mode = {},
                                                   std::string_view usage_line = {});

// The command's name (args[0], or "?" when empty).
std::string_view command_name(const CommandContext& ctx);

// Reads an operand: "-" is standard input; otherwise the file through the filesystem. The
// bytes are shared, not copied: standard input's stay valid while the command runs, a file's
// as long as the SharedBytes is held.
asio::awaitable<Result<SharedBytes>> read_operand(CommandContext& ctx, std::string_view operand);

// A filter's operands: "-" (standard input) when there are none.
std::vector<std::string> operands_or_stdin(std::vector<std::string> operands);

// read_operand for a filter that goes on past a bad operand: a failure is reported as
// complain_io does, sets `status` to 1 and gives nullopt.
asio::awaitable<std::optional<SharedBytes>> read_or_report(CommandContext& ctx,
                                                           const std::string& operand, int& status);

// Fails (NotFound, NotADirectory) when the directory that would hold `path` (absolute) is
// missing or is not a directory. The filesystem's writes create missing parents; a command must
// fail there as it would on a disk.
asio::awaitable<Result<void>> check_parent_dir(CommandContext& ctx, const std::string& path);

// Writes (or appends) a whole file; /dev/stdout, /dev/stderr and /dev/null go to the sinks or
// nowhere, as a script expects even though the filesystem has no devices.
asio::awaitable<Result<void>> write_operand(CommandContext& ctx, std::string_view operand,
                                            std::string content, bool append);
// Where a write to `path` (absolute) lands: `path` itself, or for a link the file it leads to,
// which a write makes when it is not there yet (as open(2) with O_CREAT does: `echo x > link`).
asio::awaitable<std::string> where_written(CommandContext& ctx, std::string path);

// stat, following symbolic links (up to 40 hops).
asio::awaitable<Result<Metadata>> stat_follow(CommandContext& ctx, std::string path);

// Resolves every symbolic link of an absolute path. With `must_exist` the whole path must
// exist; otherwise only the parents of the last component (readlink -f).
asio::awaitable<Result<std::string>> canonicalize(CommandContext& ctx, std::string path,
                                                  bool must_exist, bool all_missing_ok = false);

// The file standard output is redirected to, its links followed; empty when output goes
// anywhere else or the file's place cannot be resolved.
asio::awaitable<std::string> real_output_file(CommandContext& ctx);
// Whether `path` (absolute) leads to `real` (a path with its links followed, not empty) once
// its links are followed: with real_output_file's answer, whether reading `path` would read what
// the command is writing.
asio::awaitable<bool> leads_to(CommandContext& ctx, const std::string& path, const std::string& real);

// `n` random letters and digits, for names that must not be there yet (mktemp, sed -i's new file).
std::string random_letters(std::size_t n);

// Last component of a path as basename(1) prints it, and the directory part as dirname(1).
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);

// The permission string `ls -l` shows: "-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx".
std::string permission_string(const Metadata& md);

// `s` between the curly quotes GNU tools use in messages (U+2018 ... U+2019).
std::string curly(std::string_view s);

// "a/b" + "c" with one slash.
std::string join_path(std::string_view dir, std::string_view name);

// Standard input that is still arriving (StdinText::streaming), read in rounds of whole lines:
// `each` gets the complete lines of every round as they come, and at the end what is left
// (a last line without its newline); when it returns false nothing more is read. Between
// rounds the command's output is flushed to its reader. What was shown is consumed.
asio::awaitable<void> read_lines_as_they_come(CommandContext& ctx, const std::function<bool(std::string_view)>& each);

// Writes `text` to standard output in pieces, stopping when the sink refuses or when a long
// text and its copy where the output is held would not fit in the run's memory.
bool emit(CommandContext& ctx, std::string_view text);
// The same for bytes another owner holds: a sink that can keep them as they are (a pipe that
// holds nothing yet) takes them without a copy.
bool emit(CommandContext& ctx, const SharedBytes& bytes);

}  // namespace kivo::shell::commands
