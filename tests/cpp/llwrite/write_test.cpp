// Writes by backing: local-only files change their node, inodes without a stored object their
// bytes in the engine, ignored stored files get a local copy (in the local-only tree too), and
// stored files are refused on a read-only mount before anything is buffered. Writes to one
// inode apply one at a time.
#include <chrono>
#include <future>
#include <limits>
#include <vector>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "inspect.hpp"
#include "patience.hpp"
#include "platform/tracing.hpp"
#include "write_fixture.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;
namespace tracing = platform::tracing;

// Reading through a node that is not a file yields "<not a file>", so a comparison fails readably
// instead of dereferencing a failed result.
std::string bytes_of(const NodeRef& node) {
  auto all = node->read_all();
  return all ? std::string((*all)->view()) : std::string("<not a file>");
}

// Fixture for the write tests. Each test gets a fresh engine, and repo_ holds acme/web's inode,
// found by looking up acme from the root and then web.
class WriteTest : public EngineServiceTest {
 protected:
  static void SetUpTestSuite() { start_server(kWriteFixture); }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    EngineServiceTest::SetUp();
    engine_ = make_engine(engine_config());
    ASSERT_TRUE(engine_);
    auto org = run(engine_->lookup(engine_->root(), "acme"));
    ASSERT_TRUE(org) << to_string(org.error());
    auto repo = run(engine_->lookup(org->inode, "web"));
    ASSERT_TRUE(repo) << to_string(repo.error());
    // repo_ keeps the repository inode held for the test's lifetime; children are made under its
    // address.
    repo_ = std::move(repo->inode);
  }
  // The engine's sweeper (on the test's clock, which the tests move) never finds anything due:
  // these tests see what a write alone does.
  virtual EngineConfig engine_config() {
    EngineConfig c = config();
    // An hour is far past the few seconds the tests advance the clock, so nothing is flushed
    // behind a test's back.
    c.wal.idle_flush_delay = std::chrono::hours(1);
    c.wal.max_dirty_age = std::chrono::hours(1);
    return c;
  }

  // Looks up name under parent and records the error text as a test failure when the lookup fails.
  EntryRef look(const InodeRef& parent, const std::string& name) {
    auto found = run(engine_->lookup(parent, name));
    EXPECT_TRUE(found) << name << ": " << (found ? "" : to_string(found.error()));
    return std::move(*found);
  }
  // Returns the number of bytes written, or the engine's error.
  LlResult<std::uint32_t> write(InodeNo ino, std::uint64_t offset, std::string data) {
    return run(engine_->write(ino, offset, data));
  }
  // A local-only file (as create makes one in an ignored place) holding `content`.
  InodeRef local_file(const std::string& name, const std::string& content) {
    // The file is made on the ephemeral heap with mode 0644 and attached under repo_ with a
    // local_only backing.
    auto made = EphemeralNode::new_file(engine_->ephemeral()->heap(), std::as_bytes(std::span(content.data(), content.size())), 0644);
    EXPECT_TRUE(made);
    return make_child(*engine_, repo_.addr(), name, InodeType::kFile, InodeBacking::local_only(*made));
  }

  std::shared_ptr<KivoLL> engine_;
  InodeRef repo_;
};

TEST_F(WriteTest, LocalOnlyFileTakesTheBytesAndItsSizeAndTime) {
  InodeRef file = local_file("scratch.log", "0123456789");
  const WallTime before = engine_->itable().attr(file.addr())->mtime;
  // The clock moves once, before any write, so a changed mtime can be told apart from the creation
  // time.
  clock().advance(5s);
  struct Step {
    std::uint64_t offset;
    std::string data;
    std::string content;
  };
  // Three steps. Writing "abcde" at 0 over ten bytes keeps bytes 5..9. Writing "xyz" at 20 fills
  // the hole at 10..19 with zeros, giving 23 bytes. An empty write at 100 returns 0 but grows the
  // file to 100 bytes: 23 plus 77 zeros.
  for (const Step& s : {Step{0, "abcde", "abcde56789"}, Step{20, "xyz", std::string("abcde56789") + std::string(10, '\0') + "xyz"},
                        Step{100, "", std::string("abcde56789") + std::string(10, '\0') + "xyz" + std::string(77, '\0')}}) {
    SCOPED_TRACE(s.offset);
    auto n = write(file.addr(), s.offset, s.data);
    ASSERT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(*n, s.data.size());
    NodeRef node = *engine_->itable().backing(file.addr())->local_node();
    EXPECT_EQ(bytes_of(node), s.content);
    EXPECT_EQ(engine_->itable().attr(file.addr())->size, s.content.size());
  }
  const InodeAttr attr = *engine_->itable().attr(file.addr());
  EXPECT_EQ(attr.mtime, clock().now_wall());
  EXPECT_EQ(attr.crtime, before);  // only the modification time moves
  // No ApplyOps means a local-only write sends nothing to the service.
  EXPECT_EQ(control().count("ApplyOps"), 0u);
}

