/*
 * Renders the inode engine's errors, open flags and inode types as text. Display and Debug each
 * hold one overload per LlError alternative and are applied with std::visit: Display gives the
 * user-facing text and Debug gives the variant name with its fields for logs. kind_name reads a
 * name table by variant index, so that table must stay in the order of LlError::Value. The fault
 * and system factories wrap a FaultDetail carrying the caller's source location.
 */
#include "core/kivo_ll/ll_error.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "client/errors.hpp"

namespace kivo::core::ll {
namespace {

// Decimal text with no separators, used for every inode number in the texts below.
std::string num(std::uint64_t n) { return std::to_string(n); }

// std::visit needs an overload for every alternative, so adding a kind to LlError::Value without
// one here fails to compile. Data and Fault pass on the carried error's own text and add nothing.
struct Display {
  std::string operator()(const LlError::NotRepoInterior& e) const {
    return "inode " + num(e.addr) + " is not a repo child";
  }
  std::string operator()(const LlError::OutsideRepoInterior& e) const {
    return "inode " + num(e.addr) + " is outside any repo interior";
  }
  std::string operator()(const LlError::PathNotFound& e) const {
    return "'" + e.name + "' not found in inode " + num(e.parent);
  }
  std::string operator()(const LlError::NotEmpty& e) const {
    return "'" + e.name + "' in inode " + num(e.parent) + " is not empty";
  }
  std::string operator()(const LlError::SymlinkLoop&) const { return "symlink loop"; }
  std::string operator()(const LlError::IsDirectory& e) const { return "inode " + num(e.addr) + " is a directory"; }
  std::string operator()(const LlError::NotDirectory& e) const {
    return "inode " + num(e.addr) + " is not a directory";
  }
  std::string operator()(const LlError::Unsupported& e) const {
    return "'" + std::string(e.what.view()) + "' is not supported";
  }
  std::string operator()(const LlError::NotMounted& e) const {
    // Org "a" and repo "b" give: repo 'a/b' is not mounted; run `kivo repo open b --org a` to
    // mount.
    return "repo '" + e.org + "/" + e.repo + "' is not mounted; run `kivo repo open " + e.repo + " --org " + e.org +
           "` to mount";
  }
  std::string operator()(const LlError::Stale& e) const { return "inode " + num(e.addr) + " is stale (detached)"; }
  std::string operator()(const LlError::InvalidArgument& e) const {
    return "invalid argument: " + std::string(e.text.view());
  }
  std::string operator()(const LlError::Data& e) const { return core::to_string(e.error); }
  std::string operator()(const LlError::Fault& e) const { return core::to_string(e.detail); }
};

// Strings go through client::quoted and numbers print raw, so a name containing spaces or quotes
// stays unambiguous in logs.
struct Debug {
  std::string operator()(const LlError::NotRepoInterior& e) const { return "NotRepoInterior(" + num(e.addr) + ")"; }
  std::string operator()(const LlError::OutsideRepoInterior& e) const {
    return "OutsideRepoInterior(" + num(e.addr) + ")";
  }
  std::string operator()(const LlError::PathNotFound& e) const {
    return "PathNotFound { parent: " + num(e.parent) + ", name: " + client::quoted(e.name) + " }";
  }
  std::string operator()(const LlError::NotEmpty& e) const {
    return "NotEmpty { parent: " + num(e.parent) + ", name: " + client::quoted(e.name) + " }";
  }
  std::string operator()(const LlError::SymlinkLoop&) const { return "SymlinkLoop"; }
  std::string operator()(const LlError::IsDirectory& e) const { return "IsDirectory(" + num(e.addr) + ")"; }
  std::string operator()(const LlError::NotDirectory& e) const { return "NotDirectory(" + num(e.addr) + ")"; }
  std::string operator()(const LlError::Unsupported& e) const {
    return "Unsupported(" + client::quoted(e.what.view()) + ")";
  }
  std::string operator()(const LlError::NotMounted& e) const {
    return "NotMounted { org: " + client::quoted(e.org) + ", repo: " + client::quoted(e.repo) + " }";
  }
  std::string operator()(const LlError::Stale& e) const { return "Stale { addr: " + num(e.addr) + " }"; }
  std::string operator()(const LlError::InvalidArgument& e) const {
    return "InvalidArgument(" + client::quoted(e.text.view()) + ")";
  }
  std::string operator()(const LlError::Data& e) const { return "Data(" + core::debug_string(e.error) + ")"; }
  std::string operator()(const LlError::Fault& e) const { return "Fault(" + core::debug_string(e.detail) + ")"; }
};

// Indexed by the variant's index; keep in declaration order.
constexpr std::array<std::string_view, std::variant_size_v<LlError::Value>> kKindNames = {
    "NotRepoInterior", "OutsideRepoInterior", "PathNotFound", "NotEmpty",        "SymlinkLoop",
    "IsDirectory",     "NotDirectory",        "Unsupported",  "NotMounted",      "Stale",
    "InvalidArgument", "Data",                "Fault"};

// Pairs a printed name with its flag value for the printing table.
struct NamedFlag {
  std::string_view name;
  OpenFlags flag;
};

// Declaration order, which is the printing order.
constexpr std::array<NamedFlag, 13> kNamedFlags = {{
    {"RDONLY", OpenFlags::RDONLY},
    {"WRONLY", OpenFlags::WRONLY},
    {"RDWR", OpenFlags::RDWR},
    {"APPEND", OpenFlags::APPEND},
    {"TRUNC", OpenFlags::TRUNC},
    {"CREAT", OpenFlags::CREAT},
    {"EXCL", OpenFlags::EXCL},
    {"NONBLOCK", OpenFlags::NONBLOCK},
    {"SYNC", OpenFlags::SYNC},
    {"DSYNC", OpenFlags::DSYNC},
    {"NOFOLLOW", OpenFlags::NOFOLLOW},
    {"CLOEXEC", OpenFlags::CLOEXEC},
    {"DIRECTORY", OpenFlags::DIRECTORY},
}};

// Prepends one lower-case digit per nibble, starting from the lowest. The do-while emits a digit
// even for zero, so 0 gives "0x0". For 0x10, the first pass inserts "0", the second inserts "1" in
// front, and the result is "0x10".
std::string hex(std::uint32_t bits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[bits & 0xf]);
    bits >>= 4;
  } while (bits != 0);
  return "0x" + out;
}

}  // namespace

