// The read side's tests: engines on the local service seeded with fixtures/llread.json, and the
// small steps they repeat (walking names from the root, placing local-only nodes, reading the
// message of a fault).
//
// acme/web holds README.md (12 bytes), ten.txt ("0123456789"), run.sh (100755), link (-> README.md),
// debug.log (stored but ignored by "*.log"), src/main.c, src/util/u.c and vendor/lib.c ("vendor/"
// is ignored), with ".gitignore" ignoring "*.log", "tmp/" and "vendor/" too. acme/conf's current
// change holds two conflicts: c.txt and both.log (ignored). acme/api and acme/pinned (bookmark
// "v2" adds v2.txt) complete the organisation; "other" has no repository.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/kivo_ll/write_wal.hpp"
#include "ll/engine_service_fixture.hpp"
#include "platform/tracing.hpp"
#include "local_tree_key.hpp"

namespace kivo::core::ll::testing {

namespace tracing = platform::tracing;

// The message of an internal fault, or a text saying what the error was instead.
inline std::string fault_message(const LlError& e) {
  const auto* fault = e.get_if<LlError::Fault>();
  if (fault == nullptr) return "not a fault: " + debug_string(e);
  const auto* internal = std::get_if<FaultDetail::Internal>(&fault->detail.value);
  return internal ? internal->message : "not internal: " + debug_string(e);
}

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// The handles of every component of a walked path (each keeps its inode in the table, so the
// ones below stay resolvable).
struct Walked {
  std::vector<EntryRef> steps;
  const EntryRef& last() const { return steps.back(); }
  InodeNo addr() const { return steps.back().inode.addr(); }
};

class ReadSideTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server("tests/cpp/llread/fixtures/llread.json"); }
  static void TearDownTestSuite() { stop_server(); }

  static LlResult<EntryRef> lookup(KivoLL& engine, const InodeRef& parent, std::string name) {
    return run(engine.lookup(parent, std::move(name)));
  }

  // Looks each name up from the root; fails the test at the first error.
  static Walked walk(KivoLL& engine, const std::vector<std::string>& names) {
    Walked out;
    InodeRef root = engine.root();
    for (const std::string& name : names) {
      const InodeRef& parent = out.steps.empty() ? root : out.steps.back().inode;
      LlResult<EntryRef> next = lookup(engine, parent, name);
      EXPECT_TRUE(next) << name << ": " << (next ? "" : debug_string(next.error()));
      if (!next) break;
      out.steps.push_back(std::move(*next));
    }
    return out;
  }

  static std::shared_ptr<EphemeralNode> local_file(KivoLL& engine, std::string_view content, std::uint16_t mode = 0644) {
    return EphemeralNode::new_file(engine.ephemeral()->heap(), bytes_of(content), mode).value();
  }
  static std::shared_ptr<EphemeralNode> local_link(KivoLL& engine, std::string_view target) {
    return EphemeralNode::new_symlink(engine.ephemeral()->heap(), bytes_of(target)).value();
  }
  // Puts `node` at `dir`/`name` of the repository's local-only tree (making `dir`).
  static void place(KivoLL& engine, const std::string& repo, const std::string& dir, const std::string& name,
                    std::shared_ptr<EphemeralNode> node) {
    ASSERT_TRUE(engine.ephemeral()->ensure_dirs(LocalTreeKeyForTests::key(), "acme", repo, dir)->insert_child(LocalTreeKeyForTests::key(), name, std::move(node)));
  }

  static std::optional<InodeBacking> backing(KivoLL& engine, InodeNo addr) { return engine.itable().backing(addr); }
};

}  // namespace kivo::core::ll::testing
