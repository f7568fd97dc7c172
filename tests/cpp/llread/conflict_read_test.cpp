// Reading a conflicted file against the local service: its content is its conflict text, and
// getattr and open correct its listed size to the text's length, telling the invalidation
// callback.
#include "llread/read_fixture.hpp"

#include <mutex>

namespace kivo::core::ll::testing {
namespace {

// Adds engines whose invalidation callback records each message, so tests can count how often a
// size correction was announced.
class ConflictReads : public ReadSideTest {
 protected:
  // Invalidations sent by the engine, as the callback received them.
  struct Sent {
    // Guards messages both in the callback and in count(); messages[0] is read only after count()
    // has confirmed that a message exists.
    std::mutex m;
    std::vector<KernelInvalidation> messages;
    std::size_t count() {
      std::lock_guard lk(m);
      return messages.size();
    }
  };
  std::shared_ptr<KivoLL> engine_recording(const std::shared_ptr<Sent>& sent) {
    // The lambda holds its own copy of the shared_ptr, which keeps Sent alive for as long as the
    // engine keeps the callback.
    return make_engine(config(), [sent](KernelInvalidation m) {
      std::lock_guard lk(sent->m);
      sent->messages.push_back(std::move(m));
    });
  }
  // Builds the expected content from the inode's tracked backing; std::get requires that backing
  // to hold ConflictSides. Returns empty after a failed expectation.
  std::string text_of(KivoLL& engine, InodeNo addr) {
    const std::optional<InodeBacking> backing = engine.itable().backing(addr);
    const auto* tracked = backing->get_if<InodeBacking::Tracked>();
    auto text = run(engine.conflict_text(addr, std::get<ConflictSides>(tracked->oid.value)));
    EXPECT_TRUE(text);
    return text ? std::string((*text)->view()) : "";
  }
};

TEST_F(ConflictReads, GetattrCorrectsTheSizeOnceAndSaysSo) {
  auto sent = std::make_shared<Sent>();
  auto engine = engine_recording(sent);
  Walked c = walk(*engine, {"acme", "conf", "c.txt"});
  ASSERT_EQ(c.steps.size(), 3u);
  const std::uint64_t listed = c.last().attr.size;
  const std::string text = text_of(*engine, c.addr());
  // The listed size must differ from the text's length, or a correction would be invisible.
  ASSERT_NE(text.size(), listed);
  EXPECT_NE(text.find("side one"), std::string::npos);
  EXPECT_NE(text.find("side two"), std::string::npos);

  auto first = run(engine->getattr(c.last().inode));
  ASSERT_TRUE(first) << debug_string(first.error());
  EXPECT_EQ(first->size, text.size());
  // The corrected size is stored in the table, not only returned.
  EXPECT_EQ(engine->itable().attr(c.addr())->size, text.size());
  ASSERT_EQ(sent->count(), 1u);
  EXPECT_EQ(sent->messages[0], KernelInvalidation::inode(c.addr()));

  auto second = run(engine->getattr(c.last().inode));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, text.size());
  EXPECT_EQ(sent->count(), 1u) << "nothing more once the size is right";
}

// Unlike getattr, open announces on every call: after the i-th open the count is i, even though
// the size was already right after the first.
TEST_F(ConflictReads, OpenCorrectsTheSizeAndSaysSoEveryTime) {
  auto sent = std::make_shared<Sent>();
  auto engine = engine_recording(sent);
  Walked c = walk(*engine, {"acme", "conf", "c.txt"});
  const std::string text = text_of(*engine, c.addr());
  for (int i = 1; i <= 2; ++i) {
    auto handle = run(engine->open(c.last().inode, OpenFlags::RDONLY));
    ASSERT_TRUE(handle);
    EXPECT_EQ(engine->itable().attr(c.addr())->size, text.size());
    EXPECT_EQ(sent->count(), static_cast<std::size_t>(i));
  }
}

TEST_F(ConflictReads, TheContentIsTheConflictText) {
  auto engine = make_engine();
  Walked c = walk(*engine, {"acme", "conf", "c.txt"});
  const std::string text = text_of(*engine, c.addr());
  auto handle = run(engine->open(c.last().inode, OpenFlags::RDONLY));
  ASSERT_TRUE(handle);
  // 1 << 20 asks for 1048576 bytes, more than the text holds, so the whole text comes back; a read
  // at offset text.size() gives nothing.
  EXPECT_EQ(run(engine->read(*handle, 0, 1 << 20)).value(), text);
  EXPECT_EQ(run(engine->read(*handle, 2, 5)).value(), text.substr(2, 5));
  EXPECT_EQ(run(engine->read(*handle, text.size(), 5)).value(), "");
  EXPECT_EQ(run(engine->read_full_blob(c.addr())).value(), std::optional<std::string>(text));

  // Buffered writes take over from the text.
  ASSERT_TRUE(run(engine->file_wal().ensure_entry(c.addr())));
  // After truncating to zero and writing these 9 bytes, reads through the open handle return the
  // edit, while read_full_blob still builds the conflict text.
  const std::string edit = "resolved\n";
  ASSERT_TRUE(run(engine->file_wal().truncate(c.addr(), 0)));
  ASSERT_TRUE(run(engine->file_wal().write(c.addr(), 0, edit)));
  EXPECT_EQ(run(engine->read(*handle, 0, 1 << 20)).value(), edit);
  EXPECT_EQ(run(engine->read_full_blob(c.addr())).value(), std::optional<std::string>(text));
}

// While GetBlob fails, getattr returns a Fault and open fails; the listed size stays and no
// invalidation is sent.
TEST_F(ConflictReads, ATextThatCannotBeBuiltLeavesTheSizeAlone) {
  auto sent = std::make_shared<Sent>();
  auto engine = engine_recording(sent);
  Walked c = walk(*engine, {"acme", "conf", "c.txt"});
  const std::uint64_t listed = c.last().attr.size;
  // The fault is added after the walk, so the lookups were unaffected by it.
  devserver::GrpcFault unavailable;
  unavailable.method = "GetBlob";
  unavailable.times = -1;
  unavailable.status = 14;
  control().add_fault(unavailable);

  auto attr = run(engine->getattr(c.last().inode));
  ASSERT_FALSE(attr);
  EXPECT_TRUE(attr.error().is<LlError::Fault>()) << debug_string(attr.error());
  auto handle = run(engine->open(c.last().inode, OpenFlags::RDONLY));
  ASSERT_FALSE(handle);
  EXPECT_EQ(engine->itable().attr(c.addr())->size, listed);
  EXPECT_EQ(sent->count(), 0u);
}

}  // namespace
}  // namespace kivo::core::ll::testing
