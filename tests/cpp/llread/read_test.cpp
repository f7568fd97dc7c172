// Open and read against the local service: handle numbers, the one source each backing reads
// from, byte ranges, buffered writes, and what open's flags change.
#include "llread/read_fixture.hpp"

#include <variant>

namespace kivo::core::ll::testing {
namespace {

class OpenRead : public ReadSideTest {
 protected:
  // Opens the inode read-only, then reads `size` bytes from `offset`. A failure is recorded as a
  // non-fatal expectation and comes back as a marker string, so callers can compare with EXPECT_EQ
  // and keep going.
  static std::string read_all(KivoLL& engine, const InodeRef& ino, std::uint64_t offset = 0, std::uint32_t size = 1024) {
    auto handle = run(engine.open(ino, OpenFlags::RDONLY));
    EXPECT_TRUE(handle) << debug_string(handle.error());
    if (!handle) return "<open failed>";
    auto bytes = run(engine.read(*handle, offset, size));
    EXPECT_TRUE(bytes) << debug_string(bytes.error());
    return bytes ? *bytes : "<read failed>";
  }
};

// Each case gives a child inode a backing and nothing else, then checks two read paths: a 3-byte
// read at offset 2 through an open handle, and read_full_blob of the whole content by address.
TEST_F(OpenRead, EveryBackingReadsFromItsOwnSource) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto ten = lookup(*engine, repo.last().inode, "ten.txt");
  auto src = lookup(*engine, repo.last().inode, "src");
  ASSERT_TRUE(ten && src);
  // blob and tree are the stored ids behind ten.txt and src; the cases reuse them under different
  // kinds of backing.
  const BackingOid blob = *engine->itable().backing(ten->inode.addr())->oid();
  const BackingOid tree = *engine->itable().backing(src->inode.addr())->oid();
  // Two adds and one remove, all with default blob ids; only the ignored-conflict case uses it,
  // and it expects the conflict message from both reads.
  const BackingOid sides{ConflictSides{{client::BlobId{}, client::BlobId{}}, {client::BlobId{}}}};
  auto dir_node = EphemeralNode::new_dir(0755);

