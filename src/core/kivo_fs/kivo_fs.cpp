#include "core/kivo_fs/kivo_fs.hpp"

#include "core/kivo_fs/file_locks.hpp"
#include "core/kivo_fs/pins.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"

namespace kivo::core::fs {

Task<FsResult<std::shared_ptr<KivoFs>>> KivoFs::create(ll::EngineConfig config, ll::EngineOptions options) {
  auto pins = std::make_shared<PinMap>();
  // The engine's callback holds the second share of the pin map; it reaches nothing else.
  ll::InvalidationCallback release = [pins](ll::KernelInvalidation notice) {
    release_held_inodes(*pins, std::move(notice));
  };
  auto engine = co_await ll::KivoLL::create(std::move(config), std::move(release), std::move(options));
  if (!engine) co_return platform::Unexpected<FsError>(FsError(std::move(engine.error())));
  co_return std::shared_ptr<KivoFs>(new KivoFs(std::move(*engine), std::move(pins)));
}

KivoFs::KivoFs(std::shared_ptr<ll::KivoLL> engine, std::shared_ptr<PinMap> pins)
    : ll_(std::move(engine)), pins_(std::move(pins)), locks_(std::make_unique<FileLocks>()) {
  root_ = ll_->root();
}

KivoFs::~KivoFs() {
  // The pins go while the engine still lives, so their inodes may leave its table now; the
  // engine's callback keeps the (then empty) map until the engine ends.
  pins_->clear();
  root_.release();
}

bool KivoFs::is_pinned(ll::InodeNo addr) const { return pins_->contains(addr); }

void KivoFs::pin_inode(ll::InodeRef ref) { pins_->pin(std::move(ref)); }

Task<ll::FlushAllReport> KivoFs::flush_all(std::chrono::steady_clock::time_point deadline) {
  if (unsettled()) co_await settle_first();
  co_return co_await ll_->flush_all(deadline);
}

Task<ll::FlushAllReport> KivoFs::flush_all(ll::FlushBound bound) {
  if (unsettled()) co_await settle_first();
  co_return co_await ll_->flush_all(std::move(bound));
}

bool KivoFs::unsettled() const noexcept { return ll_->any_unsettled(); }

Task<void> KivoFs::settle_first() { co_await ll_->settle_unsettled_repos(); }

}  // namespace kivo::core::fs
