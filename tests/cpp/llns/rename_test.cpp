// rename against the local service: refused across repositories, local moves of ignored
// entries (a stored one stays on the service, hidden here) and of directories only the
// local-only tree holds, service moves of stored entries
// (their buffered content stored first), and the names and records that follow a move.
#include <algorithm>

#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

using namespace std::chrono_literals;

class RenameTest : public NamespaceTest {};

TEST_F(RenameTest, AcrossRepositoriesOrOrganisationsIsRefusedBeforeAnythingIsSent) {
  auto e = engine();
  Repo web = open_repo(*e);
  Repo api = open_repo(*e, "acme", "api");
  Repo other = open_repo(*e, "other", "web");
  auto local = run(e->create(web.root, "x.log", 0644));
  ASSERT_TRUE(local);
  const std::uint64_t calls = total_calls();
  struct Case {
    const char* name;
    const InodeRef* to;
  };
  for (const Case& c : {Case{"other repository", &api.root}, Case{"other organisation", &other.root}}) {
    for (const char* source : {"README.md", "x.log"}) {
      SCOPED_TRACE(std::string(c.name) + " " + source);
      auto r = run(e->rename(web.root, source, *c.to, source));
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_error(r.error(), LlError::Unsupported{"rename across repositories"}));
      EXPECT_EQ(to_string(r.error()), "'rename across repositories' is not supported");
    }
  }
  EXPECT_EQ(total_calls(), calls);
  EXPECT_TRUE(local_node(*e, "x.log"));
  EXPECT_FALSE(local_node(*e, "x.log", "acme", "api"));
  EXPECT_EQ(e->namespace_state().number_if_known(web.root.addr(), "x.log"), local->attr.addr);
}

// An ignored entry moves inside the local-only tree, making the destination's local
// directories; it keeps its number, and its record, its name and both parents follow.
TEST_F(RenameTest, IgnoredEntryMovesLocallyIntoMissingDirectories) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  InodeRef lib = child(*e, repo, src, "lib");
  auto made = run(e->create(repo.root, "x.log", 0644));
  ASSERT_TRUE(made);
  NodeRef node = local_node(*e, "x.log");
  ASSERT_FALSE(local_node(*e, "src/lib"));
  clock().advance(4s);
  auto moved = run(e->rename(repo.root, "x.log", lib, "y.log"));
  ASSERT_TRUE(moved) << why(moved);
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_FALSE(local_node(*e, "x.log"));
  EXPECT_EQ(local_node(*e, "src/lib/y.log"), node);
  EXPECT_EQ(e->namespace_state().number_if_known(lib.addr(), "y.log"), made->attr.addr);
  EXPECT_FALSE(e->namespace_state().number_if_known(repo.root.addr(), "x.log"));
  EXPECT_EQ(e->resolve_repo_location(made->attr.addr)->path, "src/lib/y.log");
  EXPECT_EQ(e->itable().attr(repo.root.addr())->mtime, clock().now_wall());
  EXPECT_EQ(e->itable().attr(lib.addr())->mtime, clock().now_wall());
}

// Onto a local name that exists: that entry is replaced, and an inode still held on it no
// longer names anything.
TEST_F(RenameTest, IgnoredEntryReplacesTheDestination) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto a = run(e->create(repo.root, "a.log", 0644));
  auto b = run(e->create(repo.root, "b.log", 0644));
  ASSERT_TRUE(a && b);
  NodeRef a_node = local_node(*e, "a.log");
  ASSERT_TRUE(run(e->rename(repo.root, "a.log", repo.root, "b.log")));
  EXPECT_EQ(local_node(*e, "b.log"), a_node);
  EXPECT_EQ(e->namespace_state().number_if_known(repo.root.addr(), "b.log"), a->attr.addr);
  EXPECT_EQ(e->itable().detached(b->attr.addr), true);
  EXPECT_EQ(e->itable().detached(a->attr.addr), false);
}