  struct Case {
    const char* name;
    InodeBacking backing;
    // Each expectation holds either the bytes or a const char* fault message; std::get_if on const
    // char* picks which branch checks it.
    std::variant<std::string, const char*> read;  // bytes 2..5, or a fault's message
    std::variant<std::optional<std::string>, const char*> whole;
  };
  const char* kDirRead = "read called on a directory inode";
  const char* kDirWhole = "read_full_blob called on a directory inode";
  const char* kIgnoredConflict = "conflicted file cannot be gitignored";
  std::vector<Case> cases;
  cases.push_back({"tracked tree", InodeBacking::tracked(tree), kDirRead, kDirWhole});
  // Offset 2 and size 3 over "0123456789" give "234".
  cases.push_back({"tracked blob", InodeBacking::tracked(blob), std::string("234"), std::optional<std::string>("0123456789")});
  // An ignored entry with a local copy reads the copy, not the blob: bytes 2..4 of "LOCAL!" are
  // "CAL".
  cases.push_back({"ignored with a local copy", InodeBacking::ignored_tracked(blob, local_file(*engine, "LOCAL!")),
                   std::string("CAL"), std::optional<std::string>("LOCAL!")});
  cases.push_back({"ignored tree", InodeBacking::ignored_tracked(tree), kDirRead, kDirWhole});
  cases.push_back({"ignored blob", InodeBacking::ignored_tracked(blob), std::string("234"),
                   std::optional<std::string>("0123456789")});
  cases.push_back({"ignored conflict", InodeBacking::ignored_tracked(sides), kIgnoredConflict, kIgnoredConflict});
  // Bytes 2..4 of "synthetic", which the loop inserts for this case once its inode exists, are
  // "nth".
  cases.push_back({"synthetic with bytes", InodeBacking::synthetic(), std::string("nth"),
                   std::optional<std::string>("synthetic")});
  // With no bytes inserted, a synthetic backing reads as empty, and read_full_blob gives nullopt
  // rather than a fault.
  cases.push_back({"synthetic without bytes", InodeBacking::synthetic(), std::string(), std::optional<std::string>()});
  cases.push_back({"local-only file", InodeBacking::local_only(local_file(*engine, "abcdef")), std::string("cde"),
                   std::optional<std::string>("abcdef")});
  // A local-only directory reads as empty with no whole blob, while a tracked or ignored tree
  // faults.
  cases.push_back({"local-only directory", InodeBacking::local_only(dir_node), std::string(), std::optional<std::string>()});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is made as kFile, so each outcome comes from the backing alone; the backing is
    // moved out because each case is used once.
    InodeRef ino = make_child(*engine, repo.addr(), c.name, InodeType::kFile, std::move(c.backing));
    // Synthetic contents are keyed by inode address, so they can only be inserted after make_child
    // has assigned one.
    if (std::string_view(c.name) == "synthetic with bytes") engine->synthetic_contents().insert(ino.addr(), "synthetic");
    auto handle = run(engine->open(ino, OpenFlags::RDONLY));
    // Open succeeds for every case here, tree backings and the ignored conflict included; the
    // faults come from the reads.
    ASSERT_TRUE(handle) << "open looks at no backing but a conflict's";
    auto bytes = run(engine->read(*handle, 2, 3));
    if (const auto* fault = std::get_if<const char*>(&c.read)) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(fault_message(bytes.error()), *fault);
    } else {
      ASSERT_TRUE(bytes) << debug_string(bytes.error());
      EXPECT_EQ(*bytes, std::get<std::string>(c.read));
    }
    // read_full_blob goes by address, without the handle opened above.
    auto whole = run(engine->read_full_blob(ino.addr()));
    if (const auto* fault = std::get_if<const char*>(&c.whole)) {
      ASSERT_FALSE(whole);
      EXPECT_EQ(fault_message(whole.error()), *fault);
    } else {
      ASSERT_TRUE(whole) << debug_string(whole.error());
      EXPECT_EQ(*whole, std::get<std::optional<std::string>>(c.whole));
    }
  }

  // The root and the organisations have nothing to read.
  for (InodeNo addr : {kRootIno, *engine->org_map().addr_of("acme")}) {
    // With the defaults, read_all reads up to 1024 bytes from offset 0.
    EXPECT_EQ(read_all(*engine, engine->inode_ref(addr)), "");
    // For these inodes read_full_blob succeeds with nullopt rather than failing.
    EXPECT_EQ(run(engine->read_full_blob(addr)).value(), std::nullopt);
  }
}

TEST_F(OpenRead, RangesOfAStoredFile) {
  auto engine = make_engine();
  Walked ten = walk(*engine, {"acme", "web", "ten.txt"});
  auto handle = run(engine->open(ten.last().inode, OpenFlags::RDONLY));
  ASSERT_TRUE(handle);
  // The count is taken after walk and open, so the reads below are the only new GetBlob calls.
  const auto blobs_before = control().count("GetBlob");  // the walk read the ignore files
  // Nothing asked for, nothing fetched (the data layer would read a length of 0 to the end).
  EXPECT_EQ(run(engine->read(*handle, 0, 0)).value(), "");
  EXPECT_EQ(control().count("GetBlob"), blobs_before);
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::string bytes;
  };
  // Ranges are clamped to the 10 stored bytes: 8+4 gives "89", offset 10 or 11 gives "", size 0
  // gives "", and 1 MiB gives all ten.
  for (const Case& c : {Case{0, 4, "0123"}, Case{8, 4, "89"}, Case{10, 4, ""}, Case{11, 4, ""}, Case{3, 0, ""},
                        Case{0, 1u << 20, "0123456789"}}) {
    EXPECT_EQ(run(engine->read(*handle, c.offset, c.size)).value(), c.bytes) << c.offset << "+" << c.size;
  }
  EXPECT_EQ(control().count("GetBlob"), blobs_before + 1) << "one download, then the blobs cache";
}

