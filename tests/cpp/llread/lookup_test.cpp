// Lookup against the local service: organisations under the root, repositories under an
// organisation (mount filter, configured revisions, repository time), and names inside a
// repository (stored entries, conflicts, ignore rules, the local-only tree, invalid names).
#include "llread/read_fixture.hpp"

#include <thread>

#include "core/kivo_data/kivo_data.hpp"
#include "core/kivo_data/prefetch.hpp"
#include "patience.hpp"
#include "core/kivo_ll/tables/engine_tables.hpp"

namespace kivo::core::ll::testing {
namespace {

// Adds nothing to ReadSideTest; each test builds its own engine.
class Lookup : public ReadSideTest {};

// Names under the root come from the organisation map. A known name gets the map's number and the
// table's attributes; an unknown one gets PathNotFound and one trace event. Neither asks the
// service anything.
TEST_F(Lookup, OrganisationsUnderTheRoot) {
  auto sink = std::make_shared<tracing::CapturingSink>();
  tracing::ScopedSink scoped(sink);
  auto engine = make_engine();
  InodeRef root = engine->root();

  auto acme = lookup(*engine, root, "acme");
  ASSERT_TRUE(acme) << debug_string(acme.error());
  EXPECT_EQ(acme->inode.addr(), *engine->org_map().addr_of("acme"));
  EXPECT_EQ(acme->attr, *engine->itable().attr(acme->inode.addr()));
  EXPECT_EQ(acme->attr.parent, std::optional<InodeNo>(kRootIno));

  auto missing = lookup(*engine, root, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(debug_string(missing.error()), debug_string(LlError::path_not_found(kRootIno, "nope")));
  EXPECT_EQ(sink->events_matching("failed to find org ino addr").size(), 1u);
  EXPECT_EQ(total_calls(), 0u) << "the root branch asks the service nothing";
}

TEST_F(Lookup, RepositoryRootIsMadeOnceAndShowsItsFirstLookupTime) {
  auto engine = make_engine();
  // Read before the walk; the exact equalities below expect the fixture's clock to stay put until
  // advance is called.
  const WallTime first_seen = clock().now_wall();
  Walked repo = walk(*engine, {"acme", "web"});
  ASSERT_EQ(repo.steps.size(), 2u);
  const InodeAttr& attr = repo.last().attr;
  EXPECT_EQ(attr.itype, InodeType::kDirectory);
  EXPECT_EQ(attr.perm, 0755);
  EXPECT_EQ(attr.size, 0u);
  EXPECT_EQ(attr.crtime, first_seen);
  EXPECT_EQ(attr.mtime, first_seen);
  // Repository times are keyed "org/repo".
  EXPECT_EQ(engine->repo_times().get("acme/web"), std::optional<WallTime>(first_seen));

  // After 30 seconds the same lookup returns the same number and unchanged attributes. The walk's
  // reference and this one make a count of 2, and the stored time is not refreshed.
  clock().advance(std::chrono::seconds(30));
  // Looked up again while held: the same inode, unchanged, counted twice.
  auto again = lookup(*engine, repo.steps[0].inode, "web");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->inode.addr(), repo.addr());
  EXPECT_EQ(again->attr, attr);
  EXPECT_EQ(engine->itable().refcount(repo.addr()), std::optional<std::uint64_t>(2));
  EXPECT_EQ(engine->repo_times().get("acme/web"), std::optional<WallTime>(first_seen));

  // Children made later carry the repository's time.
  auto readme = lookup(*engine, repo.last().inode, "README.md");
  // README.md is made after the clock moved, yet its times are the repository's first_seen, not
  // now.
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->attr.mtime, first_seen);
  EXPECT_EQ(readme->attr.crtime, first_seen);
}

TEST_F(Lookup, OneNameTwiceIsOneInodeCountedTwice) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto first = lookup(*engine, repo.last().inode, "src");
  auto second = lookup(*engine, repo.last().inode, "src");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->inode.addr(), second->inode.addr());
  // Two lookups of one name give one record with a count of 2.
  EXPECT_EQ(engine->itable().refcount(first->inode.addr()), std::optional<std::uint64_t>(2));

  // Dropped, the inode goes; the name keeps its number.
  const InodeNo addr = first->inode.addr();
  // Releasing both references removes the record; a later lookup gets the same number back, so the
  // name's number outlives its record.
  first->inode.release();
  second->inode.release();
  EXPECT_FALSE(engine->itable().contains(addr));
  auto third = lookup(*engine, repo.last().inode, "src");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->inode.addr(), addr);
}

