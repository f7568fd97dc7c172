// The inode engine's error type and the two small value types that cross its interface.
//
// `LlError` is what every engine operation returns when it fails: thirteen kinds, each with the
// data of its display text. The display texts live in one table (ll_error.cpp) and are what
// users see: the path filesystem wraps an LlError unchanged, and the Python module and the shell
// adapter show its text. A data-layer failure is carried whole in `Data` (its own text, nothing
// added); an internal fault or a system error is a `Fault` holding the shared `FaultDetail`.
//
// `OpenFlags` is the flag set that `open` takes. Its values are this engine's own constants (the
// numbers of one platform's `open`), never the host's `O_*` values: whoever turns host flags into
// OpenFlags maps them explicitly. `InodeType` is the kind of an inode.
//
// Plain values: copy and move freely, thread-safe as values. Building one never fails and logs
// nothing. Light header on purpose (the Python binding maps these errors): no Asio, no gRPC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/shared/fault_detail.hpp"
#include "core/kivo_data/error.hpp"

namespace kivo::core::ll {

// A reference to text that lives as long as the program: only string literals convert to it.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&literal)[N]) : text_(literal, N - 1) {}  // NOLINT: implicit on purpose
  constexpr std::string_view view() const noexcept { return text_; }
  friend constexpr bool operator==(StaticText a, StaticText b) noexcept { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

struct LlError {
  // The inode lies outside a repository (root, organisation) where a repository child is needed.
  struct NotRepoInterior {
    std::uint64_t addr;
    friend bool operator==(const NotRepoInterior&, const NotRepoInterior&) = default;
  };
  struct OutsideRepoInterior {
    std::uint64_t addr;
    friend bool operator==(const OutsideRepoInterior&, const OutsideRepoInterior&) = default;
  };
  struct PathNotFound {
    std::uint64_t parent;
    std::string name;
    friend bool operator==(const PathNotFound&, const PathNotFound&) = default;
  };
  struct NotEmpty {
    std::uint64_t parent;
    std::string name;
    friend bool operator==(const NotEmpty&, const NotEmpty&) = default;
  };
  struct SymlinkLoop {
    friend bool operator==(const SymlinkLoop&, const SymlinkLoop&) = default;
  };
  struct IsDirectory {
    std::uint64_t addr;
    friend bool operator==(const IsDirectory&, const IsDirectory&) = default;
  };
  struct NotDirectory {
    std::uint64_t addr;
    friend bool operator==(const NotDirectory&, const NotDirectory&) = default;
  };
  struct Unsupported {
    StaticText what;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct NotMounted {
    std::string org;
    std::string repo;
    friend bool operator==(const NotMounted&, const NotMounted&) = default;
  };
  // The inode was detached by a revision switch while still held.
  struct Stale {
    std::uint64_t addr;
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  struct InvalidArgument {
    StaticText text;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  // A data-layer failure passed on unchanged (a data-layer fault stays here, never re-wrapped).
  struct Data {
    DataError error;
  };
  struct Fault {
    FaultDetail detail;
  };

  using Value = std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty, SymlinkLoop, IsDirectory,
                             NotDirectory, Unsupported, NotMounted, Stale, InvalidArgument, Data, Fault>;
  Value value;

  // An invariant break with a fixed message, located at the caller.
  static LlError fault(std::string_view message, std::source_location where = std::source_location::current());
  // The same with a message built from values (a name, a number); format it first.
  static LlError internal(std::string message, std::source_location where = std::source_location::current());
  // An I/O failure met by an engine operation; `cause` is the error's own display text.
  static LlError system(std::string cause, std::source_location where = std::source_location::current());
  static LlError system(const std::error_code& code, std::source_location where = std::source_location::current());
  // The data layer's error, unchanged.
  static LlError data(DataError error) { return LlError{Data{std::move(error)}}; }

  static LlError not_repo_interior(std::uint64_t addr) { return {NotRepoInterior{addr}}; }
  static LlError outside_repo_interior(std::uint64_t addr) { return {OutsideRepoInterior{addr}}; }
  static LlError path_not_found(std::uint64_t parent, std::string name) {
    return {PathNotFound{parent, std::move(name)}};
  }
  static LlError not_empty(std::uint64_t parent, std::string name) { return {NotEmpty{parent, std::move(name)}}; }
  static LlError symlink_loop() { return {SymlinkLoop{}}; }
  static LlError is_directory(std::uint64_t addr) { return {IsDirectory{addr}}; }
  static LlError not_directory(std::uint64_t addr) { return {NotDirectory{addr}}; }
  static LlError unsupported(StaticText what) { return {Unsupported{what}}; }
  static LlError not_mounted(std::string org, std::string repo) { return {NotMounted{std::move(org), std::move(repo)}}; }
  static LlError stale(std::uint64_t addr) { return {Stale{addr}}; }
  static LlError invalid_argument(StaticText text) { return {InvalidArgument{text}}; }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

// The display text of each kind (the one table of engine texts).
std::string to_string(const LlError& e);
// The variant name with its fields, for logs: PathNotFound { parent: 1, name: "x" }.
std::string debug_string(const LlError& e);
// The variant's name alone: "PathNotFound".
std::string_view kind_name(const LlError& e);
std::ostream& operator<<(std::ostream& os, const LlError& e);

// The flag set of `open`. Bits that no named flag covers are kept and shown, never refused.
class OpenFlags {
 public:
  constexpr OpenFlags() noexcept = default;
  constexpr explicit OpenFlags(std::uint32_t bits) noexcept : bits_(bits) {}

  static const OpenFlags RDONLY;
  static const OpenFlags WRONLY;
  static const OpenFlags RDWR;
  static const OpenFlags APPEND;
  static const OpenFlags TRUNC;
  static const OpenFlags CREAT;
  static const OpenFlags EXCL;
  static const OpenFlags NONBLOCK;
  static const OpenFlags SYNC;
  static const OpenFlags DSYNC;
  static const OpenFlags NOFOLLOW;
  static const OpenFlags CLOEXEC;
  static const OpenFlags DIRECTORY;

  constexpr std::uint32_t bits() const noexcept { return bits_; }
  // Every bit of `other` is set here (so any set contains RDONLY, which has none).
  constexpr bool contains(OpenFlags other) const noexcept { return (bits_ & other.bits_) == other.bits_; }
  constexpr bool empty() const noexcept { return bits_ == 0; }

  friend constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) noexcept { return OpenFlags(a.bits_ | b.bits_); }
  friend constexpr OpenFlags operator&(OpenFlags a, OpenFlags b) noexcept { return OpenFlags(a.bits_ & b.bits_); }
  constexpr OpenFlags& operator|=(OpenFlags o) noexcept {
    bits_ |= o.bits_;
    return *this;
  }
  friend constexpr bool operator==(OpenFlags, OpenFlags) noexcept = default;

 private:
  std::uint32_t bits_ = 0;
};

inline constexpr OpenFlags OpenFlags::RDONLY{0x0};
inline constexpr OpenFlags OpenFlags::WRONLY{0x1};
inline constexpr OpenFlags OpenFlags::RDWR{0x2};
inline constexpr OpenFlags OpenFlags::APPEND{0x8};
inline constexpr OpenFlags OpenFlags::TRUNC{0x400};
inline constexpr OpenFlags OpenFlags::CREAT{0x200};
inline constexpr OpenFlags OpenFlags::EXCL{0x800};
inline constexpr OpenFlags OpenFlags::NONBLOCK{0x4};
inline constexpr OpenFlags OpenFlags::SYNC{0x80};
inline constexpr OpenFlags OpenFlags::DSYNC{0x400000};
inline constexpr OpenFlags OpenFlags::NOFOLLOW{0x100};
inline constexpr OpenFlags OpenFlags::CLOEXEC{0x1000000};
inline constexpr OpenFlags OpenFlags::DIRECTORY{0x100000};

// "OpenFlags(WRONLY | TRUNC | CREAT)", "OpenFlags(RDWR | 0x10)", "OpenFlags(0x0)": the named
// flags in declaration order, then the bits no printed flag covered, in lower-case hex.
std::string to_string(OpenFlags flags);
std::ostream& operator<<(std::ostream& os, OpenFlags flags);

enum class InodeType : std::uint8_t { kFile = 0, kDirectory = 1, kSymlink = 2 };

// "File", "Directory", "Symlink" (log events record it in the field `itype`).
std::string_view to_string(InodeType type);
std::ostream& operator<<(std::ostream& os, InodeType type);

}  // namespace kivo::core::ll
