// Git-style objects of the local version-control service: the 20-byte object id and 16-byte change id,
// their text forms, SHA-1 hashing of blobs, trees and commits as git does it, tree entries in git order,
// and repository-relative path checks. Plain values and pure functions: thread-safe, no I/O.
// Only the devserver uses this file; it stands in for the remote peer and shares no code with the client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::devserver {

// gRPC status codes by number, so the store does not pull gRPC headers in.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The service's error: a status code and its message.
struct Error {
  Code code = Code::kInternal;
  std::string message;
};

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

inline Error make_error(Code code, std::string message) { return Error{code, std::move(message)}; }

struct Oid {
  std::array<std::uint8_t, 20> bytes{};
  std::string hex() const;
  std::string raw() const { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
  static std::optional<Oid> from_raw(std::string_view raw);
  static std::optional<Oid> from_hex(std::string_view hex);
  bool is_zero() const;
  auto operator<=>(const Oid&) const = default;
};

struct OidHash {
  std::size_t operator()(const Oid& o) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= 20);
    __builtin_memcpy(&h, o.bytes.data(), sizeof(h));
    return h;
  }
};

struct ChangeId {
  std::array<std::uint8_t, 16> bytes{};
  // 32 letters 'z'..'k': each nibble d is written as 'z' - d, high nibble first.
  std::string reverse_hex() const;
  std::string raw() const { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
  static std::optional<ChangeId> from_raw(std::string_view raw);
  static std::optional<ChangeId> from_reverse_hex(std::string_view text);
  static ChangeId random();
  auto operator<=>(const ChangeId&) const = default;
};

struct ChangeIdHash {
  std::size_t operator()(const ChangeId& c) const noexcept {
    std::size_t h;
    __builtin_memcpy(&h, c.bytes.data(), sizeof(h));
    return h;
  }
};

std::string to_hex(std::string_view bytes);
std::string sha1_raw(std::string_view data);

// Git modes.
inline constexpr std::uint32_t kModeTree = 0040000;
inline constexpr std::uint32_t kModeFile = 0100644;
inline constexpr std::uint32_t kModeExec = 0100755;
inline constexpr std::uint32_t kModeSymlink = 0120000;
inline constexpr std::uint32_t kModeGitlink = 0160000;

enum class EntryKind { kBlob, kTree, kSymlink, kGitlink };
EntryKind kind_of_mode(std::uint32_t mode);

// One entry of a stored tree.
struct Entry {
  std::string name;
  std::uint32_t mode = kModeFile;
  Oid oid;
  EntryKind kind() const { return kind_of_mode(mode); }
};

// Git orders tree entries by name, comparing a tree's name as if it ended in '/'.
bool git_entry_less(const Entry& a, const Entry& b);
void sort_entries(std::vector<Entry>& entries);

// The object ids git gives these contents.
Oid hash_blob(std::string_view data);
std::string encode_tree(const std::vector<Entry>& sorted_entries);
Oid hash_tree(const std::vector<Entry>& sorted_entries);
Oid hash_object(std::string_view type, std::string_view body);

// The id of the tree with no entries: 4b825dc642cb6eb9a060e54bf8d69288fbee4904.
const Oid& empty_tree_oid();

// A file mode the service stores: 0 means a plain file; the type bits must be absent or regular;
// any execute bit gives 100755, else 100644. Other modes are refused.
std::optional<std::uint32_t> normalize_file_mode(std::uint32_t mode);

// Splits a repository-relative path ("a/b/c": no leading or trailing slash, no empty, "." or ".."
// component, no NUL byte) into its components, or explains why it is refused.
Result<std::vector<std::string>> split_path(std::string_view path);

}  // namespace kivo::devserver
