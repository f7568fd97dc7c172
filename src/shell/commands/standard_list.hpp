// The standard utilities implemented in this folder, one function per command, and the call
// that registers them all. Each function follows the `Utility` contract of shell/utility.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include "shell/utility.hpp"

namespace kivo::shell::commands {

// Registers every utility below under its command name(s) (install.cpp).
void install_all(UtilityRegistry& registry);

// Files and directories (file_utils.cpp).
asio::awaitable<int> cat(CommandContext& ctx);
asio::awaitable<int> ls(CommandContext& ctx);
asio::awaitable<int> mkdir(CommandContext& ctx);
asio::awaitable<int> rm(CommandContext& ctx);
asio::awaitable<int> rmdir(CommandContext& ctx);
asio::awaitable<int> cp(CommandContext& ctx);
asio::awaitable<int> mv(CommandContext& ctx);
asio::awaitable<int> touch(CommandContext& ctx);
asio::awaitable<int> ln(CommandContext& ctx);
asio::awaitable<int> readlink(CommandContext& ctx);
asio::awaitable<int> realpath(CommandContext& ctx);
asio::awaitable<int> chmod(CommandContext& ctx);
asio::awaitable<int> stat(CommandContext& ctx);
asio::awaitable<int> tee(CommandContext& ctx);
asio::awaitable<int> basename(CommandContext& ctx);
asio::awaitable<int> dirname(CommandContext& ctx);

// mktemp (mktemp.cpp).
asio::awaitable<int> mktemp(CommandContext& ctx);

// find and xargs (find.cpp).
asio::awaitable<int> find(CommandContext& ctx);
asio::awaitable<int> xargs(CommandContext& ctx);

// Text filters (text_utils.cpp; sed in misc_utils.cpp, diff in diff.cpp, awk in awk_util.cpp).
asio::awaitable<int> head(CommandContext& ctx);
asio::awaitable<int> tail(CommandContext& ctx);
asio::awaitable<int> wc(CommandContext& ctx);
asio::awaitable<int> grep(CommandContext& ctx);
asio::awaitable<int> sort(CommandContext& ctx);
asio::awaitable<int> uniq(CommandContext& ctx);
asio::awaitable<int> comm(CommandContext& ctx);
asio::awaitable<int> cut(CommandContext& ctx);
asio::awaitable<int> paste(CommandContext& ctx);
asio::awaitable<int> tr(CommandContext& ctx);
asio::awaitable<int> nl(CommandContext& ctx);
asio::awaitable<int> rev(CommandContext& ctx);
asio::awaitable<int> seq(CommandContext& ctx);
asio::awaitable<int> sed(CommandContext& ctx);
asio::awaitable<int> diff(CommandContext& ctx);
asio::awaitable<int> awk(CommandContext& ctx);

// od, tac, expr (text_extra_utils.cpp).
asio::awaitable<int> od(CommandContext& ctx);
asio::awaitable<int> tac(CommandContext& ctx);
asio::awaitable<int> expr(CommandContext& ctx);

// Digests and encodings (misc_utils.cpp).
asio::awaitable<int> base64(CommandContext& ctx);
asio::awaitable<int> sha256sum(CommandContext& ctx);
asio::awaitable<int> md5sum(CommandContext& ctx);

// Process-ish utilities (misc_utils.cpp).
asio::awaitable<int> env(CommandContext& ctx);
asio::awaitable<int> date(CommandContext& ctx);
asio::awaitable<int> sleep(CommandContext& ctx);
asio::awaitable<int> yes(CommandContext& ctx);

// What a script asks about the system (system_utils.cpp).
asio::awaitable<int> which(CommandContext& ctx);
asio::awaitable<int> uname(CommandContext& ctx);
asio::awaitable<int> nproc(CommandContext& ctx);
asio::awaitable<int> whoami(CommandContext& ctx);
asio::awaitable<int> id(CommandContext& ctx);
asio::awaitable<int> hostname(CommandContext& ctx);
asio::awaitable<int> printenv(CommandContext& ctx);

// Line layout: fold, expand, unexpand, fmt, column (layout_utils.cpp).
asio::awaitable<int> fold(CommandContext& ctx);
asio::awaitable<int> expand(CommandContext& ctx);
asio::awaitable<int> unexpand(CommandContext& ctx);
asio::awaitable<int> fmt(CommandContext& ctx);
asio::awaitable<int> column(CommandContext& ctx);

// Whole files: cmp, du, truncate, split, shuf, join (file_extra_utils.cpp).
asio::awaitable<int> cmp(CommandContext& ctx);
asio::awaitable<int> du(CommandContext& ctx);
asio::awaitable<int> truncate(CommandContext& ctx);
asio::awaitable<int> split(CommandContext& ctx);
asio::awaitable<int> shuf(CommandContext& ctx);
asio::awaitable<int> join(CommandContext& ctx);

// More digests (misc_utils.cpp).
asio::awaitable<int> sha1sum(CommandContext& ctx);
asio::awaitable<int> sha512sum(CommandContext& ctx);

// Hex dumps (xxd.cpp) and patches (patch.cpp).
asio::awaitable<int> xxd(CommandContext& ctx);
asio::awaitable<int> patch(CommandContext& ctx);

}  // namespace kivo::shell::commands