TEST_F(Lookup, ARepositoryOutsideTheMountListIsRefusedBeforeAnyCall) {
  EngineConfig c = config();
  // Only "web" is mounted. "api" exists on the service and "no-such-repo" does not, yet both are
  // refused with not_mounted without any call.
  c.orgs[0].mounted_repos = RepoNameSet{"web"};
  auto engine = make_engine(std::move(c));
  auto acme = lookup(*engine, engine->root(), "acme");
  ASSERT_TRUE(acme);
  for (const char* name : {"api", "no-such-repo"}) {
    auto refused = lookup(*engine, acme->inode, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(debug_string(refused.error()), debug_string(LlError::not_mounted("acme", name)));
  }
  EXPECT_EQ(total_calls(), 0u);
  EXPECT_TRUE(lookup(*engine, acme->inode, "web"));
}

TEST_F(Lookup, ConfiguredRevisionsStillNeedTheRepositoryList) {
  EngineConfig c = config();
  // "ghost" is not in the service's repository list, and "pinned" is read at bookmark v2.
  c.orgs[0].repos = {{"ghost", client::Revision::bookmark("main")}, {"pinned", client::Revision::bookmark("v2")}};
  auto engine = make_engine(std::move(c));
  auto acme = lookup(*engine, engine->root(), "acme");
  ASSERT_TRUE(acme);

  auto ghost = lookup(*engine, acme->inode, "ghost");
  ASSERT_FALSE(ghost);
  const auto* data_error = ghost.error().get_if<LlError::Data>();
  ASSERT_NE(data_error, nullptr) << debug_string(ghost.error());
  // A configured name still has to be listed. The error is the data layer's RepoNotFound, no
  // repository state is opened and no time is recorded.
  EXPECT_TRUE(std::holds_alternative<DataError::RepoNotFound>(data_error->error.value)) << to_string(data_error->error);
  EXPECT_FALSE(engine->data()->repo_state("acme", "ghost")) << "the repository is not opened";
  EXPECT_FALSE(engine->repo_times().contains("acme/ghost"));

  // The configured bookmark, not the default one.
  Walked pinned = walk(*engine, {"acme", "pinned", "v2.txt"});
  // Three steps show that v2.txt, present only at bookmark v2, was found.
  EXPECT_EQ(pinned.steps.size(), 3u);
}

TEST_F(Lookup, PermissionBitsAndTypesOfStoredEntries) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  struct Case {
    const char* name;
    std::uint16_t perm;
    InodeType itype;
    std::uint64_t size;
  };
  // Permissions follow the stored mode (run.sh is stored 100755). A link reports 0777 and the size
  // of its 9-byte target; a directory reports 0755 and size 0.
  for (const Case& c : {Case{"README.md", 0644, InodeType::kFile, 12}, Case{"run.sh", 0755, InodeType::kFile, 10},
                        Case{"link", 0777, InodeType::kSymlink, 9}, Case{"src", 0755, InodeType::kDirectory, 0}}) {
    SCOPED_TRACE(c.name);
    auto found = lookup(*engine, repo.last().inode, c.name);
    ASSERT_TRUE(found) << debug_string(found.error());
    EXPECT_EQ(found->attr.perm, c.perm);
    EXPECT_EQ(found->attr.itype, c.itype);
    EXPECT_EQ(found->attr.size, c.size);
    // Every entry's parent is the repository root, and its owner ids come from the config.
    EXPECT_EQ(found->attr.parent, std::optional<InodeNo>(repo.addr()));
    EXPECT_EQ(found->attr.addr, found->inode.addr());
    EXPECT_EQ(found->attr.uid, engine->config().uid);
    EXPECT_EQ(found->attr.gid, engine->config().gid);
  }
}