TEST_F(WriteTest, InodeWithoutAStoredObjectKeepsItsBytesInTheEngine) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink installed(sink);
  // make_child without a backing gives an inode with no stored object.
  InodeRef file = make_child(*engine_, repo_.addr(), "synthetic", InodeType::kFile);
  ASSERT_TRUE(write(file.addr(), 0, "abc"));
  ASSERT_TRUE(write(file.addr(), 5, "xy"));
  // "abc" at 0 and then "xy" at 5 leave zeros at 3..4, seven bytes in all. The length argument is
  // needed because the text has embedded NULs.
  EXPECT_EQ(engine_->synthetic_contents().get(file.addr()), std::string("abc\0\0xy", 7));
  EXPECT_EQ(engine_->itable().attr(file.addr())->size, 7u);
  EXPECT_EQ(sink->events_matching("created local write buffer").size(), 1u);
  EXPECT_EQ(sink->events_matching("extended local write buffer").size(), 1u);

  // An offset of the maximum uint64 plus one byte overflows. It is rejected as InvalidArgument,
  // logged once, and the buffer stays at seven bytes.
  auto overflow = write(file.addr(), ~std::uint64_t{0}, "z");
  ASSERT_FALSE(overflow);
  ASSERT_NE(overflow.error().get_if<LlError::InvalidArgument>(), nullptr) << debug_string(overflow.error());
  EXPECT_EQ(to_string(overflow.error()), to_string(LlError::invalid_argument("write offset overflow")));
  EXPECT_EQ(sink->events_matching("write offset + length overflow").size(), 1u);
  EXPECT_EQ(engine_->synthetic_contents().get(file.addr())->size(), 7u);
}

TEST_F(WriteTest, BackingsThatCannotBeWrittenFailAndChangeNothing) {
  ConflictSides sides{{client::BlobId{}, client::BlobId{}}, {client::BlobId{}}};
  // src is a stored directory found by an ordinary lookup.
  InodeRef dir = look(repo_, "src").inode;
  InodeRef ignored_dir =
      make_child(*engine_, repo_.addr(), "ignored-dir", InodeType::kDirectory, InodeBacking::ignored_tracked(BackingOid{BackingOid::Tree{}}));
  InodeRef ignored_conflict =
      make_child(*engine_, repo_.addr(), "c.log", InodeType::kFile, InodeBacking::ignored_tracked(BackingOid{sides}));
  InodeRef local_dir = make_child(*engine_, repo_.addr(), "made", InodeType::kDirectory,
                                  InodeBacking::local_only(EphemeralNode::new_dir(0755)));
  InodeRef synthetic_dir = make_child(*engine_, repo_.addr(), "synthetic-dir", InodeType::kDirectory);
  struct Case {
    const char* what;
    InodeNo addr;
    std::string message;
  };
  // Each case is a backing that write refuses, compared by its internal fault message. The last
  // case is a Stale error rather than a fault, so fault_message's fallback text is what gets
  // compared.
  for (const Case& c : {
           Case{"a stored directory", dir.addr(), "write called on a directory inode"},
           Case{"an ignored stored directory", ignored_dir.addr(), "write called on a directory inode"},
           Case{"an ignored conflicted file", ignored_conflict.addr(), "conflicted file cannot be gitignored"},
           Case{"a local-only directory", local_dir.addr(), "ephemeral heap: wrong node kind for operation"},
           Case{"a directory without a stored object", synthetic_dir.addr(), "write called on a directory inode"},
           Case{"an inode outside the table", 99999, "not a fault: Stale { addr: 99999 }"},
       }) {
    SCOPED_TRACE(c.what);
    auto n = write(c.addr, 0, "data");
    ASSERT_FALSE(n);
    EXPECT_EQ(fault_message(n.error()), c.message);
  }
  // The failed write to the directory without a stored object created no synthetic content, and no
  // case reached the write buffer.
  EXPECT_FALSE(engine_->synthetic_contents().contains(synthetic_dir.addr()));
  EXPECT_EQ(engine_->file_wal().entry_count(), 0u);
}

