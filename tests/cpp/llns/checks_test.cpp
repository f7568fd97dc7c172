// What every namespace operation checks before anything else: a parent outside the repositories
// (the root, an organisation) is refused before the local-only tree or the service is touched.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "ns_fixture.hpp"

namespace kivo::core::ll::testing {
namespace {

class ChecksTest : public NamespaceTest {};

TEST_F(ChecksTest, ParentsOutsideRepositoriesAreRefusedFirst) {
  auto e = engine();
  Repo repo = open_repo(*e);
  const std::uint64_t calls = total_calls();
  using Op = std::function<LlResult<void>(KivoLL&, const InodeRef&, const InodeRef&)>;
  auto drop = [](auto&& r) -> LlResult<void> {
    if (!r) return platform::Unexpected(r.error());
    return {};
  };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"create", [&](KivoLL& k, const InodeRef& p, const InodeRef&) { return drop(run(k.create(p, "a.txt", 0644))); }},
      {"symlink", [&](KivoLL& k, const InodeRef& p, const InodeRef&) { return drop(run(k.symlink(p, "l", "README.md"))); }},
      {"unlink", [&](KivoLL& k, const InodeRef& p, const InodeRef&) { return run(k.unlink(p, "web")); }},
      {"mkdir", [&](KivoLL& k, const InodeRef& p, const InodeRef&) { return drop(run(k.mkdir(p.addr(), "d", 0755))); }},
      {"rmdir", [&](KivoLL& k, const InodeRef& p, const InodeRef&) { return run(k.rmdir(p.addr(), "web")); }},
      {"rename from", [&](KivoLL& k, const InodeRef& p, const InodeRef& r) { return run(k.rename(p, "web", r, "b")); }},
      {"rename to", [&](KivoLL& k, const InodeRef& p, const InodeRef& r) { return run(k.rename(r, "README.md", p, "b")); }},
  };
  InodeRef root = e->root();
  LlResult<InodeRef> org = e->org_inode_ref("acme");
  ASSERT_TRUE(org);
  for (const Case& c : cases) {
    for (const InodeRef* parent : {&root, &*org}) {
      SCOPED_TRACE(std::string(c.name) + " under " + std::to_string(parent->addr()));
      LlResult<void> r = c.op(*e, *parent, repo.root);
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_error(r.error(), LlError::OutsideRepoInterior{parent->addr()})) << to_string(r.error());
    }
  }
  EXPECT_EQ(total_calls(), calls);
  EXPECT_TRUE(e->ephemeral()->repo_root("acme", "web")->list_children().empty());
}

// After a revision switch a held directory below the repository root is detached: every
// operation under it answers Stale before anything is sent or made.
TEST_F(ChecksTest, StaleParentsAreRefusedAfterASwitch) {
  auto e = engine();
  Repo repo = open_repo(*e);
  InodeRef src = child(*e, repo, repo.root, "src");
  ASSERT_TRUE(run(e->reset_repo_state("acme", "web")));
  ASSERT_EQ(e->itable().detached(src.addr()), true);
  const std::uint64_t calls = total_calls();
  using Op = std::function<LlResult<void>(KivoLL&)>;
  auto drop = [](auto&& r) -> LlResult<void> {
    if (!r) return platform::Unexpected(r.error());
    return {};
  };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"create", [&](KivoLL& k) { return drop(run(k.create(src, "a.txt", 0644))); }},
      {"symlink", [&](KivoLL& k) { return drop(run(k.symlink(src, "l", "x"))); }},
      {"unlink", [&](KivoLL& k) { return run(k.unlink(src, "main.c")); }},
      {"mkdir", [&](KivoLL& k) { return drop(run(k.mkdir(src.addr(), "d", 0755))); }},
      {"rmdir", [&](KivoLL& k) { return run(k.rmdir(src.addr(), "lib")); }},
      {"rename from", [&](KivoLL& k) { return run(k.rename(src, "main.c", repo.root, "m.c")); }},
      {"rename to", [&](KivoLL& k) { return run(k.rename(repo.root, "README.md", src, "r.md")); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    LlResult<void> r = op(*e);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_error(r.error(), LlError::Stale{src.addr()})) << to_string(r.error());
  }
  EXPECT_EQ(total_calls(), calls);
  EXPECT_FALSE(local_node(*e, "src"));
}

// A namespace mutation runs in its repository's turn: it waits while another holds the turn, runs
// at once when handed the held turn, and refuses a held turn of another repository (it would
// wait for a second turn beside the first).
TEST_F(ChecksTest, MutationsTakeTheirRepositorysTurn) {
  auto e = engine();
  Repo repo = open_repo(*e);
  RepoTurn held = run(e->take_turn(repo.org, repo.name));
  ASSERT_TRUE(held);

  auto done = std::make_shared<std::promise<LlResult<EntryRef>>>();
  std::future<LlResult<EntryRef>> waiting = done->get_future();
  const InodeNo root = repo.root.addr();
  asio::co_spawn(rt::Runtime::global().executor(), e->mkdir(root, "queued", 0755),
                 [done](std::exception_ptr, LlResult<EntryRef> made) { done->set_value(std::move(made)); });
  LlResult<EntryRef> handed = run(e->mkdir(root, "handed", 0755, &held));
  ASSERT_TRUE(handed) << to_string(handed.error());
  // Never done while the turn is held (the bound only ends the look).
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(local_node(*e, "queued"));

  RepoTurn other = run(e->take_turn(repo.org, repo.name + "-other"));
  LlResult<EntryRef> refused = run(e->mkdir(root, "elsewhere", 0755, &other));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LlError::Unsupported>()) << to_string(refused.error());

  held = RepoTurn{};
  LlResult<EntryRef> queued = waiting.get();
  ASSERT_TRUE(queued) << to_string(queued.error());
  EXPECT_TRUE(local_node(*e, "queued"));
  EXPECT_FALSE(local_node(*e, "elsewhere"));
}

}  // namespace
}  // namespace kivo::core::ll::testing