// A local-only entry cannot take a stored entry's place (the stored one would still be found
// there), unless the ignore rules keep that place local too: the stored entry stays on the
// service, hidden here, and the local one is found in its place.
TEST_F(RenameTest, LocalEntryOntoAStoredOneOnlyWhereTheRulesKeepItLocal) {
  auto e = engine();
  Repo repo = open_repo(*e);
  ASSERT_TRUE(run(e->create(repo.root, "x.log", 0644, "local\n")));
  NodeRef node = local_node(*e, "x.log");
  const auto stored = service_tree();
  auto refused = run(e->rename(repo.root, "x.log", repo.root, "README.md"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "'moving a local-only entry onto a stored one' is not supported");
  EXPECT_EQ(local_node(*e, "x.log"), node);

  auto moved = run(e->rename(repo.root, "x.log", repo.root, "app.log"));
  ASSERT_TRUE(moved) << why(moved);
  EXPECT_EQ(local_node(*e, "app.log"), node);
  EXPECT_EQ(content_of(*e, repo.root, "app.log"), "local\n");
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_EQ(service_tree(), stored);
}

// A stored file the ignore rules keep local is local-only: it moves here only (on a read-only
// mount too), with its local copy if it was changed here, else with a copy of its stored
// content, wherever it goes; the service keeps it at its old path, which is gone here.
TEST_F(RenameTest, IgnoredStoredFileMovesHereOnly) {
  for (const auto mode : {client::AccessMode::kReadWrite, client::AccessMode::kReadOnly}) {
    for (const bool written : {false, true}) {
      for (const char* to : {"kept.log", "app.txt"}) {
        SCOPED_TRACE(std::string(mode == client::AccessMode::kReadOnly ? "ro " : "rw ") + (written ? "written " : "") + to);
        server().reset(true);
        auto e = engine(mode);
        Repo repo = open_repo(*e);
        InodeRef file = child(*e, repo, repo.root, "app.log");
        const std::string content = written ? "changed here\n" : "stored log\n";
        if (written) {
          ASSERT_TRUE(run(e->write(file.addr(), 0, content)));
        }
        const auto stored = service_tree();
        control().reset();
        auto moved = run(e->rename(repo.root, "app.log", repo.root, to));
        ASSERT_TRUE(moved) << why(moved);
        EXPECT_EQ(mutation_calls(), 0u);
        EXPECT_EQ(service_tree(), stored);
        EXPECT_EQ(e->namespace_state().number_if_known(repo.root.addr(), to), file.addr());
        EXPECT_EQ(content_of(*e, repo.root, to), content);
        file = InodeRef();  // evicted: a fresh lookup finds the moved copy, and nothing at the old name
        EXPECT_EQ(content_of(*e, repo.root, to), content);
        auto old = run(e->lookup(repo.root, "app.log"));
        ASSERT_FALSE(old);
        EXPECT_TRUE(is_error(old.error(), LlError::PathNotFound{repo.root.addr(), "app.log"}));
        const std::vector<std::string> names = listed(*e, repo.root);
        EXPECT_EQ(std::count(names.begin(), names.end(), "app.log"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), std::string(to)), 1);
        EXPECT_EQ(mutation_calls(), 0u);
      }
    }
  }
}

// A stored entry moved onto a local-only one replaces it: the local node goes, so it is never
// taken for the moved file's local copy.
TEST_F(RenameTest, StoredEntryReplacesALocalOne) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto made = run(e->create(repo.root, "x.log", 0644));
  ASSERT_TRUE(made);
  ASSERT_TRUE(run(e->write(made->attr.addr, 0, "local")));
  ASSERT_TRUE(local_node(*e, "x.log"));
  InodeRef readme = child(*e, repo, repo.root, "README.md");
  auto moved = run(e->rename(repo.root, "README.md", repo.root, "x.log"));
  ASSERT_TRUE(moved) << why(moved);
  EXPECT_FALSE(local_node(*e, "x.log"));
  EXPECT_TRUE(service_tree().count("x.log"));
  EXPECT_EQ(e->itable().detached(made->attr.addr), true);
}

// Onto itself nothing changes: neither the service nor what the local-only tree holds below a
// stored directory.
TEST_F(RenameTest, OntoItselfChangesNothing) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  ASSERT_TRUE(run(e->mkdir(src.addr(), "gen", 0755)));
  ASSERT_TRUE(run(e->rename(repo.root, "src", repo.root, "src")));
  EXPECT_TRUE(local_node(*e, "src/gen"));
  EXPECT_EQ(mutation_calls(), 0u);
}

// An ignored name that neither the local-only tree nor the stored tree holds (taken by another call
// after the caller looked it up) is not found: a success would report a move that moved nothing.
TEST_F(RenameTest, IgnoredSourceMissingFromTheLocalTreeIsNotFound) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const InodeNo addr = e->child_addr(repo.root.addr(), "ghost.log");
  auto moved = run(e->rename(repo.root, "ghost.log", repo.root, "moved.log"));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is_error(moved.error(), LlError::PathNotFound{repo.root.addr(), "ghost.log"}));
  EXPECT_EQ(e->namespace_state().number_if_known(repo.root.addr(), "ghost.log"), addr);
  EXPECT_FALSE(e->namespace_state().number_if_known(repo.root.addr(), "moved.log"));
  EXPECT_EQ(mutation_calls(), 0u);
}