// Copies the view into an owned string, because the view may not outlive this call.
LlError LlError::fault(std::string_view message, std::source_location where) {
  return LlError{Fault{FaultDetail::internal(std::string(message), where)}};
}

LlError LlError::internal(std::string message, std::source_location where) {
  return LlError{Fault{FaultDetail::internal(std::move(message), where)}};
}

LlError LlError::system(std::string cause, std::source_location where) {
  return LlError{Fault{FaultDetail::system(std::move(cause), where)}};
}

// The display text comes from code.message(), and the error_code itself is kept alongside it in
// the System detail.
LlError LlError::system(const std::error_code& code, std::source_location where) {
  return LlError{Fault{FaultDetail{FaultDetail::System{code.message(), where, code}}}};
}

std::string to_string(const LlError& e) { return std::visit(Display{}, e.value); }

std::string debug_string(const LlError& e) { return std::visit(Debug{}, e.value); }

std::string_view kind_name(const LlError& e) { return kKindNames[e.value.index()]; }

std::ostream& operator<<(std::ostream& os, const LlError& e) { return os << to_string(e); }

// Walks kNamedFlags in table order, naming each flag whose bits are all set and which still has an
// uncovered bit. RDONLY has no bits, so it never prints. For 0x3, WRONLY (0x1) prints first, then
// RDWR (0x2), giving "OpenFlags(WRONLY | RDWR)".
std::string to_string(OpenFlags flags) {
  std::string out = "OpenFlags(";
  std::uint32_t uncovered = flags.bits();
  bool named = false;
  for (const auto& [name, flag] : kNamedFlags) {
    // A flag prints when all its bits are set and it covers at least one bit not yet shown.
    if (!flags.contains(flag) || (flag.bits() & uncovered) == 0) continue;
    if (named) out += " | ";
    out += name;
    named = true;
    // Clears the printed flag's bits so a later flag sharing only these bits is skipped.
    uncovered &= ~flag.bits();
  }
  // Leftover bits print as hex. The !named case makes an empty set print "0x0" rather than
  // "OpenFlags()".
  if (uncovered != 0 || !named) {
    if (named) out += " | ";
    out += hex(uncovered);
  }
  out += ")";
  return out;
}

std::ostream& operator<<(std::ostream& os, OpenFlags flags) { return os << to_string(flags); }

// The switch names the three enumerators; any other byte value cast to InodeType falls through to
// "InodeType(?)".
std::string_view to_string(InodeType type) {
  switch (type) {
    case InodeType::kFile: return "File";
    case InodeType::kDirectory: return "Directory";
    case InodeType::kSymlink: return "Symlink";
  }
  return "InodeType(?)";
}

std::ostream& operator<<(std::ostream& os, InodeType type) { return os << to_string(type); }

}  // namespace kivo::core::ll
