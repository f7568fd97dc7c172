// Attributes and symbolic links against the local service: what getattr reports (and when a
// conflicted file's size is left alone), and where readlink finds a link's target.
#include "llread/read_fixture.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

// Adds nothing to ReadSideTest; each test builds its own engine on the service the suite starts
// once.
class Attrs : public ReadSideTest {};

TEST_F(Attrs, RootAndOrganisationsShowTheConfiguredOwner) {
  // The fixture's config is copied and given owner ids before the engine is built; the root, an
  // organisation and a stored file must all show them.
  EngineConfig c = config();
  c.uid = 4242;
  c.gid = 4343;
  auto engine = make_engine(std::move(c));
  auto root = run(engine->getattr(engine->root()));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->addr, kRootIno);
  EXPECT_EQ(root->parent, std::nullopt);
  auto org = run(engine->getattr(engine->org_inode_ref("acme").value()));
  ASSERT_TRUE(org);
  EXPECT_EQ(org->parent, std::optional<InodeNo>(kRootIno));
  // Iterates over copies of both attributes, since the root and an organisation share one shape:
  // an empty 0755 directory.
  for (const InodeAttr& a : {*root, *org}) {
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.perm, 0755);
    EXPECT_EQ(a.itype, InodeType::kDirectory);
    EXPECT_EQ(a.uid, 4242u);
    EXPECT_EQ(a.gid, 4343u);
  }
  Walked readme = walk(*engine, {"acme", "web", "README.md"});
  // getattr on a stored file answers exactly what its lookup returned.
  EXPECT_EQ(run(engine->getattr(readme.last().inode)).value(), readme.last().attr);
  EXPECT_EQ(readme.last().attr.uid, 4242u);
}

// Unlike c.txt in conflict_read_test, both.log is conflicted but ignored: getattr keeps its listed
// attributes, open succeeds, and the first read fails with an internal fault.
TEST_F(Attrs, AnIgnoredConflictedFileKeepsItsListedSize) {
  auto engine = make_engine();
  Walked both = walk(*engine, {"acme", "conf", "both.log"});
  // Three steps show the walk reached the file; after a failed lookup, last() would be a
  // directory.
  ASSERT_EQ(both.steps.size(), 3u);
  auto attr = run(engine->getattr(both.last().inode));
  ASSERT_TRUE(attr) << debug_string(attr.error());
  EXPECT_EQ(*attr, both.last().attr) << "no conflict text is built for it";
  auto handle = run(engine->open(both.last().inode, OpenFlags::RDONLY));
  ASSERT_TRUE(handle);
  auto bytes = run(engine->read(*handle, 0, 10));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(fault_message(bytes.error()), "conflicted file cannot be gitignored");
}

TEST_F(Attrs, AFileWithBufferedWritesKeepsItsSizeThoughConflicted) {
  std::vector<KernelInvalidation> sent;
  // Every invalidation sent is recorded; the final emptiness check shows that no size correction
  // was announced.
  auto engine = make_engine(config(), [&](KernelInvalidation m) { sent.push_back(std::move(m)); });
  Walked conf = walk(*engine, {"acme", "conf"});
  auto c = lookup(*engine, conf.last().inode, "c.txt");
  auto plain = lookup(*engine, conf.last().inode, "plain.txt");
  ASSERT_TRUE(c && plain);
  // A conflicted file whose writes are buffered: its size is the one its writes gave it.
  const InodeNo addr = plain->inode.addr();
  ASSERT_TRUE(run(engine->file_wal().ensure_entry(addr)));
  const std::string more = "plain and then some\n";
  ASSERT_TRUE(run(engine->file_wal().write(addr, 0, more)));
  // Sets the record's size to the buffered length, 20 bytes, and then swaps in c.txt's conflicted
  // backing while the inode number and its buffered entry stay.
  EngineTables::records(*engine).update(addr, [&](Inode& i) { i.attr.size = more.size(); });
  EngineTables::records(*engine).replace_backing(addr, *engine->itable().backing(c->inode.addr()));

  // getattr keeps the 20 buffered bytes instead of measuring a conflict text.
  auto attr = run(engine->getattr(plain->inode));
  ASSERT_TRUE(attr) << debug_string(attr.error());
  EXPECT_EQ(attr->size, more.size());
  auto handle = run(engine->open(plain->inode, OpenFlags::RDONLY));
  ASSERT_TRUE(handle) << debug_string(handle.error());
  EXPECT_EQ(run(engine->read(*handle, 0, 100)).value(), more);
  EXPECT_EQ(engine->itable().attr(addr)->size, more.size());
  EXPECT_TRUE(sent.empty());
}