TEST_F(Lookup, ParentsThatCannotHaveTheChild) {
  auto engine = make_engine();
  Walked web = walk(*engine, {"acme", "web"});
  Walked conf = walk(*engine, {"acme", "conf"});
  auto readme = lookup(*engine, web.last().inode, "README.md");
  auto conflicted = lookup(*engine, conf.last().inode, "c.txt");
  ASSERT_TRUE(readme && conflicted);
  // A local-only file at the repository root, used below as a parent.
  place(*engine, "web", "", "scratch", local_file(*engine, "local"));
  auto scratch = lookup(*engine, web.last().inode, "scratch");
  ASSERT_TRUE(scratch);
  // Resolving under a number that was never inserted reports Stale.
  InodeRef gone = engine->inode_ref(987654);  // never in the table
  // A directory a switch or a removal retired while a walk held it: a record made below it from
  // its old tree would stay attached under a parent nothing reaches any more.
  auto retired = lookup(*engine, web.last().inode, "src");
  ASSERT_TRUE(retired);
  // Marks src detached directly in the records, as a retired directory would be.
  EngineTables::records(*engine).update(retired->inode.addr(), [](Inode& i) { i.detached = true; });
  const std::string retired_stale = "not a fault: Stale { addr: " + std::to_string(retired->inode.addr()) + " }";

  struct Case {
    const char* what;
    const InodeRef* parent;
    std::string fault;  // empty: PathNotFound naming the parent
    // The retired case uses "main.c", a name src really holds, so its refusal comes from the
    // detachment and not from a missing name.
    std::string name = "x";
  };
  // Stored and conflicted files fault as non-directories. Unknown or detached parents give Stale,
  // which is not a fault. A local-only file, or a directory lacking the name, gives PathNotFound.
  for (const Case& c : {Case{"a stored file", &readme->inode, "resolving a child against a non-directory inode"},
                        Case{"a conflicted file", &conflicted->inode, "conflicted OID used as directory backing"},
                        Case{"an inode not in the table", &gone, "not a fault: Stale { addr: 987654 }"},
                        Case{"a retired directory", &retired->inode, retired_stale, "main.c"},
                        Case{"a local-only file", &scratch->inode, ""},
                        Case{"a directory without the name", &web.last().inode, ""}}) {
    SCOPED_TRACE(c.what);
    // The table size is taken before each lookup so a failed lookup can be shown to insert
    // nothing.
    const std::size_t inodes = engine->itable().size();
    auto child = lookup(*engine, *c.parent, c.name);
    ASSERT_FALSE(child);
    if (c.fault.empty()) {
      // Every case with an empty fault uses the default name "x".
      EXPECT_EQ(debug_string(child.error()), debug_string(LlError::path_not_found(c.parent->addr(), "x")));
    } else {
      EXPECT_EQ(fault_message(child.error()), c.fault);
    }
    EXPECT_EQ(engine->itable().size(), inodes) << "nothing is inserted on failure";
  }
}

