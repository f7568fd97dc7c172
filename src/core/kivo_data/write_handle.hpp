// WriteHandle: the one gate through which a change to a repository on the service passes.
//
// `KivoData::writeable` hands it out holding the upgradable side of the repository's
// current-revision lock: at most one handle per repository exists at a time, plain readers of
// the revision go on meanwhile, and a change switch (which takes the exclusive side) waits.
// The holder reads the revision through the handle (`current()`); to rewrite it, it upgrades
// (waiting only for the plain readers present now) and may downgrade again. Dropping the
// handle releases the lock. While upgraded, the holder must not take the read side of the
// same lock by any path (`RevisionCell::read`, `KivoData::resolve_root_tree` without the
// handle): that read would wait for the handle itself. docs/data_layer.md, "Lock order",
// states the rule.
//
// Owned by the task doing one mutation; not shared between tasks. Holds shared references to
// the repository's client and revision cell, so it stays valid whatever happens to the data
// layer meanwhile. Calls only the lock.
#pragma once

#include <memory>

#include "core/kivo_data/types.hpp"
#include "platform/panic.hpp"

namespace kivo::core {

class WriteHandle {
 public:
  WriteHandle() = default;  // holds nothing
  WriteHandle(std::shared_ptr<client::VcsClient> client, std::shared_ptr<RevisionCell> cell,
              rt::UpgradableGuard guard)
      : client_(std::move(client)), cell_(std::move(cell)), guard_(std::move(guard)) {}
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) = delete;  // would free an old cell before its guard

  const std::shared_ptr<client::VcsClient>& client() const { return client_; }
  // The current revision; valid while the handle is held.
  const CurrentRevision& current() const {
    check_held();
    return cell_->value;
  }
  // Exclusive access, for rewriting the revision. Throws asio::system_error when cancelled (the
  // handle stays upgradable).
  rt::Task<void> upgrade() {
    check_held();
    if (!guard_.upgraded()) co_await guard_.upgrade();
  }
  // The revision for rewriting; only after upgrade().
  CurrentRevision& current_mut() {
    check_held();
    if (!guard_.upgraded()) throw platform::Panic("revision rewritten without exclusive access");
    return cell_->value;
  }
  // Back to upgradable: plain readers are admitted again.
  void downgrade() {
    if (guard_ && guard_.upgraded()) guard_.downgrade();
  }
  bool upgraded() const { return guard_ && guard_.upgraded(); }
  bool held() const { return static_cast<bool>(guard_); }
  // Whether this handle guards `cell` (the revision of the repository it was taken for).
  bool guards(const RevisionCell& cell) const { return cell_.get() == &cell; }

 private:
  void check_held() const {
    if (!guard_) throw platform::Panic("write handle used after release");
  }

  std::shared_ptr<client::VcsClient> client_;
  std::shared_ptr<RevisionCell> cell_;  // declared before the guard: the lock outlives the guard
  rt::UpgradableGuard guard_;
};

}  // namespace kivo::core