TEST_F(WriteTest, DetachedInodeAnswersStale) {
  InodeRef file = local_file("scratch.log", "abc");
  // Setting the flag directly in the records table makes the inode detached while it stays held.
  EngineTables::records(*engine_).update(file.addr(), [](Inode& i) { i.detached = true; });
  auto n = write(file.addr(), 0, "x");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().get_if<LlError::Stale>(), nullptr) << debug_string(n.error());
  // The refused write left the node's bytes as they were.
  EXPECT_EQ(bytes_of(*engine_->itable().backing(file.addr())->local_node()), "abc");
}

TEST_F(WriteTest, IgnoredStoredFileGetsALocalCopyThatOutlivesItsInode) {
  // Directories stay held, as the path filesystem holds the ones it walks through.
  EntryRef src = look(repo_, "src");
  EntryRef deep = look(src.inode, "deep");
  // One file at the repository top and one two directories deep, so the local copy must land at
  // the full path.
  for (const char* path : {"keep.log", "src/deep/trace.log"}) {
    SCOPED_TRACE(path);
    const std::string p = path;
    // The service's stored content, used to build the expected result.
    const std::string stored = *control().read_file("acme", "web", p);
    const InodeRef& parent = p == "keep.log" ? repo_ : deep.inode;
    // The name is the part after the last '/', or the whole path when there is none;
    // "src/deep/trace.log" gives "trace.log".
    const std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    EntryRef file = look(parent, name);
    ASSERT_NE(engine_->itable().backing(file.inode.addr())->get_if<InodeBacking::IgnoredTracked>(), nullptr);

    // Longer than what is stored: the size is the copy's, not the stored entry's.
    const std::string data = "XY, and more than the stored file holds";
    auto n = write(file.inode.addr(), 1, data);
    ASSERT_TRUE(n) << to_string(n.error());
    // Expected content: the stored bytes, grown with zeros when 1 + data.size() exceeds them, then
    // overwritten from offset 1.
    std::string expected = stored;
    if (expected.size() < 1 + data.size()) expected.resize(1 + data.size());
    expected.replace(1, data.size(), data);
    const InodeBacking backing = *engine_->itable().backing(file.inode.addr());
    const auto* ignored = backing.get_if<InodeBacking::IgnoredTracked>();
    ASSERT_NE(ignored, nullptr);
    ASSERT_TRUE(ignored->local);
    EXPECT_EQ(bytes_of(ignored->local), expected);
    EXPECT_EQ(engine_->itable().attr(file.inode.addr())->size, expected.size());
    // The copy is in the local-only tree at the file's path: after the inode goes, a fresh
    // lookup finds it there.
    EXPECT_EQ(engine_->ephemeral()->resolve_path("acme", "web", std::string_view(p)), ignored->local);
    const InodeNo addr = file.inode.addr();
    // Releasing the only reference evicts the inode, so the next lookup has to find the copy
    // through the local-only tree.
    file.inode.release();
    EXPECT_FALSE(engine_->itable().contains(addr));
    EntryRef again = look(parent, name);
    EXPECT_EQ(bytes_of(*engine_->itable().backing(again.inode.addr())->local_node()), expected);
    EXPECT_EQ(again.attr.size, expected.size());
  }
  // Ignored files never go to the write buffer or to the service.
  EXPECT_EQ(engine_->file_wal().entry_count(), 0u);
  EXPECT_EQ(control().count("ApplyOps"), 0u);
}

TEST_F(WriteTest, ConcurrentFirstWritesToAnIgnoredFileMakeOneCopy) {
  EntryRef file = look(repo_, "keep.log");
  const std::uint64_t reads = control().count("GetBlob");
  // Closing the gate stalls blob fetches, so the first write stops while reading the stored
  // content for its copy.
  control().close_gate("GetBlob");
  std::string first = "AB", second = "CD";
  auto a = start(engine_->write(file.inode.addr(), 0, first));
  // Waits until the first write's GetBlob is held at the gate.
  ASSERT_TRUE(control().wait_held("GetBlob", 1, kTestPatience));
  auto b = start(engine_->write(file.inode.addr(), 2, second));
  // The second write waits for the first instead of reading the blob for a copy of its own.
  EXPECT_FALSE(control().wait_held("GetBlob", 2, 300ms));
  control().open_gate("GetBlob");
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // "AB" at 0 and "CD" at 2 both land over the rest of the stored content.
  EXPECT_EQ(bytes_of(*engine_->itable().backing(file.inode.addr())->local_node()), "ABCDed log\n");
  // Exactly one fetch for both writes.
  EXPECT_EQ(control().count("GetBlob"), reads + 1);
}

