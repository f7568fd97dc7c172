// Path filesystems built by KivoFs::create against the local service, and a table runner for
// path operations.
//
// A suite derives from FsServiceTest and starts its own local service (SetUpTestSuite) with the
// fixture next to these tests; each test gets the service reset and a fresh filesystem. A table
// row names an operation, its arguments and the expected outcome as text: "ok", "ok: <value>",
// or "<kind>: <display text>" (an engine error's kind is "Ll/<engine kind>"). "{ino:PATH}" in an
// expected text stands for the inode number PATH resolves to (engine texts name inodes).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "ll/engine_service_fixture.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::fs::testing {

using ll::testing::run;

enum class Op {
  Read, Write, Append, Exists, Stat, Lstat, Readdir, ReaddirEntries, Readlink, Realpath, ResolveParent,
  Mkdir, MkdirAll, Rm, Cp, Mv, Symlink, Chmod, Utimes,
};

struct Row {
  Op op;
  std::string path;
  std::string arg = {};  // content, destination, or link target
  bool recursive = false;
  bool force = false;
  std::uint32_t mode = 0;
  std::string expect = "ok";
};

inline std::string error_text(const FsError& e) {
  std::string kind(kind_name(e));
  if (const auto* ll = e.get_if<FsError::Ll>()) kind += "/" + std::string(ll::kind_name(ll->error));
  return kind + ": " + to_string(e);
}

inline std::string type_name(ll::InodeType t) { return std::string(ll::to_string(t)); }

inline std::string attr_text(const ll::InodeAttr& a) {
  char perm[8];
  std::snprintf(perm, sizeof perm, "%o", a.perm);
  return type_name(a.itype) + " " + std::to_string(a.size) + " " + perm;
}

template <class T, class F>
std::string outcome(const FsResult<T>& r, F&& show) {
  if (!r) return error_text(r.error());
  return show(*r);
}

inline std::string outcome(const FsResult<void>& r) { return r ? "ok" : error_text(r.error()); }

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Runs one row and describes what came back.
inline std::string perform(KivoFs& fs, const Row& row) {
  const auto value = [](const std::string& v) { return "ok: " + v; };
  switch (row.op) {
    case Op::Read:
      return outcome(run(fs.read(row.path)), value);
    case Op::Write:
      return outcome(run(fs.write(row.path, row.arg)));
    case Op::Append:
      return outcome(run(fs.append(row.path, row.arg)));
    case Op::Exists:
      return run(fs.exists(row.path)) ? "true" : "false";
    case Op::Stat:
      return outcome(run(fs.stat(row.path)), [](const ll::InodeAttr& a) { return "ok: " + attr_text(a); });
    case Op::Lstat:
      return outcome(run(fs.lstat(row.path)), [](const ll::InodeAttr& a) { return "ok: " + attr_text(a); });
    case Op::Readdir:
      return outcome(run(fs.readdir(row.path)), [](const std::vector<std::string>& n) { return "ok: " + joined(n); });
    case Op::ReaddirEntries:
      return outcome(run(fs.readdir_entries(row.path)), [](const std::vector<DirEntry>& entries) {
        std::vector<std::string> shown;
        for (const auto& e : entries) shown.push_back(e.name + ":" + type_name(e.itype));
        return "ok: " + joined(shown);
      });
    case Op::Readlink:
      return outcome(run(fs.readlink(row.path)), value);
    case Op::Realpath:
      return outcome(run(fs.realpath(row.path)), value);
    case Op::ResolveParent:
      return outcome(run(fs.resolve_parent(row.path)), [&](const ResolvedParent& p) {
        return "ok: " + type_name(p.attr.itype) + " " + p.name;
      });
    case Op::Mkdir:
      return outcome(run(fs.mkdir(row.path, false)));
    case Op::MkdirAll:
      return outcome(run(fs.mkdir(row.path, true)));
    case Op::Rm:
      return outcome(run(fs.rm(row.path, row.recursive, row.force)));
    case Op::Cp:
      return outcome(run(fs.cp(row.path, row.arg, row.recursive)));
    case Op::Mv:
      return outcome(run(fs.mv(row.path, row.arg)));
    case Op::Symlink:
      return outcome(run(fs.symlink(row.arg, row.path)));
    case Op::Chmod:
      return outcome(run(fs.chmod(row.path, row.mode)));
    case Op::Utimes: {
      const ll::WallTime t = ll::WallTime(std::chrono::seconds(1'000'000));
      return outcome(run(fs.utimes(row.path, t, t)));
    }
  }
  return "unknown operation";
}

inline std::string op_name(Op op) {
  static const char* const names[] = {"read",    "write",    "append",  "exists",         "stat",  "lstat",
                                      "readdir", "readdir_entries", "readlink", "realpath", "resolve_parent",
                                      "mkdir",   "mkdir -p", "rm",      "cp",             "mv",    "symlink",
                                      "chmod",   "utimes"};
  return names[static_cast<int>(op)];
}

// The engine's read calls recorded by `sink`, as "offset+size".
inline std::vector<std::string> read_spans(const platform::tracing::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& span : sink.spans()) {
    if (span.name != "read" || span.target != "kivo_core::kivo_ll") continue;
    std::string offset, size;
    for (const auto& [key, value] : span.fields) {
      if (key == "offset") offset = platform::tracing::to_string(value);
      if (key == "size") size = platform::tracing::to_string(value);
    }
    out.push_back(offset + "+" + size);
  }
  return out;
}

class FsServiceTest : public ll::testing::EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server("tests/cpp/fs/fixtures/fs.json"); }
  static void TearDownTestSuite() { stop_server(); }

  std::shared_ptr<KivoFs> make_fs(ll::EngineConfig c) {
    auto made = run(KivoFs::create(std::move(c), options()));
    EXPECT_TRUE(made.has_value()) << (made ? "" : to_string(made.error()));
    return made ? *made : nullptr;
  }
  std::shared_ptr<KivoFs> make_fs() { return make_fs(config()); }

  // The expected text with each "{ino:PATH}" replaced by the number PATH resolves to (no
  // following of a final link).
  std::string expand(KivoFs& fs, std::string text) {
    for (std::size_t at; (at = text.find("{ino:")) != std::string::npos;) {
      const std::size_t end = text.find('}', at);
      const std::string path = text.substr(at + 5, end - at - 5);
      auto found = run(fs.resolve_no_follow(path));
      const std::string number = found ? std::to_string(found->inode.addr()) : "<" + path + " unresolved>";
      text.replace(at, end - at + 1, number);
    }
    return text;
  }

  // Runs the rows in order (later rows see what earlier ones did).
  void check_rows(KivoFs& fs, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string got = perform(fs, row);
      EXPECT_EQ(got, expand(fs, row.expect)) << op_name(row.op) << " " << row.path << " " << row.arg.substr(0, 60);
    }
  }

  // The content the service holds at `path` of a repository's working tree (what the last
  // change holds, with everything applied).
  std::string stored(const std::string& repo, const std::string& path) {
    auto content = control().read_file("acme", repo, path);
    return content ? *content : "<absent>";
  }
};

}  // namespace kivo::core::fs::testing
