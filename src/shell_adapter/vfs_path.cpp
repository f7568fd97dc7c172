#include "shell_adapter/vfs_path.hpp"

#include <utility>
#include <variant>

#include "core/kivo_fs/path.hpp"

namespace kivo::shell_adapter {

namespace {

using shell::IoErrorKind;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

IoErrorKind ll_kind(const core::ll::LlError& e) {
  using L = core::ll::LlError;
  return std::visit(Overloaded{
                        [](const L::NotRepoInterior&) { return IoErrorKind::Unsupported; },
                        [](const L::OutsideRepoInterior&) { return IoErrorKind::NotFound; },
                        [](const L::PathNotFound&) { return IoErrorKind::NotFound; },
                        [](const L::NotEmpty&) { return IoErrorKind::Other; },
                        [](const L::SymlinkLoop&) { return IoErrorKind::Other; },
                        [](const L::IsDirectory&) { return IoErrorKind::IsADirectory; },
                        [](const L::NotDirectory&) { return IoErrorKind::NotADirectory; },
                        [](const L::Unsupported&) { return IoErrorKind::Unsupported; },
                        [](const L::NotMounted&) { return IoErrorKind::NotFound; },
                        [](const L::Stale&) { return IoErrorKind::Other; },
                        [](const L::InvalidArgument&) { return IoErrorKind::InvalidInput; },
                        // a change refused by a read-only mount is what EROFS is to a script
                        [](const L::Data& d) {
                          return d.error.get_if<core::DataError::ReadOnly>() ? IoErrorKind::ReadOnlyFilesystem
                                                                                   : IoErrorKind::Other;
                        },
                        [](const L::Fault&) { return IoErrorKind::Other; },
                    },
                    e.value);
}

IoErrorKind fs_kind(const core::fs::FsError& e) {
  using F = core::fs::FsError;
  return std::visit(Overloaded{
                        [](const F::NotFound&) { return IoErrorKind::NotFound; },
                        [](const F::AlreadyExists&) { return IoErrorKind::AlreadyExists; },
                        [](const F::IsDirectory&) { return IoErrorKind::IsADirectory; },
                        [](const F::NotDirectory&) { return IoErrorKind::NotADirectory; },
                        [](const F::SymlinkLoop&) { return IoErrorKind::InvalidInput; },
                        [](const F::InvalidArgument&) { return IoErrorKind::InvalidInput; },
                        [](const F::NameTooLong&) { return IoErrorKind::InvalidInput; },
                        [](const F::MountPoint&) { return IoErrorKind::ResourceBusy; },
                        [](const F::Ll& ll) { return ll_kind(ll.error); },
                    },
                    e.value);
}

}  // namespace

shell::Error fs_error_to_io(core::fs::FsError error) {
  const IoErrorKind kind = fs_kind(error);
  return shell::Error::io_error(kind, core::fs::to_string(error));
}

shell::Result<std::string> normalize_vfs_path(std::string_view path) {
  // A relative path is read from the root.
  auto resolved = core::fs::resolve_clamped("/", path);
  if (!resolved) return fs_error_to_io(std::move(resolved.error()));
  return std::move(*resolved);
}

}  // namespace kivo::shell_adapter
