// Helpers shared by the interpreter's tests: build an interpreter over a MemoryFs fixture and
// run a script to completion on the process runtime.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/rt/runtime.hpp"
#include "shell/interpreter.hpp"
#include "shell/memory_fs.hpp"

namespace kivo::shell::testing {

struct RunResult {
  std::string out, err;
  int status = -1;
  std::optional<Error> error;
};

inline RunResult run(Interpreter& in, const std::string& script) {
  auto r = platform::rt::block_on(in.exec(script));
  RunResult out;
  if (!r) {
    out.error = r.error();
    return out;
  }
  out.out = r->stdout_text;
  out.err = r->stderr_text;
  out.status = r->exit_code;
  return out;
}

inline std::unique_ptr<Interpreter> make(std::shared_ptr<Fs> fs = nullptr, ExecutionLimits limits = {}) {
  InterpreterBuilder b;
  if (fs) b.fs(fs);
  b.limits(limits);
  return b.build();
}

// A MemoryFs holding /home/user (the default working directory) and the given files, named
// relative to it; a name ending in '/' is a directory.
inline std::shared_ptr<MemoryFs> fixture(const std::map<std::string, std::string>& files) {
  auto fs = std::make_shared<MemoryFs>();
  EXPECT_TRUE(fs->put_dir("/home/user"));
  for (auto& [name, content] : files) {
    std::string path = "/home/user/" + name;
    if (!name.empty() && name.back() == '/') {
      path.pop_back();
      EXPECT_TRUE(fs->put_dir(path));
    } else {
      EXPECT_TRUE(fs->put_file(path, content));
    }
  }
  return fs;
}

}  // namespace kivo::shell::testing