// ---- stored files: the write buffer

// The buffered content of `ino`, whole.
std::optional<std::string> buffered(KivoLL& engine, InodeNo ino) {
  // Offset 0 and the maximum uint32 length cover the whole buffered content.
  return run(engine.file_wal().read(ino, 0, std::numeric_limits<std::uint32_t>::max()));
}

TEST_F(WriteTest, StoredFileWritesLandInTheWriteBufferAndNothingIsSent) {
  EntryRef file = look(repo_, "ten.txt");
  const InodeNo addr = file.inode.addr();
  const std::uint64_t reads = control().count("GetBlob");
  const std::string z10(10, '\0');
  struct Step {
    std::uint64_t offset;
    std::string data;
    std::string content;
  };
  // One file through the three shapes: over its start, past its end, and an empty write far out.
  for (const Step& s : {Step{0, "abcde", "abcde56789"}, Step{20, "xyz", "abcde56789" + z10 + "xyz"},
                        Step{100, "", "abcde56789" + z10 + "xyz" + std::string(77, '\0')}}) {
    SCOPED_TRACE(s.offset);
    // The clock advances before each write, so the mtime check shows that this particular write
    // moved it.
    clock().advance(1s);
    auto n = write(addr, s.offset, s.data);
    ASSERT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(*n, s.data.size());
    // These are the same three shapes as in the local-only test, but here the bytes are held in
    // the write buffer.
    EXPECT_EQ(buffered(*engine_, addr), s.content);
    const InodeAttr attr = *engine_->itable().attr(addr);
    EXPECT_EQ(attr.size, s.content.size());
    EXPECT_EQ(attr.mtime, clock().now_wall());
    // Reads see the buffered bytes.
    auto handle = run(engine_->open(file.inode, OpenFlags{}));
    ASSERT_TRUE(handle) << to_string(handle.error());
    auto read = run(engine_->read(*handle, 0, 4096));
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(*read, s.content);
  }
  // Only this inode is dirty.
  EXPECT_EQ(engine_->file_wal().dirty_keys(), std::vector<InodeNo>{addr});
  // The stored content is read once, at the first write; nothing goes to the service.
  EXPECT_EQ(control().count("GetBlob"), reads + 1);
  EXPECT_EQ(control().count("ApplyOps"), 0u);
  EXPECT_EQ(control().count("SnapshotChange"), 0u);
  // The service still holds the original ten bytes.
  EXPECT_EQ(*control().read_file("acme", "web", "ten.txt"), "0123456789");
}

