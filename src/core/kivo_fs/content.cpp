// Whole-file operations: read, write, append, and the looks at a path (exists, stat, lstat).
// Each is made again from its path when what it resolved was retired under it (by_path.hpp).
//
// A whole-file write (the engine's replace_content: the content swapped in one step) and an
// append (current size, then write there) each run under the file's lock, so two of them on one
// file never interleave: every append lands, and a write's content is never mixed with
// another's. A switch, a flush or a reader sees a written file's old content or its new one. A
// missing file is looked for again and created in its repository's turn (KivoFs::in_turn), so
// concurrent writers of one new name make one file (a link or directory made there first is
// used or refused instead), and it is created with the content (stored in the create's own
// commit).
#include <cstring>
#include <string>

#include "core/kivo_fs/by_path.hpp"
#include "core/kivo_fs/file_locks.hpp"
#include "core/kivo_fs/fs_internal.hpp"
#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::fs {

namespace tracing = platform::tracing;

void FileContent::copy_to(char* out) const {
  for (const platform::SharedBytes& piece : pieces_) {
    if (piece.empty()) continue;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
}

platform::SharedBytes FileContent::shared() const {
  if (pieces_.size() == 1) return pieces_.front();
  // Pieces cut from one cached blob lie side by side in its buffer: one view of them all.
  if (!pieces_.empty()) {
    platform::SharedBytes all = pieces_.front();
    bool whole = true;
    for (std::size_t i = 1; i < pieces_.size() && whole; ++i) whole = pieces_[i].empty() || all.extend_with(pieces_[i]);
    if (whole) return all;
  }
  return platform::SharedBytes(joined());
}

std::string FileContent::joined() const {
  if (pieces_.size() == 1) return pieces_.front().str();
  std::string all;
  all.resize(size_);
  copy_to(all.data());
  return all;
}

Task<FsResult<FileContent>> KivoFs::read_content(std::string path) {
  if (unsettled()) co_await settle_first();
  co_return co_await by_path<FileContent>([&] { return read_content_once(path); });
}

// The content is taken in one engine step (read_whole): a write of the file, a truncation or a
// switch is seen whole or not at all, and the length is the content's own (a size read apart
// from it could be another content's).
Task<FsResult<FileContent>> KivoFs::read_content_once(const std::string& path) {
  FsResult<Resolved> file = co_await resolve(path);
  if (!file) co_return fail(std::move(file.error()));
  if (file->attr.itype == ll::InodeType::kDirectory) co_return fail(FsError::is_directory(path));
  ll::LlResult<ll::FileHandle> handle = co_await ll_->open(file->inode, ll::OpenFlags::RDONLY);
  if (!handle) co_return fail(told_by_path(std::move(handle.error()), path));
  ll::LlResult<platform::SharedBytes> whole = co_await ll_->read_whole(*handle);
  if (!whole) co_return fail(told_by_path(std::move(whole.error()), path));
  FileContent content;
  if (!whole->empty()) content.add(std::move(*whole));
  co_return content;
}

Task<FsResult<std::string>> KivoFs::read(std::string path) {
  if (unsettled()) co_await settle_first();
  FsResult<FileContent> content = co_await read_content(std::move(path));
  if (!content) co_return fail(std::move(content.error()));
  co_return content->joined();
}

Task<FsResult<void>> KivoFs::replace_content(const ll::InodeRef& file, std::string_view content) {
  FileLocks::Guard guard = co_await locks_->lock_file(file.addr());
  // One engine step: no switch, flush or reader sees the file emptied and not yet written.
  ll::LlResult<void> replaced = co_await ll_->replace_content(file.addr(), content);
  if (!replaced) co_return fail(std::move(replaced.error()));
  co_return FsResult<void>{};
}

Task<FsResult<void>> KivoFs::append_at_end(const ll::InodeRef& file, std::string_view content) {
  FileLocks::Guard guard = co_await locks_->lock_file(file.addr());
  // The size now, under the lock: an append that finished meanwhile has moved the end.
  ll::LlResult<ll::InodeAttr> attr = co_await ll_->getattr(file);
  if (!attr) co_return fail(std::move(attr.error()));
  ll::LlResult<std::uint32_t> written = co_await ll_->write(file.addr(), attr->size, content);
  if (!written) co_return fail(std::move(written.error()));
  co_return FsResult<void>{};
}

Task<FsResult<KivoFs::Made>> KivoFs::create_file(std::string path, std::string_view content) {
  const std::optional<std::string_view> parent = parent_of(path);
  if (!parent) co_return fail(FsError::invalid_argument(std::string(invalid::kNoParent)));
  std::string parent_path(*parent);
  // The parent and every missing ancestor; an existing directory is fine here.
  FsResult<void> made_dirs = co_await mkdir(std::move(parent_path), true);
  if (!made_dirs) co_return fail(std::move(made_dirs.error()));
  // Looked at and made in the repository's turn: another call that made the name meanwhile (a
  // writer, a link, a directory) made it first, and that entry is used (or refused) instead.
  auto made = std::make_shared<std::optional<Made>>();
  TurnStep step = [this, path, made, content = std::string(content)](const ll::RepoTurn* turn) -> Task<FsResult<void>> {
    FsResult<ResolvedParent> dir = co_await resolve_parent(path);
    if (!dir && is_not_found(dir.error())) {
      // A removal that held the turn took the directories made above: they are made again here,
      // in this turn, so the write lands at the path it names.
      FsResult<void> again = co_await make_dirs(std::string(*parent_of(path)), turn, nullptr);
      if (!again) co_return fail(std::move(again.error()));
      dir = co_await resolve_parent(path);
    }
    if (!dir) co_return fail(std::move(dir.error()));
    ll::LlResult<ll::EntryRef> there = co_await ll_->lookup(dir->inode, dir->name);
    if (there) {
      made->emplace(Made{std::move(there->inode), Created::No});
      co_return FsResult<void>{};
    }
    if (!there.error().is<ll::LlError::PathNotFound>())
      co_return fail(told_by_path(std::move(there.error()), {{dir->inode.addr(), dir->name, path}}));
    tracing::Span span(tracing::Level::Debug, ll::kLlTarget, "create",
                       {{"name", dir->name}, {"mode", kNewFileMode}, {"parent_ino", dir->inode.addr()}});
    ll::LlResult<ll::Created> created = co_await ll_->create(dir->inode, dir->name, kNewFileMode, content, turn);
    if (!created) co_return fail(told_by_path(std::move(created.error()), {{dir->inode.addr(), dir->name, path}}));
    made->emplace(Made{std::move(created->entry), Created::Yes});
    co_return FsResult<void>{};
  };
  FsResult<void> done = co_await in_turn(path, std::move(step));
  if (!done) co_return fail(std::move(done.error()));
  co_return std::move(**made);
}

Task<FsResult<void>> KivoFs::check_create(std::string path) {
  if (unsettled()) co_await settle_first();
  FsResult<ResolvedParent> dir = co_await resolve_parent(std::move(path));
  if (!dir) co_return fail(std::move(dir.error()));
  ll::LlResult<void> allowed = co_await ll_->check_create(dir->inode, dir->name);
  if (!allowed) co_return fail(std::move(allowed.error()));
  co_return FsResult<void>{};
}

Task<FsResult<void>> KivoFs::write(std::string path, std::string_view content, BufferedFiles* buffered) {
  if (unsettled()) co_await settle_first();
  co_return co_await by_path<void>([&] { return write_once(path, content, buffered); });
}

Task<FsResult<void>> KivoFs::write_once(const std::string& path, std::string_view content,
                                        BufferedFiles* buffered) {
  FsResult<Resolved> file = co_await resolve(path);
  if (!file && is_not_found(file.error())) {
    FsResult<Made> made = co_await create_file(path, content);
    if (!made) co_return fail(std::move(made.error()));
    // Our new file was made with the content: stored in the create's own commit.
    if (made->created == Created::Yes) co_return FsResult<void>{};
    // Someone else made it first: it is an existing entry now.
    file = co_await resolve(path);
  }
  if (!file) co_return fail(std::move(file.error()));
  if (file->attr.itype == ll::InodeType::kDirectory) co_return fail(FsError::is_directory(path));
  FsResult<void> replaced = co_await replace_content(file->inode, content);
  if (replaced && buffered) buffered->push_back(file->inode.addr());
  co_return replaced;
}

Task<FsResult<void>> KivoFs::append(std::string path, std::string_view content, BufferedFiles* buffered) {
  if (unsettled()) co_await settle_first();
  co_return co_await by_path<void>([&] { return append_once(path, content, buffered); });
}

Task<FsResult<void>> KivoFs::append_once(const std::string& path, std::string_view content,
                                         BufferedFiles* buffered) {
  FsResult<Resolved> file = co_await resolve(path);
  if (!file && is_not_found(file.error())) {
    FsResult<Made> made = co_await create_file(path, content);
    if (!made) co_return fail(std::move(made.error()));
    // Our new file was made with the content (an append to a missing file writes it whole).
    if (made->created == Created::Yes) co_return FsResult<void>{};
    file = co_await resolve(path);
  }
  if (!file) co_return fail(std::move(file.error()));
  if (file->attr.itype == ll::InodeType::kDirectory) co_return fail(FsError::is_directory(path));
  if (content.empty()) co_return FsResult<void>{};
  FsResult<void> appended = co_await append_at_end(file->inode, content);
  if (appended && buffered) buffered->push_back(file->inode.addr());
  co_return appended;
}

Task<bool> KivoFs::exists(std::string path) {
  if (unsettled()) co_await settle_first();
  if (std::optional<bool> now = exists_now(path)) co_return *now;
  FsResult<Resolved> found = co_await by_path<Resolved>([&] { return resolve(path); });
  co_return found.has_value();
}

Task<FsResult<ll::InodeAttr>> KivoFs::stat(std::string path) {
  if (unsettled()) co_await settle_first();
  if (std::optional<FsResult<ll::InodeAttr>> now = stat_now(path)) co_return std::move(*now);
  co_return co_await by_path<ll::InodeAttr>([&] { return attr_of(path, true); });
}

Task<FsResult<ll::InodeAttr>> KivoFs::lstat(std::string path) {
  if (unsettled()) co_await settle_first();
  if (std::optional<FsResult<ll::InodeAttr>> now = lstat_now(path)) co_return std::move(*now);
  co_return co_await by_path<ll::InodeAttr>([&] { return attr_of(path, false); });
}

Task<FsResult<ll::InodeAttr>> KivoFs::attr_of(const std::string& path, bool follow_final) {
  FsResult<Walked> found = co_await walk(path, follow_final);
  if (!found) co_return fail(std::move(found.error()));
  ll::LlResult<ll::InodeAttr> attr = co_await ll_->getattr(found->inode);
  if (!attr) co_return fail(told_by_path(std::move(attr.error()), path));
  co_return *attr;
}

std::optional<bool> KivoFs::exists_now(std::string_view path) {
  std::optional<FsResult<ll::InodeAttr>> attr = attr_now(path, true, LastName::kType);  // only its existence counts
  if (!attr) return std::nullopt;
  return attr->has_value();
}

std::optional<FsResult<ll::InodeAttr>> KivoFs::stat_now(std::string_view path) { return attr_now(path, true); }

std::optional<FsResult<ll::InodeAttr>> KivoFs::lstat_now(std::string_view path) { return attr_now(path, false); }

Task<std::vector<Unstored>> KivoFs::store_buffered(BufferedFiles files) {
  std::vector<ll::StoreFailure> failed = co_await ll_->store_buffered(std::move(files));
  std::vector<Unstored> unstored;
  unstored.reserve(failed.size());
  for (ll::StoreFailure& f : failed) unstored.push_back(Unstored{f.addr, FsError(std::move(f.error))});
  co_return unstored;
}

}  // namespace kivo::core::fs
