// An engine with a root and organisations, as its construction leaves it, for engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/kivo_ll/kivo_ll.hpp"
#include "heap/heap_fixture.hpp"
#include "task_future.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {

inline Inode make_record(InodeNo addr, std::optional<InodeNo> parent, std::string name, InodeType itype,
                         InodeBacking backing = InodeBacking::synthetic()) {
  Inode i;
  i.attr.parent = parent;
  i.attr.crtime = i.attr.mtime = std::chrono::system_clock::now();
  i.attr.addr = addr;
  i.attr.perm = itype == InodeType::kDirectory ? 0755 : 0644;
  i.attr.itype = itype;
  i.name = std::move(name);
  i.backing = std::move(backing);
  return i;
}

// The root (1) and one inode per organisation (2, 3, ...), in the org map.
inline std::shared_ptr<KivoLL> engine_with_orgs(const std::vector<std::string>& orgs, KivoLL::Parts parts = {}) {
  auto engine = KivoLL::assemble(std::move(parts));
  const InodeNo root = engine->take_addr();
  EXPECT_TRUE(EngineTables::records(*engine).insert_new(make_record(root, std::nullopt, "", InodeType::kDirectory)));
  for (const auto& org : orgs) {
    const InodeNo addr = engine->take_addr();
    EXPECT_TRUE(EngineTables::records(*engine).insert_new(make_record(addr, root, org, InodeType::kDirectory)));
    engine->org_map().insert(org, addr);
  }
  return engine;
}

// A repository root below `org`, then an entry below a parent, as lookup makes them: a number
// for the name, a record offered to the table, a counted handle.
inline InodeRef make_child(KivoLL& engine, InodeNo parent, const std::string& name, InodeType itype,
                           InodeBacking backing = InodeBacking::synthetic()) {
  const InodeNo addr = engine.child_addr(parent, name);
  EngineTables::records(engine).insert_or_read(make_record(addr, parent, name, itype, std::move(backing)));
  return engine.inode_ref(addr);
}

// The repository's turn, waited for: the proof of order the namespace state's changes ask for.
inline RepoTurn turn_of(KivoLL& engine, const std::string& org, const std::string& repo) {
  return kivo::core::testing::start(engine.take_turn(org, repo)).get();
}

}  // namespace kivo::core::ll::testing
