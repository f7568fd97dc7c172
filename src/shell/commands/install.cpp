// Registers the standard utilities under their command names, each with what it says when its
// standard output is a full device where the GNU tool's words or status differ from coreutils'
// "NAME: write error: No space left on device" and status 1, and, for the filters that read a
// pipe as it comes (InputUse::Stream), that they do.
#include "shell/commands/standard_list.hpp"

namespace kivo::shell::commands {

void install_all(UtilityRegistry& r) {
  // Two ways several tools share: coreutils' words with status 2, and a bare "write error".
  const WriteFailure status_2{.status = 2};
  const WriteFailure plain_write_error{.text = "write error", .status = 1};
  r.add("cat", cat, {}, InputUse::Stream);
  r.add("ls", ls, status_2);
  r.add("mkdir", mkdir);
  r.add("rm", rm);
  r.add("rmdir", rmdir);
  r.add("cp", cp);
  r.add("mv", mv);
  r.add("touch", touch);
  r.add("ln", ln);
  r.add("readlink", readlink);
  r.add("realpath", realpath);
  r.add("chmod", chmod);
  r.add("stat", stat);
  r.add("tee", tee);
  r.add("basename", basename);
  r.add("dirname", dirname);
  r.add("mktemp", mktemp);
  r.add("find", find, {"\u2018standard output\u2019: No space left on device\nfind: write error", 1});
  r.add("xargs", xargs);
  r.add("head", head, {}, InputUse::Stream);
  r.add("tail", tail);
  r.add("wc", wc, plain_write_error, InputUse::Stream);
  r.add("grep", grep, status_2, InputUse::Stream);
  r.add("egrep", grep, {}, InputUse::Stream);
  r.add("fgrep", grep, {}, InputUse::Stream);
  r.add("sort", sort, {"fflush failed: 'standard output': No space left on device\nsort: write error", 2});
  r.add("uniq", uniq);
  r.add("comm", comm);
  r.add("cut", cut);
  r.add("paste", paste);
  r.add("tr", tr);
  r.add("nl", nl);
  r.add("rev", rev);
  r.add("seq", seq);
  r.add("sed", sed, {"couldn't flush stdout: No space left on device", 4});
  r.add("diff", diff, {"standard output: No space left on device", 2});
  r.add("base64", base64);
  r.add("sha256sum", sha256sum, plain_write_error);
  r.add("md5sum", md5sum, plain_write_error);
  r.add("env", env, {.status = 125});
  r.add("date", date);
  r.add("sleep", sleep);
  r.add("yes", yes);
  r.add("od", od);
  r.add("tac", tac);
  r.add("expr", expr, {.status = 3});
  r.add("awk", awk, {"close failed on file /dev/stdout (No space left on device)", 2}, InputUse::Stream);
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, Utility>>{
           {"which", which},       {"uname", uname},         {"nproc", nproc},       {"whoami", whoami},
           {"id", id},             {"hostname", hostname},   {"printenv", printenv}, {"fold", fold},
           {"expand", expand},     {"unexpand", unexpand},   {"fmt", fmt},           {"column", column},
           {"cmp", cmp},               {"truncate", truncate}, {"split", split},
           {"shuf", shuf},         {"join", join},           {"sha1sum", sha1sum},   {"sha512sum", sha512sum},
           {"xxd", xxd},           {"patch", patch}})
    r.add(name, fn);
  r.add("du", du, plain_write_error);
}

}  // namespace kivo::shell::commands
