// EngineWalBackend: how the write buffer reaches the engine (loading a file's stored content,
// storing new content, pinning an inode), through a weak reference so that the buffer never
// keeps the engine alive.
//
// Made by the engine's construction and owned by its write buffer. Thread-safe (holds only the
// weak reference). Calls the engine's read_full_blob, location walk, flush_stored_content and
// store_contents.
// `display_path` names a buffered file in reports (the sweeper's warnings, the store at exit).
// Defined in write_buffer/engine_wal_backend.cpp; the buffer itself is WriteWal (write_wal.hpp).
#pragma once

#include <memory>

#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/write_wal.hpp"

namespace kivo::core::ll {

class EngineWalBackend final : public WalBackend {
 public:
  explicit EngineWalBackend(std::weak_ptr<KivoLL> engine) : engine_(std::move(engine)) {}

  // The engine, or the fault "KivoLL dropped before WAL backend call" once it is gone.
  LlResult<std::shared_ptr<KivoLL>> engine() const;

  // The content as stored (a conflicted file's conflict text with 20 zero bytes as its id; no
  // content counts as empty) and the file's repository. A file that is neither a stored blob nor
  // a stored conflict fails with "stored_oid called on non-blob inode".
  Task<LlResult<Stored>> load_stored_content(InodeNo addr) override;
  Task<LlResult<FlushOutcome>> flush_stored_content(InodeNo addr, std::string content) override;
  // The engine's store_contents: one request per repository.
  Task<std::vector<LlResult<FlushOutcome>>> store_contents(std::vector<ContentToStore> files) override;
  InodeRef pin(InodeNo addr) override { return InodeRef::from_weak(engine_, addr); }
  std::string display_path(InodeNo addr) override;

 private:
  std::weak_ptr<KivoLL> engine_;
};

// "org/repo/path" of the inode, or empty when its location cannot be resolved any more.
std::string display_path(const KivoLL& engine, InodeNo addr);

}  // namespace kivo::core::ll
