// Engines for the change and bookmark operations, on the suite's own local service (web: main,
// a conflicted change "feature", a history of seven changes, and a bookmark with a "/"), with
// the service's own view of a repository for comparisons.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ll/engine_service_fixture.hpp"
#include "client/ids.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll::testing {

class ChangesTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server("tests/cpp/llchanges/fixtures/llchanges.json"); }
  static void TearDownTestSuite() { stop_server(); }

  // An engine over "acme" with "web" at `start` (its default bookmark when none).
  std::shared_ptr<KivoLL> engine_at(std::optional<client::Revision> start = std::nullopt,
                                    client::AccessMode mode = client::AccessMode::kReadWrite,
                                    InvalidationCallback invalidate = {}) {
    EngineConfig c = config();
    c.access_mode = mode;
    std::vector<OrgConfig> orgs;
    orgs.push_back(org("acme", {{"web", std::move(start)}}));
    return make_engine(std::move(c).with_orgs(std::move(orgs)), std::move(invalidate));
  }

  client::ChangeId change_of(const std::string& bookmark) { return bookmark_change("repo-web", bookmark); }
  client::CommitId commit_of(const std::string& bookmark) { return bookmark_commit("repo-web", bookmark); }

  // The current (change, commit) as the engine reports it.
  std::pair<client::ChangeId, client::CommitId> current(KivoLL& engine) {
    auto now = run(engine.current_change("acme", "web"));
    EXPECT_TRUE(now) << (now ? "" : to_string(now.error()));
    return now ? *now : std::pair<client::ChangeId, client::CommitId>{};
  }

  // The entries from "web"'s root down to `path`, each name looked up in turn; they are held
  // together (dropping a parent evicts it, and its children cannot find their repository).
  struct Chain {
    std::vector<EntryRef> entries;  // the repository root first
    LlResult<void> result;          // the first failed lookup's error
    explicit operator bool() const { return result.has_value(); }
    const EntryRef& last() const { return entries.back(); }
  };
  Chain lookup_path(KivoLL& engine, const std::vector<std::string>& path) {
    Chain chain;
    auto org = engine.org_inode_ref("acme");
    if (!org) {
      chain.result = platform::Unexpected(std::move(org.error()));
      return chain;
    }
    LlResult<EntryRef> at = run(engine.lookup(*org, "web"));
    for (std::size_t i = 0;; ++i) {
      if (!at) {
        chain.result = platform::Unexpected(std::move(at.error()));
        return chain;
      }
      chain.entries.push_back(std::move(*at));
      if (i == path.size()) return chain;
      at = run(engine.lookup(chain.entries.back().inode, path[i]));
    }
  }
  // The whole content of the file at `path` in "web" as the engine reads it ("<error>" when it
  // cannot).
  std::string read_path(KivoLL& engine, const std::vector<std::string>& path) {
    Chain file = lookup_path(engine, path);
    EXPECT_TRUE(file) << (file ? "" : to_string(file.result.error()));
    if (!file) return "<error>";
    auto handle = run(engine.open(file.last().inode, OpenFlags::RDONLY));
    EXPECT_TRUE(handle) << (handle ? "" : to_string(handle.error()));
    if (!handle) return "<error>";
    auto bytes = run(engine.read(*handle, 0, 1u << 20));
    EXPECT_TRUE(bytes) << (bytes ? "" : to_string(bytes.error()));
    return bytes ? *bytes : "<error>";
  }

  // The service's record of "web".
  devserver::RepoHistory history() {
    auto h = control().history("acme", "web");
    EXPECT_TRUE(h.ok());
    return h.ok() ? h.value() : devserver::RepoHistory{};
  }
  // The service's record of one change of "web".
  std::optional<devserver::ChangeRecord> service_change(const client::ChangeId& id) {
    for (const devserver::ChangeRecord& c : history().changes) {
      if (client::ChangeId(c.id.bytes) == id) return c;
    }
    return std::nullopt;
  }
  // The files of a change's working tree on the service: path -> content.
  std::map<std::string, std::string> service_files(const client::ChangeId& id) {
    std::map<std::string, std::string> files;
    auto tree = control().tree("acme", "web", devserver::Revision::of_change(devserver::ChangeId{id.bytes}));
    EXPECT_TRUE(tree.ok());
    if (!tree.ok()) return files;
    for (const devserver::PathEntry& e : tree.value().entries) {
      if (e.kind != devserver::EntryKind::kBlob) continue;
      auto bytes = control().read_blob("acme", "web", e.oid);
      files[e.path] = bytes.ok() ? bytes.value() : "<unreadable>";
    }
    return files;
  }
};

inline std::string error_text(const LlError& e) { return to_string(e); }

}  // namespace kivo::core::ll::testing