// Buffered bytes past the stored length extend what read returns, while read_full_blob still
// returns the stored blob alone.
TEST_F(OpenRead, BufferedWritesAreReadButNeverByTheWholeStoredRead) {
  auto engine = make_engine();
  Walked ten = walk(*engine, {"acme", "web", "ten.txt"});
  const InodeNo addr = ten.addr();
  WriteWal& wal = engine->file_wal();
  // The buffer entry is made first; the write at offset 10 puts "ABC" right after the ten stored
  // bytes.
  ASSERT_TRUE(run(wal.ensure_entry(addr)));
  const std::string tail = "ABC";
  ASSERT_TRUE(run(wal.write(addr, 10, tail)));

  auto handle = run(engine->open(ten.last().inode, OpenFlags::RDONLY));
  ASSERT_TRUE(handle);
  EXPECT_EQ(run(engine->read(*handle, 0, 100)).value(), "0123456789ABC");
  // Indices 11 and 12 of "0123456789ABC" are "BC".
  EXPECT_EQ(run(engine->read(*handle, 11, 2)).value(), "BC") << "bytes past the stored length";
  EXPECT_EQ(run(engine->read_full_blob(addr)).value(), std::optional<std::string>("0123456789"));

  // An emptied buffer is the content too.
  ASSERT_TRUE(run(wal.truncate(addr, 0)));
  EXPECT_EQ(run(engine->read(*handle, 0, 100)).value(), "");
}

TEST_F(OpenRead, HandleNumbersAndCounts) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto src = lookup(*engine, repo.last().inode, "src");
  ASSERT_TRUE(src);

  auto first = run(engine->open(src->inode, OpenFlags::RDONLY));
  ASSERT_TRUE(first) << "a directory opens";
  EXPECT_EQ(first->fh, 0u);
  // Two counts: the one held through the lookup of src, plus the open handle.
  EXPECT_EQ(engine->itable().refcount(src->inode.addr()), std::optional<std::uint64_t>(2)) << "the handle counts";
  // Assigning over first destroys the earlier handle, so its count is released: the handle number
  // moves to 1 while the count stays 2.
  first = run(engine->open(src->inode, OpenFlags::RDONLY));
  EXPECT_EQ(first->fh, 1u);
  EXPECT_EQ(engine->itable().refcount(src->inode.addr()), std::optional<std::uint64_t>(2)) << "the old one let go";

  // Truncating a directory fails: no number is used up and nothing is counted.
  auto truncated = run(engine->open(src->inode, OpenFlags::WRONLY | OpenFlags::TRUNC));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(engine->itable().refcount(src->inode.addr()), std::optional<std::uint64_t>(2));
  auto dir = run(engine->opendir(src->inode));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->fh, 2u) << "open and opendir share the counter";
}

TEST_F(OpenRead, FlagsOtherThanTruncateChangeNothing) {
  auto engine = make_engine();
  Walked ten = walk(*engine, {"acme", "web", "ten.txt"});
  // Write-only, append, and read-write with create and exclusive, each on an existing file.
  for (OpenFlags flags : {OpenFlags::WRONLY, OpenFlags::APPEND, OpenFlags::RDWR | OpenFlags::CREAT | OpenFlags::EXCL}) {
    auto handle = run(engine->open(ten.last().inode, flags));
    ASSERT_TRUE(handle) << to_string(flags);
    EXPECT_EQ(run(engine->read(*handle, 0, 100)).value(), "0123456789") << to_string(flags);
  }
  // None of these opens made a write buffer entry for the file.
  EXPECT_FALSE(engine->file_wal().has_entry(ten.addr()));
}

// A record that left the table under its caller (the handle counted nothing, or a switch or a
// removal retired it) is Stale for every read, as for a detached inode: never an internal fault.
TEST_F(OpenRead, AMissingInodeIsStaleForEveryRead) {
  auto engine = make_engine();
  // 987654 is an address that no record holds in a fresh engine. The handle wraps the same address
  // with an arbitrary number, 7.
  InodeRef gone = engine->inode_ref(987654);
  FileHandle handle{engine->inode_ref(987654), 7};
  // Each of the seven entry points below fails with this exact text.
  const std::string stale = "inode 987654 is stale (detached)";
  EXPECT_EQ(to_string(run(engine->open(gone, OpenFlags::RDONLY)).error()), stale);
  EXPECT_EQ(to_string(run(engine->read(handle, 0, 1)).error()), stale);
  EXPECT_EQ(to_string(run(engine->read_whole(handle)).error()), stale);
  EXPECT_EQ(to_string(run(engine->read_full_blob(987654)).error()), stale);
  EXPECT_EQ(to_string(run(engine->getattr(gone)).error()), stale);
  EXPECT_EQ(to_string(run(engine->readlink(gone)).error()), stale);
  EXPECT_EQ(to_string(run(engine->opendir(gone)).error()), stale);
}

}  // namespace
}  // namespace kivo::core::ll::testing
