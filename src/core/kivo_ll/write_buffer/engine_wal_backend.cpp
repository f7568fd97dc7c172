/*
 * Connects the write buffer to the engine through a KivoLL it reaches by lock(): each call first
 * turns that into a strong pointer and fails with a fault error, or gives an empty path, once the
 * engine is gone. Loading a file's stored content takes its id from the inode table, its org and
 * repo from the engine, and then its full blob. Flushing and batch storing pass straight to the
 * engine, and display_path builds org/repo/path from the engine's repository location.
 */
#include "core/kivo_ll/engine_wal_backend.hpp"

#include "platform/rt/runtime.hpp"

namespace kivo::core::ll {

using platform::Unexpected;

// The caller keeps the strong pointer for its whole call, across any co_await, so the engine stays
// alive until that call ends.
LlResult<std::shared_ptr<KivoLL>> EngineWalBackend::engine() const {
  std::shared_ptr<KivoLL> strong = engine_.lock();
  if (!strong) return Unexpected(LlError::fault("KivoLL dropped before WAL backend call"));
  return strong;
}

namespace {

// The id the stored content goes by: a stored blob's id, or 20 zero bytes for a stored conflict
// (its content is the conflict text, which has no id of its own).
std::optional<client::BlobId> stored_oid(const KivoLL& engine, InodeNo addr) {
  // Gives nullopt for an inode missing from the table (value_or flattens read's empty result), for
  // an untracked one, and for a tracked backing that is neither blob nor conflict.
  return engine.itable()
      .read(addr, [](const Inode& i) -> std::optional<client::BlobId> {
        const auto* tracked = i.backing.get_if<InodeBacking::Tracked>();
        if (tracked == nullptr) return std::nullopt;
        if (const auto* blob = std::get_if<BackingOid::Blob>(&tracked->oid.value)) return blob->id;
        if (std::holds_alternative<BackingOid::Conflict>(tracked->oid.value)) return client::BlobId{};
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

}  // namespace

Task<LlResult<WalBackend::Stored>> EngineWalBackend::load_stored_content(InodeNo addr) {
  LlResult<std::shared_ptr<KivoLL>> engine = this->engine();
  if (!engine) co_return Unexpected(std::move(engine.error()));
  std::optional<client::BlobId> oid = stored_oid(**engine, addr);
  // An untracked inode, or one missing from the table, ends here before any location lookup or
  // blob read.
  if (!oid) co_return Unexpected(LlError::fault("stored_oid called on non-blob inode"));
  LlResult<OrgRepo> where = (*engine)->resolve_org_repo(addr);
  if (!where) co_return Unexpected(std::move(where.error()));
  LlResult<std::optional<std::string>> content = co_await (*engine)->read_full_blob(addr);
  if (!content) co_return Unexpected(std::move(content.error()));
  // A read that found no content gives an empty string as the stored content, paired with the id
  // read earlier.
  co_return Stored{std::move(*content).value_or(std::string()), *oid, RepoKey{std::move(where->org), std::move(where->repo)}};
}

Task<LlResult<FlushOutcome>> EngineWalBackend::flush_stored_content(InodeNo addr, std::string content) {
  LlResult<std::shared_ptr<KivoLL>> engine = this->engine();
  if (!engine) co_return Unexpected(std::move(engine.error()));
  co_return co_await (*engine)->flush_stored_content(addr, std::move(content));
}

Task<std::vector<LlResult<FlushOutcome>>> EngineWalBackend::store_contents(std::vector<ContentToStore> files) {
  LlResult<std::shared_ptr<KivoLL>> engine = this->engine();
  // With the engine gone each file still gets its own result, all the same fault, so the answer
  // has one entry per file.
  if (!engine) co_return std::vector<LlResult<FlushOutcome>>(files.size(), Unexpected(engine.error()));
  co_return co_await (*engine)->store_contents(std::move(files));
}

std::string EngineWalBackend::display_path(InodeNo addr) {
  std::shared_ptr<KivoLL> engine = engine_.lock();
  // An engine already dropped gives an empty path, not an error.
  return engine ? ll::display_path(*engine, addr) : std::string();
}

std::string display_path(const KivoLL& engine, InodeNo addr) {
  LlResult<RepoLocation> where = engine.resolve_repo_location(addr);
  // A failed lookup gives an empty string; flush_all then names the file by its inode number
  // instead.
  if (!where) return {};
  std::string path = where->org + "/" + where->repo;
  // The repository root has an empty path and shows as org/repo alone; org a, repo b, path c/d
  // gives a/b/c/d.
  if (!where->path.empty()) path += "/" + where->path;
  return path;
}

}  // namespace kivo::core::ll
