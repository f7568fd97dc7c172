// Registers the standard utilities under their command names.
#include "shell/commands/standard_list.hpp"

namespace kivo::shell::commands {

void install_all(UtilityRegistry& r) {
  r.add("cat", cat);
  r.add("ls", ls);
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
  r.add("find", find);
  r.add("xargs", xargs);
  r.add("head", head);
  r.add("tail", tail);
  r.add("wc", wc);
  r.add("grep", grep);
  r.add("egrep", grep);
  r.add("fgrep", grep);
  r.add("sort", sort);
  r.add("uniq", uniq);
  r.add("comm", comm);
  r.add("cut", cut);
  r.add("paste", paste);
  r.add("tr", tr);
  r.add("nl", nl);
  r.add("rev", rev);
  r.add("seq", seq);
  r.add("sed", sed);
  r.add("diff", diff);
  r.add("base64", base64);
  r.add("sha256sum", sha256sum);
  r.add("md5sum", md5sum);
  r.add("env", env);
  r.add("date", date);
  r.add("sleep", sleep);
  r.add("yes", yes);
  r.add("od", od);
  r.add("tac", tac);
  r.add("expr", expr);
  r.add("awk", awk);
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, Utility>>{
           {"which", which},       {"uname", uname},         {"nproc", nproc},       {"whoami", whoami},
           {"id", id},             {"hostname", hostname},   {"printenv", printenv}, {"fold", fold},
           {"expand", expand},     {"unexpand", unexpand},   {"fmt", fmt},           {"column", column},
           {"cmp", cmp},           {"du", du},               {"truncate", truncate}, {"split", split},
           {"shuf", shuf},         {"join", join},           {"sha1sum", sha1sum},   {"sha512sum", sha512sum},
           {"xxd", xxd},           {"patch", patch}})
    r.add(name, fn);
}

}  // namespace kivo::shell::commands
