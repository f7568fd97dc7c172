// The path filesystem's namespace steps in their repository's turn (KivoFs::in_turn).
//
// A namespace call by path (move, link, removal, directory, creation of a file) resolves its
// paths, takes its decisions (the name exists, the directory is empty, the same name) and has the
// engine apply them; all three inside the turn of the repository, which every namespace change
// of that repository takes (the engine's own calls included), so nothing another call does can
// fall between them. The step runs as a task of its own on a worker: the caller awaits its answer
// and a cancellation of the caller does not reach it, so a step whose operation reached the
// service always brings the tables up to date. A step whose caller went before the turn came
// (or before the step was started) does nothing. A path whose directories are not there yet (mkdir -p, a write's new
// directories) is in the repository of its nearest ancestor that is. A walk that fails for
// another reason (a refused read on the way) does not let the step run without its turn: it takes
// the turn of the repository the path names, and resolves its path again there.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/expected.hpp"
#include "platform/rt/eager.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::fs {

namespace {

// Set when the caller stops waiting (its cancellation unwinds through this guard).
struct Abandoned {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Abandoned() {
    if (flag) flag->store(true, std::memory_order_release);
  }
};

}  // namespace

Task<FsResult<std::optional<ll::OrgRepo>>> KivoFs::repo_of(const std::string& path) {
  using Found = std::optional<ll::OrgRepo>;
  // Up from the path's directory to the first one that is there (a recursive mkdir, a write's
  // new directories): which repository a path is in does not change with what is below it.
  std::string at = path;
  for (;;) {
    FsResult<ResolvedParent> dir = co_await resolve_parent(at);
    if (dir) {
      // The root and an organisation are in no repository.
      const ll::InodeNo addr = dir->inode.addr();
      if (addr == ll::kRootIno || ll_->org_map().contains_addr(addr)) co_return Found();
      ll::LlResult<ll::OrgRepo> found = ll_->resolve_org_repo(dir->inode.addr());
      if (!found) co_return fail(std::move(found.error()));
      co_return Found(std::move(*found));
    }
    if (!is_not_found(dir.error())) co_return fail(std::move(dir.error()));
    const std::optional<std::string_view> up = parent_of(at);
    if (!up || up->empty() || same_components(*up, at)) co_return Found();
    at = std::string(*up);
  }
}

std::optional<ll::OrgRepo> KivoFs::repo_named_by(const std::string& path) const {
  FsResult<std::vector<std::string_view>> names = normalize_path(path);
  if (!names || names->size() < 2 || !ll_->org_map().addr_of((*names)[0])) return std::nullopt;
  return ll::OrgRepo{std::string((*names)[0]), std::string((*names)[1])};
}

Task<FsResult<void>> KivoFs::in_turn(const std::string& path, TurnStep&& step,
                                     std::shared_ptr<std::atomic<bool>> gone) {
  // What the caller's own thread sets the moment it stops waiting (the Python binding's
  // cancellation), before the cancellation reaches this task: a call it makes next, after it saw
  // this one cancelled, then never finds this step run after its own.
  const platform::rt::Executor here = co_await asio::this_coro::executor;
  std::shared_ptr<const std::atomic<bool>> caller_left = platform::rt::cancel_request_of(here);
  // When the walk cannot tell (a refused read on the way, a link that leads nowhere), the step is
  // decided in the turn of the repository the path names, where it resolves its path again.
  FsResult<std::optional<ll::OrgRepo>> found = co_await repo_of(path);
  std::optional<ll::OrgRepo> where = found ? std::move(*found) : repo_named_by(path);
  // Outside every repository (the root, an organisation's level, a path that names none): no
  // repository's names can change, and the step gives the path's own error.
  if (!where) co_return co_await step(nullptr);

  // A cancellation that came while the caller waited for something that does not listen for one
  // (a listing on the way to the path) is only recorded: the step must not start for a caller
  // that is gone. (One that comes later reaches the wait for the answer below.)
  if (asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      cs.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (!gone) gone = std::make_shared<std::atomic<bool>>(false);
  auto [answer, answered] = platform::rt::oneshot<FsResult<void>>();
  auto self = shared_from_this();
  platform::rt::spawn_detached([self, gone, caller_left, answer = std::move(answer), step = std::move(step),
                                where = std::move(*where)]() mutable -> Task<void> {
    ll::RepoTurn turn = co_await self->ll_->take_turn(where.org, where.repo);
    // Its caller was cancelled before the turn came: nothing of it is done.
    if (gone->load(std::memory_order_acquire)) co_return;
    if (caller_left && caller_left->load(std::memory_order_acquire)) co_return;
    FsResult<void> outcome = co_await step(&turn);
    platform::discard(answer.send(std::move(outcome)), "a caller cancelled meanwhile has nobody left to tell");
  });
  Abandoned on_cancel{gone};
  platform::Expected<FsResult<void>, platform::rt::Closed> got = co_await answered.recv();
  on_cancel.flag.reset();
  if (!got) {
    // The step found its caller gone when its turn came (the flag came before the cancellation).
    if (caller_left && caller_left->load(std::memory_order_acquire))
      throw asio::system_error(asio::error::operation_aborted);
    co_return fail(ll::LlError::fault("a namespace step ended without an answer"));
  }
  co_return std::move(*got);
}

}  // namespace kivo::core::fs