TEST_F(Attrs, LinkTargetsFromEachKindOfLink) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto stored = lookup(*engine, repo.last().inode, "link");
  ASSERT_TRUE(stored);
  // The stored target is 9 bytes, matching the size that lookup reports for link.
  EXPECT_EQ(run(engine->readlink(stored->inode)).value(), "README.md");

  // A link present only in the local-only tree; its target comes from the node.
  place(*engine, "web", "", "local-link", local_link(*engine, "ten.txt"));
  auto local = lookup(*engine, repo.last().inode, "local-link");
  ASSERT_TRUE(local);
  EXPECT_EQ(run(engine->readlink(local->inode)).value(), "ten.txt");

  // Links the engine made keep their targets in its own buffers.
  InodeRef made = make_child(*engine, repo.addr(), "made-link", InodeType::kSymlink);
  // The explicit length 7 keeps the string's last byte, which readlink must return unchanged.
  engine->synthetic_contents().insert(made.addr(), std::string("target\xff", 7));
  EXPECT_EQ(run(engine->readlink(made)).value(), std::string("target\xff", 7));
  InodeRef bare = make_child(*engine, repo.addr(), "bare-link", InodeType::kSymlink);
  // Nothing was inserted for bare, so readlink answers empty instead of failing and logs one event
  // whose only field, addr, names the inode.
  EXPECT_EQ(run(engine->readlink(bare)).value(), "");
  auto empty = sink->events_matching("readlink: no blob content, returning empty");
  ASSERT_EQ(empty.size(), 1u);
  ASSERT_EQ(empty[0].fields.size(), 1u);
  EXPECT_EQ(empty[0].fields[0].first, "addr");
  EXPECT_EQ(tracing::to_string(empty[0].fields[0].second), std::to_string(bare.addr()));

  // A local-only node that is no link.
  InodeRef odd = make_child(*engine, repo.addr(), "odd-link", InodeType::kSymlink,
                            InodeBacking::local_only(local_file(*engine, "not a link")));
  // The node is typed as a link but backed by a local file node, so readlink reports an internal
  // fault.
  EXPECT_EQ(fault_message(run(engine->readlink(odd)).error()), "itable lookup failed on active inode");
}

TEST_F(Attrs, ReadlinkOfAnythingButALinkIsRefusedBeforeAnyRead) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto readme = lookup(*engine, repo.last().inode, "README.md");
  auto src = lookup(*engine, repo.last().inode, "src");
  ASSERT_TRUE(readme && src);
  // The count is taken after the lookups, so only readlink could change it; equal counts show the
  // refusal comes before any fetch.
  const auto blobs_before = control().count("GetBlob");
  for (const EntryRef* entry : {&*readme, &*src}) {
    const std::string name = *engine->itable().name(entry->inode.addr());
    auto target = run(engine->readlink(entry->inode));
    ASSERT_FALSE(target);
    // Compared through debug_string, so both the error kind and its message must match.
    EXPECT_EQ(debug_string(target.error()), debug_string(LlError::invalid_argument("inode is not a symlink"))) << name;
  }
  EXPECT_EQ(control().count("GetBlob"), blobs_before);
}

}  // namespace
}  // namespace kivo::core::ll::testing
