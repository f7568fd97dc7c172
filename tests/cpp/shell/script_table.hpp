// Tables of scripts with what bash 5.2 (and the GNU tools) print for them: the one row type of
// the interpreter's table tests and the one way a row is run and compared.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kivo::shell::testing {

struct ScriptCase {
  std::string script;
  std::string out;
  int status = 0;
  std::string err = "";  // standard error, exactly (compared where the table says so)
};

inline void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.script; }

enum class Stderr { Unchecked, Exact };

// Runs the row's script on `in`: the run ends without an error, with the row's output and status,
// and with its standard error when `err` is Exact.
inline void expect_script(Interpreter& in, const ScriptCase& c, Stderr err = Stderr::Unchecked) {
  RunResult r = run(in, c.script);
  ASSERT_FALSE(r.error) << c.script << ": " << r.error->to_string();
  EXPECT_EQ(r.out, c.out) << c.script << "\nstderr: " << r.err;
  if (err == Stderr::Exact) {
    EXPECT_EQ(r.err, c.err) << c.script;
  }
  EXPECT_EQ(r.status, c.status) << c.script;
}

// Each row on a new interpreter over fixture(files).
inline void expect_like_bash(const std::vector<ScriptCase>& cases,
                             const std::map<std::string, std::string>& files = {},
                             Stderr err = Stderr::Unchecked) {
  for (const ScriptCase& c : cases) {
    auto in = make(fixture(files));
    expect_script(*in, c, err);
  }
}

// The same, standard error compared too.
inline void expect_like_bash_with_stderr(const std::vector<ScriptCase>& cases,
                                         const std::map<std::string, std::string>& files = {}) {
  expect_like_bash(cases, files, Stderr::Exact);
}

// The run `script` made ended with the interpreter's limit error `text`.
inline void expect_limit(const RunResult& r, const std::string& text, const std::string& script) {
  ASSERT_TRUE(r.error) << script << " ended with status " << r.status << ", out " << r.out.substr(0, 200);
  EXPECT_EQ(r.error->kind, ErrorKind::Limit) << script << ": " << r.error->to_string();
  EXPECT_EQ(r.error->message, text) << script;
}

// Every path under `dir` with its content ("<dir>" for directories, "-> T" for links).
inline std::map<std::string, std::string> tree(Fs& fs, const std::string& dir = "/") {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    auto entries = platform::rt::block_on(fs.read_dir(d));
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string p = d == "/" ? "/" + e.name : d + "/" + e.name;
      if (e.metadata.is_dir()) {
        out[p] = "<dir>";
        walk(p);
      } else if (e.metadata.is_symlink()) {
        out[p] = "-> " + platform::rt::block_on(fs.read_link(p)).value_or("?");
      } else {
        auto c = platform::rt::block_on(fs.read_file(p));
        out[p] = c ? std::string(c->view()) : "?";
      }
    }
  };
  walk(dir);
  return out;
}

}  // namespace kivo::shell::testing