TEST_F(Lookup, StoredNamesShadowLocalOnesAndLocalNamesComeFromTheLocalTree) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  // The local README.md is longer than the stored one, yet the lookup still reports 12 bytes and a
  // Tracked backing, so the stored entry wins.
  place(*engine, "web", "", "README.md", local_file(*engine, "local readme, longer than the stored one"));
  place(*engine, "web", "", "notes", local_file(*engine, "1234567", 0600));
  // "made" is a local directory holding inner.txt; unlike the other local names, it is found with
  // a Synthetic backing.
  place(*engine, "web", "", "made", EphemeralNode::new_dir(0750));
  place(*engine, "web", "made", "inner.txt", local_file(*engine, "in"));
  // Still found from the local tree despite the ignore rule, with a LocalOnly backing and size 0.
  place(*engine, "web", "", "tmp", EphemeralNode::new_dir(0755));  // ignored by "tmp/"
  place(*engine, "web", "", "ln", local_link(*engine, "notes"));

  auto readme = lookup(*engine, repo.last().inode, "README.md");
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->attr.size, 12u);
  EXPECT_NE(backing(*engine, readme->inode.addr())->get_if<InodeBacking::Tracked>(), nullptr);

  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint16_t perm;
    InodeType itype;
    bool synthetic;  // else LocalOnly
  };
  // notes keeps its 7 bytes and mode 0600, and ln's size is that of its 5-byte target "notes";
  // every case takes the repository's mtime.
  for (const Case& c : {Case{"notes", 7, 0600, InodeType::kFile, false},
                        Case{"made", 1, 0750, InodeType::kDirectory, true},
                        Case{"tmp", 0, 0755, InodeType::kDirectory, false},
                        Case{"ln", 5, 0777, InodeType::kSymlink, false}}) {
    SCOPED_TRACE(c.name);
    auto found = lookup(*engine, repo.last().inode, c.name);
    ASSERT_TRUE(found) << debug_string(found.error());
    EXPECT_EQ(found->attr.size, c.size);
    EXPECT_EQ(found->attr.perm, c.perm);
    EXPECT_EQ(found->attr.itype, c.itype);
    EXPECT_EQ(found->attr.mtime, repo.last().attr.mtime);
    auto b = backing(*engine, found->inode.addr());
    // Exactly one of Synthetic and LocalOnly holds for each case.
    EXPECT_EQ(b->get_if<InodeBacking::Synthetic>() != nullptr, c.synthetic);
    EXPECT_EQ(b->get_if<InodeBacking::LocalOnly>() != nullptr, !c.synthetic);
  }

  // Below a synthetic directory the children are found again by path.
  Walked inner = walk(*engine, {"acme", "web", "made", "inner.txt"});
  // Four steps show that inner.txt (2 bytes) was found below the synthetic directory; an absent
  // name there is PathNotFound naming made.
  ASSERT_EQ(inner.steps.size(), 4u);
  EXPECT_EQ(inner.last().attr.size, 2u);
  auto missing = lookup(*engine, inner.steps[2].inode, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(debug_string(missing.error()), debug_string(LlError::path_not_found(inner.steps[2].inode.addr(), "nothing")));
}

TEST_F(Lookup, ConflictedFilesAreBackedByTheirSides) {
  auto engine = make_engine();
  Walked conf = walk(*engine, {"acme", "conf"});
  auto conflicts = engine->data()->conflict_map("acme", "conf");
  ASSERT_TRUE(conflicts);
  // The data layer's conflict map for the change must list c.txt, whose sides are compared with
  // the backing below.
  ASSERT_EQ(conflicts->count("c.txt"), 1u);

  auto c = lookup(*engine, conf.last().inode, "c.txt");
  ASSERT_TRUE(c);
  const std::optional<InodeBacking> tracked_backing = backing(*engine, c->inode.addr());
  const auto* tracked = tracked_backing->get_if<InodeBacking::Tracked>();
  ASSERT_NE(tracked, nullptr);
  // The Tracked oid is the sides from the map, not a blob.
  EXPECT_EQ(tracked->oid, BackingOid{conflicts->at("c.txt")});

  // Ignored and conflicted: ignored-tracked, still holding the sides, with no local copy.
  auto both = lookup(*engine, conf.last().inode, "both.log");
  ASSERT_TRUE(both);
  const std::optional<InodeBacking> ignored_backing = backing(*engine, both->inode.addr());
  const auto* ignored = ignored_backing->get_if<InodeBacking::IgnoredTracked>();
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->oid, BackingOid{conflicts->at("both.log")});
  // both.log is ignored, so its backing is IgnoredTracked; no local copy was placed, so local is
  // null.
  EXPECT_EQ(ignored->local, nullptr);

  auto plain = lookup(*engine, conf.last().inode, "plain.txt");
  ASSERT_TRUE(plain);
  const std::optional<InodeBacking> plain_backing_backing = backing(*engine, plain->inode.addr());
  const auto* plain_backing = plain_backing_backing->get_if<InodeBacking::Tracked>();
  ASSERT_NE(plain_backing, nullptr);
  // plain.txt has no conflict and holds a Blob oid.
  EXPECT_TRUE(std::holds_alternative<BackingOid::Blob>(plain_backing->oid.value));
}

