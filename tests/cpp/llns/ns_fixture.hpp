// Engines over the local service for the namespace tests (create, symlink, setattr, truncate,
// unlink, rename, mkdir, rmdir), with the suite's own fixture (fixtures/llns.json):
//
//   acme/web (default bookmark "main", a conflict in c.txt on top of):
//     .gitignore ("*.log", "build/"), README.md, app.log (stored but ignored), src/main.c,
//     src/lib/util.c (alone in its directory), docs/guide.md, full/a.txt, empty/ (an empty
//     tree), nest/inner/ (an empty tree alone in its directory), bin/run (100755),
//     link -> README.md
//   acme/api: a.txt          other/web: x.txt
//
// `open_repo` (which also reads the top-level ignore files) and `child` look entries up. `service_tree` reads what the service holds now with
// the local service's own reader, as path -> "mode blob-id" (directories "dir"), for exact
// comparisons.
#pragma once

#include <map>
#include <string>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/tables/location.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "inspect.hpp"
#include "ll/engine_service_fixture.hpp"
#include "objects.hpp"
#include "task_future.hpp"

namespace kivo::core::ll::testing {

using core::testing::start;

// Whether `e` is the kind `expected` with the same fields.
template <class V>
bool is_error(const LlError& e, const V& expected) {
  const V* got = e.get_if<V>();
  return got != nullptr && *got == expected;
}

template <class T>
std::string why(const LlResult<T>& r) {
  return r ? std::string() : to_string(r.error());
}

// The service's description of one path: "dir", or git's mode and the content's blob id.
inline std::string stored_file(std::string_view content, std::uint32_t mode = 0100644) {
  return devserver::mode_text(mode) + " " + devserver::hash_blob(content).hex();
}
inline std::string stored_dir() { return "dir"; }

class NamespaceTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server("tests/cpp/llns/fixtures/llns.json"); }
  static void TearDownTestSuite() { stop_server(); }

  struct Repo {
    std::string org;
    std::string name;
    InodeRef root;
  };

  std::shared_ptr<KivoLL> engine(client::AccessMode mode = client::AccessMode::kReadWrite) {
    EngineConfig c = config();
    c.access_mode = mode;
    return make_engine(std::move(c));
  }

  // The repository's root, looked up below its organisation (which opens the repository), with
  // its top-level ignore files read, so that later requests are the operation's own.
  Repo open_repo(KivoLL& e, const std::string& org = "acme", const std::string& repo = "web") {
    LlResult<InodeRef> org_ref = e.org_inode_ref(org);
    EXPECT_TRUE(org_ref.has_value());
    auto root = run(e.lookup(*org_ref, repo));
    EXPECT_TRUE(root.has_value()) << why(root);
    if (!root) return Repo{org, repo, InodeRef()};
    EXPECT_TRUE(run(e.ensure_parent_ignores(org, repo, "", root->inode.addr())));
    return Repo{org, repo, std::move(root->inode)};
  }

  // The entry `name` below `parent`, looked up.
  InodeRef child(KivoLL& e, const Repo&, const InodeRef& parent, const std::string& name) {
    auto found = run(e.lookup(parent, name));
    EXPECT_TRUE(found.has_value()) << name << ": " << why(found);
    return found ? std::move(found->inode) : InodeRef();
  }

  // What the service holds now (its latest working tree): every path with its kind and content.
  std::map<std::string, std::string> service_tree(const std::string& org = "acme", const std::string& repo = "web") {
    std::map<std::string, std::string> out;
    const auto tree = control().tree(org, repo);
    EXPECT_TRUE(tree.ok()) << (tree.ok() ? "" : tree.error().message);
    if (!tree.ok()) return out;
    for (const auto& e : tree->entries) {
      out[e.path] = e.kind == devserver::EntryKind::kTree ? stored_dir() : devserver::mode_text(e.mode) + " " + e.oid.hex();
    }
    return out;
  }

  // The messages of the snapshots the service received, in order.
  std::vector<std::string> snapshot_messages() {
    std::vector<std::string> out;
    for (const auto& entry : control().log("SnapshotChange")) out.push_back(entry.fields.value("message", std::string()));
    return out;
  }

  std::uint64_t mutation_calls() {
    return control().count("CreateChange") + control().count("ApplyOps") + control().count("SnapshotChange");
  }

  // The names a listing of `dir` gives, in its order.
  std::vector<std::string> listed(KivoLL& e, const InodeRef& dir) {
    std::vector<std::string> out;
    auto handle = run(e.opendir(dir));
    EXPECT_TRUE(handle.has_value()) << why(handle);
    if (!handle) return out;
    for (const auto& entry : e.readdir(*handle)) out.push_back(entry.name);
    return out;
  }

  // The whole content of the entry `name` below `parent`, looked up and read.
  std::string content_of(KivoLL& e, const InodeRef& parent, const std::string& name) {
    auto found = run(e.lookup(parent, name));
    EXPECT_TRUE(found.has_value()) << name << ": " << why(found);
    if (!found) return "<missing>";
    auto handle = run(e.open(found->inode, OpenFlags{}));
    EXPECT_TRUE(handle.has_value()) << why(handle);
    if (!handle) return "<unopened>";
    return run(e.read(*handle, 0, 1 << 20)).value_or("<unread>");
  }

  // The local-only node at a repository-relative path, or null.
  NodeRef local_node(KivoLL& e, const std::string& path, const std::string& org = "acme", const std::string& repo = "web") {
    return e.ephemeral()->resolve_path(org, repo, path);
  }
};

}  // namespace kivo::core::ll::testing