// A directory made by mkdir that nothing stored is below yet exists only locally: it moves
// there, with what is in it.
TEST_F(RenameTest, DirectoryMadeByMkdirMovesLocally) {
  auto e = engine();
  Repo repo = open_repo(*e);
  auto gen = run(e->mkdir(repo.root.addr(), "gen", 0755));
  ASSERT_TRUE(gen);
  auto inner = run(e->mkdir(gen->inode.addr(), "inner", 0755));
  ASSERT_TRUE(inner);
  auto moved = run(e->rename(repo.root, "gen", repo.root, "out"));
  ASSERT_TRUE(moved) << why(moved);
  EXPECT_EQ(mutation_calls(), 0u);
  EXPECT_FALSE(local_node(*e, "gen"));
  EXPECT_TRUE(local_node(*e, "out/inner"));
  EXPECT_EQ(e->resolve_repo_location(inner->inode.addr())->path, "out/inner");
}

// A stored entry moves on the service; the parents' ids follow the new tree and their times
// move (once in place, each parent across directories).
TEST_F(RenameTest, StoredEntryMovesOnTheService) {
  struct Case {
    std::string from_dir, name, to_dir, new_name;
  };
  for (const Case& c : {Case{"", "README.md", "", "README.txt"}, Case{"src", "main.c", "docs", "main.c"},
                        Case{"", "src", "docs", "code"}}) {
    const std::string from = child_path(c.from_dir, c.name);
    const std::string to = child_path(c.to_dir, c.new_name);
    SCOPED_TRACE(from + " -> " + to);
    server().reset(true);
    auto e = engine();
    Repo repo = open_repo(*e);
    InodeRef from_dir = c.from_dir.empty() ? InodeRef() : child(*e, repo, repo.root, c.from_dir);
    InodeRef to_dir = c.to_dir.empty() ? InodeRef() : child(*e, repo, repo.root, c.to_dir);
    const InodeRef& old_parent = c.from_dir.empty() ? repo.root : from_dir;
    const InodeRef& new_parent = c.to_dir.empty() ? repo.root : to_dir;
    InodeRef entry = child(*e, repo, old_parent, c.name);
    auto want = service_tree();
    for (auto it = want.begin(); it != want.end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        want[to + it->first.substr(from.size())] = it->second;
        it = want.erase(it);
      } else {
        ++it;
      }
    }
    control().reset();
    clock().advance(7s);
    auto moved = run(e->rename(old_parent, c.name, new_parent, c.new_name));
    ASSERT_TRUE(moved) << why(moved);
    EXPECT_EQ(service_tree(), want);
    EXPECT_EQ(snapshot_messages(), std::vector<std::string>{"rename " + from + " -> " + to});
    const auto tree = control().tree("acme", "web");
    for (const InodeRef* p : {&old_parent, &new_parent}) {
      const std::string path = *e->repo_relative_path(p->addr());
      const auto oid = path.empty() ? tree->tree : tree->find(path)->oid;
      EXPECT_EQ(*e->itable().backing(p->addr())->oid(), (BackingOid{BackingOid::Tree{client::TreeId(oid.bytes)}})) << path;
      EXPECT_EQ(e->itable().attr(p->addr())->mtime, clock().now_wall()) << path;
    }
    EXPECT_EQ(e->namespace_state().number_if_known(new_parent.addr(), c.new_name), entry.addr());
    EXPECT_EQ(e->resolve_repo_location(entry.addr())->path, to);
    EXPECT_EQ(e->itable().detached(entry.addr()), false);
  }
}