// An ignored stored file's local copy is attached when its record is made again, while a file not
// covered by the ignore rules keeps reading from the service.
TEST_F(Lookup, AnIgnoredStoredFileGetsItsLocalCopyBackWhenItsInodeIsMadeAgain) {
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  auto log = lookup(*engine, repo.last().inode, "debug.log");
  ASSERT_TRUE(log);
  const InodeNo addr = log->inode.addr();
  const std::optional<InodeBacking> first_backing = backing(*engine, addr);
  const auto* first = first_backing->get_if<InodeBacking::IgnoredTracked>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->local, nullptr);
  // The oid is kept to show that the rebuilt record holds the same one.
  const BackingOid stored = first->oid;

  // The write side keeps a written ignored file's copy in the local-only tree.
  auto copy = local_file(*engine, "written locally\n");
  place(*engine, "web", "", "debug.log", copy);
  // Releasing the only reference removes the record, so the next lookup builds a new one that can
  // pick up the placed copy.
  log->inode.release();
  ASSERT_FALSE(engine->itable().contains(addr));

  auto again = lookup(*engine, repo.last().inode, "debug.log");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->inode.addr(), addr);
  const std::optional<InodeBacking> attached_backing = backing(*engine, addr);
  const auto* attached = attached_backing->get_if<InodeBacking::IgnoredTracked>();
  ASSERT_NE(attached, nullptr);
  // Compares pointers: the record holds the very node that was placed.
  EXPECT_EQ(attached->local, copy);
  EXPECT_EQ(attached->oid, stored);
  auto handle = run(engine->open(again->inode, OpenFlags::RDONLY));
  ASSERT_TRUE(handle);
  EXPECT_EQ(run(engine->read(*handle, 0, 100)).value(), "written locally\n");

  // Not for a file the ignore rules do not cover: a stored file reads from the service.
  place(*engine, "web", "", "ten.txt", local_file(*engine, "shadowed"));
  auto ten = lookup(*engine, repo.last().inode, "ten.txt");
  ASSERT_TRUE(ten);
  // ten.txt is not ignored, so the local node is passed over and the backing stays Tracked.
  EXPECT_NE(backing(*engine, ten->inode.addr())->get_if<InodeBacking::Tracked>(), nullptr);
}