TEST_F(WriteTest, StoredFileFailuresLeaveTheBufferAsItWas) {
  EntryRef file = look(repo_, "ten.txt");
  const InodeNo addr = file.inode.addr();
  // The stored content cannot be read: nothing is buffered.
  control().add_fault(devserver::GrpcFault{.method = "GetBlob", .times = -1, .status = 14});
  auto failed = write(addr, 0, "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get_if<LlError::Data>(), nullptr) << debug_string(failed.error());
  EXPECT_FALSE(engine_->file_wal().has_entry(addr));
  control().clear_faults();

  // Once the fault is cleared, "ab" is buffered. The overflowing write is then refused and leaves
  // the ten buffered bytes and the size as they were.
  ASSERT_TRUE(write(addr, 0, "ab"));
  auto overflow = write(addr, ~std::uint64_t{0}, "z");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(fault_message(overflow.error()), "write offset overflow");
  EXPECT_EQ(buffered(*engine_, addr), "ab23456789");
  EXPECT_EQ(engine_->itable().attr(addr)->size, 10u);
}

TEST_F(WriteTest, WritingAConflictedFileDropsItsConflictText) {
  ASSERT_TRUE(run(engine_->ensure_repo("acme", "web")));
  auto tree = control().tree("acme", "web", devserver::Revision::of_bookmark("conflicted"));
  ASSERT_TRUE(tree);
  ConflictSides sides;
  // Collects the add and remove sides of two.txt's conflict in the "conflicted" revision as blob
  // ids.
  for (const auto& c : tree->conflicts) {
    if (c.path != "two.txt") continue;
    for (const auto& a : c.adds) sides.adds.push_back(blob_id(a));
    for (const auto& r : c.removes) sides.removes.push_back(blob_id(r));
  }
  InodeRef file = make_child(*engine_, repo_.addr(), "two.txt", InodeType::kFile, InodeBacking::tracked(BackingOid{sides}));
  // conflict_text renders the conflict, and memory_holds confirms the engine now keeps that text
  // for the inode.
  auto text = run(engine_->conflict_text(file.addr(), sides));
  ASSERT_TRUE(text) << to_string(text.error());
  ASSERT_TRUE(engine_->conflicts()->memory_holds(file.addr()));

  // The write drops the held text. The buffered content starts with the nine written bytes and
  // keeps the conflict text's length, so the write overwrote the start of that text rather than
  // replacing it.
  ASSERT_TRUE(write(file.addr(), 0, "resolved\n"));
  EXPECT_FALSE(engine_->conflicts()->memory_holds(file.addr()));
  const std::string content = *buffered(*engine_, file.addr());
  EXPECT_EQ(content.substr(0, 9), "resolved\n");
  EXPECT_EQ(content.size(), (*text)->size());
}

TEST_F(WriteTest, ConcurrentWritesToOneFileAreAllKept) {
  // Many writers at once into one inode without a stored object (whose road reads, changes and
  // stores the whole content) and one stored file: every write survives.
  InodeRef synthetic = make_child(*engine_, repo_.addr(), "synthetic", InodeType::kFile);
  EntryRef stored = look(repo_, "ten.txt");
  constexpr int kWriters = 16;
  std::vector<std::string> parts;
  for (int i = 0; i < kWriters; ++i) parts.push_back(std::string(1, static_cast<char>('A' + i)));
  for (InodeNo addr : {synthetic.addr(), stored.inode.addr()}) {
    SCOPED_TRACE(addr);
    std::vector<std::future<LlResult<std::uint32_t>>> writers;
    // Writer i puts one letter at offset 2i, offsets 0..30. The last byte, at 30, makes the size
    // 31, which is 2*16-1. Only the even positions are checked.
    for (int i = 0; i < kWriters; ++i) writers.push_back(start(engine_->write(addr, 2 * i, parts[i])));
    for (auto& w : writers) ASSERT_TRUE(w.get());
    const std::string content =
        addr == synthetic.addr() ? *engine_->synthetic_contents().get(addr) : *buffered(*engine_, addr);
    ASSERT_EQ(content.size(), 2u * kWriters - 1);
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(content[2 * i], 'A' + i) << i;
  }
}

// The read-only variant keeps the base suite's flush delays and changes only the access mode.
class ReadOnlyWriteTest : public WriteTest {
 protected:
  EngineConfig engine_config() override {
    EngineConfig c = WriteTest::engine_config();
    c.access_mode = client::AccessMode::kReadOnly;
    return c;
  }
};

TEST_F(ReadOnlyWriteTest, StoredFilesAreRefusedBeforeAnythingIsBufferedLocalFilesAreNot) {
  EntryRef readme = look(repo_, "README.md");
  const std::uint64_t reads = control().count("GetBlob");
  // The refusal comes before any GetBlob and any buffer entry; README.md keeps its stored size of
  // 12 bytes.
  auto n = write(readme.inode.addr(), 0, "changed");
  ASSERT_FALSE(n);
  EXPECT_EQ(to_string(n.error()), "mount is read-only");
  EXPECT_FALSE(engine_->file_wal().has_entry(readme.inode.addr()));
  EXPECT_EQ(control().count("GetBlob"), reads);
  EXPECT_EQ(engine_->itable().attr(readme.inode.addr())->size, 12u);

  // What never reaches the service may still be written.
  InodeRef local = local_file("scratch.log", "abc");
  EXPECT_TRUE(write(local.addr(), 0, "x"));
  EntryRef ignored = look(repo_, "keep.log");
  EXPECT_TRUE(write(ignored.inode.addr(), 0, "x"));
  EXPECT_EQ(control().count("ApplyOps"), 0u);
}

}  // namespace
}  // namespace kivo::core::ll::testing
