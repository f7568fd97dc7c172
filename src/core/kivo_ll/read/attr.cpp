// KivoLL::getattr and KivoLL::readlink: an inode's attributes (a conflicted file's size measured
// from its conflict text) and a symbolic link's target.
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/ll_internal.hpp"
#include "core/kivo_ll/read/read.hpp"
#include "platform/bytes/byte_buffer.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"

namespace kivo::core::ll {

namespace tracing = platform::tracing;
using platform::Unexpected;
using tracing::Level;

namespace {

struct AttrAndConflict {
  InodeAttr attr;
  std::optional<ConflictSides> sides;  // for a Tracked file holding the sides of a conflict
};

}  // namespace

Task<LlResult<InodeAttr>> KivoLL::getattr(const InodeRef& ino) {
  const InodeNo addr = ino.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "getattr", {"ino", addr});
  std::optional<AttrAndConflict> read = itable_.read(addr, [](const Inode& i) {
    AttrAndConflict out{i.attr, std::nullopt};
    if (const auto* tracked = i.backing.get_if<InodeBacking::Tracked>()) {
      if (const auto* sides = std::get_if<ConflictSides>(&tracked->oid.value)) out.sides = *sides;
    }
    return out;
  });
  if (!read) co_return fail(span, LlError::stale(addr));  // evicted under the caller
  // A file with buffered writes has the size its writes gave it; the conflict text no longer
  // describes its content.
  if (!read->sides || has_buffered_writes(*this, addr)) co_return read->attr;

  LlResult<SharedBytes> text = co_await conflict_text(addr, std::move(*read->sides));
  if (!text) co_return fail(span, std::move(text.error()));
  const std::uint64_t length = (*text)->size();
  text->reset();
  if (length == read->attr.size) co_return read->attr;
  switch (set_conflict_size(*this, addr, read->attr.size, length)) {
    case ConflictSize::kSet:
    case ConflictSize::kGone:
      read->attr.size = length;
      invalidate(KernelInvalidation::inode(addr));
      break;
    case ConflictSize::kKept: break;  // another operation changed the size meanwhile
  }
  co_return read->attr;
}

std::optional<LlResult<InodeAttr>> KivoLL::getattr_now(const InodeRef& ino) {
  const InodeNo addr = ino.addr();
  std::optional<std::optional<InodeAttr>> read = itable_.read(addr, [](const Inode& i) -> std::optional<InodeAttr> {
    if (const auto* tracked = i.backing.get_if<InodeBacking::Tracked>()) {
      if (std::holds_alternative<ConflictSides>(tracked->oid.value)) return std::nullopt;
    }
    return i.attr;
  });
  if (read && !*read && !has_buffered_writes(*this, addr)) return std::nullopt;  // the conflict text is measured
  KIVO_SPAN(span, Level::Debug, kLlTarget, "getattr", {"ino", addr});
  if (!read) return fail(span, LlError::stale(addr));  // evicted under the caller
  if (*read) return **read;
  // A conflicted file with buffered writes: the size its writes gave it.
  std::optional<InodeAttr> attr = itable_.attr(addr);
  if (!attr) return fail(span, LlError::stale(addr));
  return *attr;
}

Task<LlResult<std::string>> KivoLL::readlink(const InodeRef& ino) {
  const InodeNo addr = ino.addr();
  KIVO_SPAN(span, Level::Debug, kLlTarget, "readlink", {"ino", addr});
  std::optional<InodeType> itype = itable_.read(addr, [](const Inode& i) { return i.attr.itype; });
  if (!itype) co_return fail(span, LlError::stale(addr));  // evicted under the caller
  if (*itype != InodeType::kSymlink) co_return fail(span, LlError::invalid_argument("inode is not a symlink"));

  std::optional<InodeBacking> backing = itable_.backing(addr);
  if (!backing) co_return fail(span, LlError::stale(addr));
  if (const auto* local = backing->get_if<InodeBacking::LocalOnly>()) {
    std::optional<std::string> target = local->node->read_link();
    if (!target) co_return fail(span, LlError::fault("itable lookup failed on active inode"));
    co_return std::move(*target);
  }
  LlResult<std::optional<std::string>> content = co_await read_full_blob(addr);
  if (!content) co_return fail(span, std::move(content.error()));
  if (!*content) {
    tracing::event(Level::Trace, kLlTarget, "readlink: no blob content, returning empty", {{"addr", addr}},
                   span.id());
    co_return std::string();
  }
  co_return std::move(**content);
}

}  // namespace kivo::core::ll
