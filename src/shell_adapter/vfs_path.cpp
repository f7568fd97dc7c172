/*
 * Turns the path filesystem's errors into the interpreter's I/O errors, and reads script paths
 * against the root. Each error gets two parts. Its kind comes from `fs_kind`, which hands errors
 * of the lower layer to `ll_kind`. Its errno-style code comes from `system_code`, which asks
 * `data_code` for data errors. The message names paths.
 */
#include "shell_adapter/vfs_path.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "core/kivo_fs/path.hpp"

namespace kivo::shell_adapter {

namespace {

using shell::IoErrorKind;

// Builds one visitor out of several lambdas, so std::visit below can take one lambda per
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

IoErrorKind ll_kind(const core::ll::LlError& e) {
  using L = core::ll::LlError;
  // Every alternative needs a branch here, so an alternative added to the variant fails to compile
  // until it is mapped.
  return std::visit(Overloaded{
                        [](const L::NotRepoInterior&) { return IoErrorKind::Unsupported; },
                        [](const L::OutsideRepoInterior&) { return IoErrorKind::NotFound; },
                        [](const L::PathNotFound&) { return IoErrorKind::NotFound; },
                        [](const L::NotEmpty&) { return IoErrorKind::DirectoryNotEmpty; },
                        [](const L::SymlinkLoop&) { return IoErrorKind::Other; },
                        [](const L::IsDirectory&) { return IoErrorKind::IsADirectory; },
                        [](const L::NotDirectory&) { return IoErrorKind::NotADirectory; },
                        [](const L::Unsupported&) { return IoErrorKind::Unsupported; },
                        [](const L::NotMounted&) { return IoErrorKind::NotFound; },
                        [](const L::Stale&) { return IoErrorKind::Other; },
                        [](const L::InvalidArgument&) { return IoErrorKind::InvalidInput; },
                        // a change refused by a read-only mount is what EROFS is to a script
                        [](const L::Data& d) {
                          // Any other data error maps to Other.
                          return d.error.get_if<core::DataError::ReadOnly>() ? IoErrorKind::ReadOnlyFilesystem
                                                                                   : IoErrorKind::Other;
                        },
                        [](const L::Fault&) { return IoErrorKind::Other; },
                    },
                    e.value);
}

IoErrorKind fs_kind(const core::fs::FsError& e) {
  using F = core::fs::FsError;
  // SymlinkLoop maps to InvalidInput at this level but to Other inside ll_kind; both get ELOOP as
  // their code from system_code.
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

// Wraps a POSIX errno value as an error_code of the generic category.
std::error_code errno_code(int value) { return std::error_code(value, std::generic_category()); }

std::error_code data_code(const core::DataError& e) {
  using D = core::DataError;
  // The checks run in order and the first that fits wins; a read-only refusal gives EROFS.
  if (std::holds_alternative<D::ReadOnly>(e.value)) return errno_code(EROFS);
  if (const auto* sdk = e.get_if<D::Sdk>()) {
    if (const client::VcsError* vcs = sdk->inner.source.vcs()) {
      // A permission refusal from the vcs client, or a REST reply with status 403, gives EACCES.
      if (vcs->code() == client::StatusCode::kPermissionDenied) return errno_code(EACCES);
      // content larger than the service takes in one request (the client reports gRPC's "message
      // larger than max" as out of range): a file too large for this filesystem
      if (vcs->code() == client::StatusCode::kOutOfRange) return errno_code(EFBIG);
    }
    if (const client::RestError* rest = sdk->inner.source.rest()) {
      if (const auto* refused = std::get_if<client::RestClientError>(&rest->detail); refused && refused->status == 403)
        return errno_code(EACCES);
    }
  }
  if (const auto* fault = e.get_if<D::Fault>()) {
    // A system fault carries its own code, which is returned as it is.
    if (const auto* sys = std::get_if<core::FaultDetail::System>(&fault->detail.value)) return sys->code;
  }
  // With no specific code, a default error_code is returned, which holds no error.
  return {};
}

std::error_code system_code(const core::fs::FsError& e) {
  // a loop of links is what ELOOP is to a script ("Too many levels of symbolic links"), a name or
  // path over the limits ENAMETOOLONG ("File name too long")
  if (std::holds_alternative<core::fs::FsError::SymlinkLoop>(e.value)) return errno_code(ELOOP);
  if (std::holds_alternative<core::fs::FsError::NameTooLong>(e.value)) return errno_code(ENAMETOOLONG);
  // Beyond the two cases above, only errors from the lower layer can carry a code; every other
  // FsError gets none.
  const auto* ll = std::get_if<core::fs::FsError::Ll>(&e.value);
  if (ll == nullptr) return {};
  // A loop found by the lower layer gets ELOOP as well.
  if (ll->error.get_if<core::ll::LlError::SymlinkLoop>()) return errno_code(ELOOP);
  if (const auto* data = ll->error.get_if<core::ll::LlError::Data>()) return data_code(data->error);
  if (const auto* fault = ll->error.get_if<core::ll::LlError::Fault>()) {
    if (const auto* sys = std::get_if<core::FaultDetail::System>(&fault->detail.value)) return sys->code;
  }
  return {};
}

}  // namespace

// For example, a lower-layer data error holding ReadOnly gets kind ReadOnlyFilesystem and code
// EROFS.
shell::Error fs_error_to_io(core::fs::FsError error) {
  const IoErrorKind kind = fs_kind(error);
  // By path: a script names files, never inode numbers.
  shell::Error e = shell::Error::io_error(kind, core::fs::text_by_path(error));
  // io.code stays an empty error_code when system_code finds nothing specific.
  e.io.code = system_code(error);
  return e;
}

shell::Result<std::string> normalize_vfs_path(std::string_view path) {
  // A relative path is read from the root.
  auto resolved = core::fs::resolve_clamped("/", path);
  // A path the resolver refuses reaches the script as an I/O error built the same way as any
  // other.
  if (!resolved) return shell::Unexpected(fs_error_to_io(std::move(resolved.error())));
  return std::move(*resolved);
}

}  // namespace kivo::shell_adapter