// A file made in a directory just listed owes its path ids until something needs them; moving
// the directory (or one above it, or into another parent) right after must not leave the moved
// directory with the tree it had before the file: it lists the file and finds it by name.
TEST_F(RenameTest, AMovedDirectoryShowsAFileMadeInItWhileItsIdsWereOwed) {
  struct Case {
    std::string listed, from_dir, name, to_dir, new_name, file_at;  // file_at: below the moved entry
  };
  for (const Case& c : {Case{"docs", "", "docs", "", "manual", ""}, Case{"src/lib", "", "src", "", "source", "lib"},
                        Case{"docs", "", "docs", "full", "docs", ""}, Case{"src/lib", "src", "lib", "docs", "lib2", ""}}) {
    SCOPED_TRACE(c.listed + ": " + child_path(c.from_dir, c.name) + " -> " + child_path(c.to_dir, c.new_name));
    server().reset(true);
    auto e = engine();
    Repo repo = open_repo(*e);
    InodeRef from_dir = c.from_dir.empty() ? InodeRef() : child(*e, repo, repo.root, c.from_dir);
    InodeRef to_dir = c.to_dir.empty() ? InodeRef() : child(*e, repo, repo.root, c.to_dir);
    const InodeRef& old_parent = c.from_dir.empty() ? repo.root : from_dir;
    const InodeRef& new_parent = c.to_dir.empty() ? repo.root : to_dir;
    std::vector<InodeRef> walked;  // the listed directory and those above it
    walked.reserve(8);
    const InodeRef* dir = &repo.root;
    std::string_view rest = c.listed;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      walked.push_back(child(*e, repo, *dir, std::string(rest.substr(0, slash))));
      dir = &walked.back();
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    (void)listed(*e, *dir);
    {
      auto made = run(e->create(*dir, "new.txt", 0644, "new\n"));
      ASSERT_TRUE(made) << why(made);
    }  // nothing of it stays held: it is found again by name

    auto moved = run(e->rename(old_parent, c.name, new_parent, c.new_name));
    ASSERT_TRUE(moved) << why(moved);
    InodeRef there = child(*e, repo, new_parent, c.new_name);
    if (!c.file_at.empty()) there = child(*e, repo, there, c.file_at);
    const std::vector<std::string> names = listed(*e, there);
    EXPECT_NE(std::find(names.begin(), names.end(), "new.txt"), names.end());
    EXPECT_EQ(content_of(*e, there, "new.txt"), "new\n");
    std::string path = child_path(c.to_dir, c.new_name);
    if (!c.file_at.empty()) path += "/" + c.file_at;
    path += "/new.txt";
    EXPECT_EQ(service_tree()[path], stored_file("new\n"));
  }
}

// Content written but not yet stored is stored under the old path first, then moved.
TEST_F(RenameTest, UnflushedContentIsStoredBeforeTheMove) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef file = child(*e, repo, repo.root, "README.md");
  const std::string text = "changed\n";
  ASSERT_TRUE(run(e->write(file.addr(), 0, text)));
  control().reset();
  ASSERT_TRUE(run(e->rename(repo.root, "README.md", repo.root, "doc.md")));
  EXPECT_EQ(snapshot_messages(), (std::vector<std::string>{"write README.md", "rename README.md -> doc.md"}));
  auto tree = service_tree();
  EXPECT_FALSE(tree.contains("README.md"));
  EXPECT_EQ(tree["doc.md"], stored_file(text));
}

// Files below a moved directory that were written before the move are stored where they are
// seen now, under the new path.
TEST_F(RenameTest, DirtyFilesBelowAMovedDirectoryAreStoredAtTheNewPath) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  InodeRef lib = child(*e, repo, src, "lib");
  InodeRef main_c = child(*e, repo, src, "main.c");
  InodeRef util_c = child(*e, repo, lib, "util.c");
  const std::string main_text = "int main(void);\n";
  const std::string util_text = "int util;\n";
  ASSERT_TRUE(run(e->write(main_c.addr(), 0, main_text)));
  ASSERT_TRUE(run(e->write(util_c.addr(), 0, util_text)));
  ASSERT_TRUE(run(e->rename(repo.root, "src", repo.root, "code")));
  const auto report = run(e->flush_all(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(report.flushed, 2u);
  EXPECT_TRUE(report.failures.empty());
  auto tree = service_tree();
  EXPECT_EQ(tree["code/main.c"], stored_file(main_text));
  EXPECT_EQ(tree["code/lib/util.c"], stored_file(util_text));
  for (const auto& [path, what] : tree) EXPECT_FALSE(path.starts_with("src")) << path;
}

// A name the destination had (looked up before) is dropped: the destination now names the
// moved entry, and the replaced file's held inode names nothing.
TEST_F(RenameTest, StaleMappingOfTheDestinationIsDropped) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "README.md");
  InodeRef dst = child(*e, repo, repo.root, "app.log");
  ASSERT_TRUE(run(e->rename(repo.root, "README.md", repo.root, "app.log")));
  EXPECT_EQ(e->namespace_state().number_if_known(repo.root.addr(), "app.log"), src.addr());
  EXPECT_EQ(e->itable().detached(dst.addr()), true);
  EXPECT_EQ(e->itable().name(src.addr()), "app.log");
  EXPECT_EQ(service_tree()["app.log"], stored_file("hello\n"));
}

TEST_F(RenameTest, ReadOnlyMountMovesOnlyLocalEntries) {
  auto e = engine(client::AccessMode::kReadOnly);
  Repo repo = open_repo(*e);
  ASSERT_TRUE(run(e->create(repo.root, "x.log", 0644)));
  ASSERT_TRUE(run(e->rename(repo.root, "x.log", repo.root, "y.log")));
  auto stored = run(e->rename(repo.root, "README.md", repo.root, "r.md"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(to_string(stored.error()), "mount is read-only");
  EXPECT_EQ(mutation_calls(), 0u);
}

}  // namespace
}  // namespace kivo::core::ll::testing