// The attributes answered without a handle are those a lookup and getattr would give, the
// record is not left in the table, and what only getattr can measure (a conflicted file) is
// left to them.
TEST_F(Lookup, AttributesWithoutAHandleAreThoseOfLookupAndGetattr) {
  auto engine = make_engine();
  Walked web = walk(*engine, {"acme", "web"});
  Walked conf = walk(*engine, {"acme", "conf"});
  // An ignored file written here: its size and mode come from its local copy.
  place(*engine, "web", "", "debug.log", local_file(*engine, "written locally, longer than stored\n", 0600));
  struct Case {
    const Walked* dir;
    const char* name;
    bool answered;
  };
  // c.txt is not answered because only getattr measures its conflict text; no-such-name is not
  // answered because lookup itself fails.
  const Case cases[] = {
      {&web, "README.md", true}, {&web, "src", true},        {&web, "debug.log", true},
      {&conf, "plain.txt", true}, {&conf, "c.txt", false},   {&web, "no-such-name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InodeRef& dir = c.dir->last().inode;
    // A lookup made and let go: the directory is listed and its rules loaded, the record evicted.
    auto first = lookup(*engine, dir, c.name);
    std::optional<InodeAttr> expected;
    // A successful lookup's getattr gives the expected answer; releasing the handle removes the
    // record, so lookup_attr_now must answer without it.
    if (first) {
      auto attr = run(engine->getattr(first->inode));
      ASSERT_TRUE(attr);
      expected = *attr;
      const InodeNo addr = first->inode.addr();
      first->inode.release();
      ASSERT_FALSE(engine->itable().contains(addr));
    }
    const std::optional<InodeAttr> now = engine->lookup_attr_now(dir, c.name);
    EXPECT_EQ(now.has_value(), c.answered);
    if (now) {
      // expected is set here because every answered case also succeeded in the lookup above.
      EXPECT_EQ(*now, *expected);
      EXPECT_FALSE(engine->itable().contains(now->addr)) << "no record is left behind";
    }
    // While a handle keeps the record, the record itself answers.
    auto held = lookup(*engine, dir, c.name);
    if (held && c.answered) {
      // With the record held, lookup_attr_now returns the held lookup's attributes.
      EXPECT_EQ(engine->lookup_attr_now(dir, c.name), std::optional<InodeAttr>(held->attr));
    }
  }
  EXPECT_EQ(engine->lookup_attr_now(engine->root(), "acme"), std::nullopt) << "only names inside a repository";
}

TEST_F(Lookup, EntriesWithInvalidNamesAreSkippedWithAWarning) {
  auto sink = std::make_shared<tracing::CapturingSink>(tracing::Level::Warn);
  tracing::ScopedSink scoped(sink);
  auto engine = make_engine();
  Walked repo = walk(*engine, {"acme", "web"});
  // A listing the service should never send, served from the trees cache.
  client::TreeId fake;
  // An id filled with one repeated byte; the listing below is put into the trees cache under it.
  fake.bytes.fill(0xab);
  // Builds a blob entry whose size serves only to tell the entries apart.
  auto entry = [](std::string name, std::uint64_t size) {
    client::RepoTreeEntry e;
    e.name = std::move(name);
    e.oid = BackingOid{BackingOid::Blob{}};
    e.size = size;
    e.mode = 100644;
    return e;
  };
  // Five invalid names (empty, ".", "..", one holding a slash and one holding a NUL byte), plus
  // "good" twice with sizes 6 and 7.
  engine->data()->trees()->insert(
      fake, std::make_shared<const TreeListing>(TreeListing{entry("", 1), entry(".", 2), entry("..", 3),
                                                            entry("a/b", 4), entry(std::string("n\0l", 3), 5),
                                                            entry("good", 6), entry("good", 7)}));
  // A directory backed by the fake tree, so its listing comes from the cache.
  InodeRef dir = make_child(*engine, repo.addr(), "odd", InodeType::kDirectory, InodeBacking::tracked_tree(fake));

  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("n\0l", 3)}) {
    auto found = lookup(*engine, dir, name);
    ASSERT_FALSE(found);
    // Each invalid name is simply not found, rather than failing with another kind of error.
    EXPECT_TRUE(found.error().is<LlError::PathNotFound>()) << debug_string(found.error());
  }
  auto good = lookup(*engine, dir, "good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->attr.size, 6u) << "the first of two equal names";

  auto warnings = sink->events_matching("skipping tree entry");
  // Five warnings, one per invalid entry; the duplicate "good" raises none.
  ASSERT_EQ(warnings.size(), 5u) << "once per entry, when the tree is first read";
  std::vector<std::string> names;
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, tracing::Level::Warn);
    for (const auto& [key, value] : w.fields)
      if (key == "name") names.push_back(tracing::to_string(value));
  }
  // The NUL byte appears escaped in the logged name.
  EXPECT_EQ(names, (std::vector<std::string>{"", ".", "..", "a/b", "n\\x00l"}));

  auto listing = run(engine->opendir(dir));
  ASSERT_TRUE(listing);
  std::vector<std::string> listed;
  for (const auto& e : listing->entries) listed.push_back(e.name);
  // Listings keep both copies of "good", while lookup answers with the first.
  EXPECT_EQ(listed, (std::vector<std::string>{"good", "good"})) << "listings skip them too";
  // After the lookups and a listing the count is still five, so the tree was read and warned about
  // once.
  EXPECT_EQ(sink->events_matching("skipping tree entry").size(), 5u) << "the tree is indexed once";
}

// With prefetch on, looking up a directory starts a background walk. Here it walks vendor, an
// ignored directory, and lib.c's blob ends up in the memory cache.
TEST_F(Lookup, DirectoriesAreHandedToThePrefetcherIgnoredOnesToo) {
  EngineConfig c = config();
  c.prefetch.enabled = true;
  auto engine = make_engine(std::move(c));
  ASSERT_NE(engine->prefetcher(), nullptr);
  Walked vendor = walk(*engine, {"acme", "web", "vendor"});
  ASSERT_EQ(vendor.steps.size(), 3u);
  EXPECT_NE(backing(*engine, vendor.addr())->get_if<InodeBacking::IgnoredTracked>(), nullptr);
  // lib.c's blob id comes from the service's own tree at bookmark main.
  const auto tree = control().tree("acme", "web", devserver::Revision::of_bookmark("main")).value();
  const auto lib = tree.find("vendor/lib.c");
  ASSERT_TRUE(lib);
  const client::BlobId lib_id(lib->oid.bytes);
  // The walk runs in the background: its blob arrives in the cache.
  EXPECT_TRUE(wait_for_state([&] { return engine->data()->blobs()->memory_holds(lib_id); }));
}

}  // namespace
}  // namespace kivo::core::ll::testing
