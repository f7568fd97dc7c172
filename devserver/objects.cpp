/*
 * Implements the git object model the service hashes and stores: hex and reverse-hex text for ids,
 * SHA-1 through OpenSSL, tree order and tree encoding, mode normalisation, and path splitting. Ids
 * are computed the way git computes them: a "type size\0" header, then the body. A tree id comes
 * from encode_tree's bytes, so entries must already be in git_entry_less order, as sort_entries
 * leaves them, or the id will not be git's. Digest or random-number failures throw
 * std::runtime_error; malformed text gives nullopt or an Error.
 */
#include "objects.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kivo::devserver {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts both cases of hex digit; -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Lower-case, high nibble first: the byte 0xAB becomes "ab" and an empty input becomes "".
std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// Returns the 20 raw digest bytes, not hex; callers pass the result to to_hex for text.
std::string sha1_raw(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string Oid::hex() const { return to_hex(raw()); }

std::optional<Oid> Oid::from_raw(std::string_view raw) {
  if (raw.size() != 20) return std::nullopt;
  Oid o;
  std::memcpy(o.bytes.data(), raw.data(), 20);
  return o;
}

// Takes exactly 40 digits of either case; a wrong length or any non-hex character gives nullopt.
// "0a…" sets bytes[0] to 10.
std::optional<Oid> Oid::from_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  Oid o;
  for (std::size_t i = 0; i < 20; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    o.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return o;
}

bool Oid::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Each nibble d becomes 'z' - d, so the byte 0x0f is written "zk" ('z' - 0, then 'z' - 15) and the
// text only ever holds 'k' through 'z'.
std::string ChangeId::reverse_hex() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out.push_back(static_cast<char>('z' - (b >> 4)));
    out.push_back(static_cast<char>('z' - (b & 15)));
  }
  return out;
}

std::optional<ChangeId> ChangeId::from_raw(std::string_view raw) {
  if (raw.size() != 16) return std::nullopt;
  ChangeId c;
  std::memcpy(c.bytes.data(), raw.data(), 16);
  return c;
}

std::optional<ChangeId> ChangeId::from_reverse_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  ChangeId c;
  for (std::size_t i = 0; i < 16; ++i) {
    char hi = text[2 * i], lo = text[2 * i + 1];
    // Only lower-case 'k'..'z' is accepted, so 'z' - c lies in 0..15 and each pair fits in one
    // byte.
    if (hi < 'k' || hi > 'z' || lo < 'k' || lo > 'z') return std::nullopt;
    c.bytes[i] = static_cast<std::uint8_t>(('z' - hi) * 16 + ('z' - lo));
  }
  return c;
}

ChangeId ChangeId::random() {
  ChangeId c;
  if (RAND_bytes(c.bytes.data(), static_cast<int>(c.bytes.size())) != 1) {
    throw std::runtime_error("no secure random bytes for a change id");
  }
  return c;
}

// Only the type bits (0170000) count. Anything that is not a tree, symlink or gitlink, including a
// mode of 0, counts as a blob.
EntryKind kind_of_mode(std::uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000:
      return EntryKind::kTree;
    case 0120000:
      return EntryKind::kSymlink;
    case 0160000:
      return EntryKind::kGitlink;
    default:
      return EntryKind::kBlob;
  }
}

bool git_entry_less(const Entry& a, const Entry& b) {
  // Compare byte-wise, treating a tree's name as followed by '/'.
  const std::size_t n = std::min(a.name.size(), b.name.size());
  int c = std::memcmp(a.name.data(), b.name.data(), n);
  if (c != 0) return c < 0;
  // When one name is a prefix of the other, the next character decides: a tree contributes '/' and
  // a blob 0. For a blob "a.c" and a tree "a", '.' (46) is less than '/' (47), so "a.c" sorts
  // first. Two equal blob names compare as not less in either direction.
  auto next = [](const Entry& e, std::size_t i) -> int {
    if (i < e.name.size()) return static_cast<unsigned char>(e.name[i]);
    return e.kind() == EntryKind::kTree ? '/' : 0;
  };
  return next(a, n) < next(b, n);
}

void sort_entries(std::vector<Entry>& entries) {
  // An edited tree is mostly in order already (an entry replaced or added at the end).
  if (!std::is_sorted(entries.begin(), entries.end(), git_entry_less))
    std::sort(entries.begin(), entries.end(), git_entry_less);
}

Oid hash_object(std::string_view type, std::string_view body) {
  // The header and the body hashed in turn: a large tree's body is not copied once more.
  std::string header(type);
  // The header for a 5-byte blob is "blob 5" followed by a NUL byte.
  header.push_back(' ');
  header.append(std::to_string(body.size()));
  header.push_back('\0');
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed context allocation, a failed OpenSSL step or a digest that is not 20 bytes throws
  // instead of returning an id. The unique_ptr frees the context on every path, the throw
  // included.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), header.data(), header.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), body.data(), body.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 ||
      length != 20) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  // from_raw succeeds for exactly 20 bytes, so dereferencing it here cannot fail.
  return *Oid::from_raw(std::string_view(reinterpret_cast<const char*>(digest), 20));
}

Oid hash_blob(std::string_view data) { return hash_object("blob", data); }

std::string encode_tree(const std::vector<Entry>& sorted_entries) {
  std::string body;
  std::size_t size = 0;
  // The reserve is an estimate per entry: up to six mode digits, a space and a NUL (8 bytes), then
  // the name and the 20-byte raw id.
  for (const Entry& e : sorted_entries) size += 8 + e.name.size() + 20;
  body.reserve(size);
  for (const Entry& e : sorted_entries) {
    // The mode in octal, without leading zeros.
    char mode[12];
    char* end = mode + sizeof(mode);
    char* digit = end;
    std::uint32_t m = e.mode;
    // The do-while writes "0" for a mode of 0. kModeTree produces "40000", with no leading zero,
    // and 12 characters hold any 32-bit value in octal (11 digits).
    do {
      *--digit = static_cast<char>('0' + (m & 7));
      m >>= 3;
    } while (m != 0);
    body.append(digit, end);
    body.push_back(' ');
    body.append(e.name);
    body.push_back('\0');
    // Git trees store the id as its 20 raw bytes, not as hex text.
    body.append(e.oid.raw());
  }
  return body;
}

Oid hash_tree(const std::vector<Entry>& sorted_entries) { return hash_object("tree", encode_tree(sorted_entries)); }

// The static is computed on first use, and C++ guarantees that initialisation happens once even
// when threads race.
const Oid& empty_tree_oid() {
  static const Oid oid = hash_tree({});
  return oid;
}

// 0644 or 0 gives 100644; 0755 gives 100755 because an execute bit is set. 0120000 is refused for
// its symlink type bits, and any bit above 0177777 is refused.
std::optional<std::uint32_t> normalize_file_mode(std::uint32_t mode) {
  if (mode == 0) return kModeFile;
  const std::uint32_t type = mode & 0170000;
  if (type != 0 && type != 0100000) return std::nullopt;
  if (mode & ~0177777u) return std::nullopt;
  return (mode & 0111) ? kModeExec : kModeFile;
}

// "a/b" splits into ["a", "b"]. "a//b", "./a" and "/a" are refused, each with the reason in the
// message.
Result<std::vector<std::string>> split_path(std::string_view path) {
  auto refuse = [&](std::string why) {
    return make_error(Code::kInvalidArgument, "invalid path \"" + std::string(path) + "\": " + why);
  };
  if (path.empty()) return refuse("empty");
  if (path.size() > 4096) return refuse("longer than 4096 bytes");
  if (path.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  if (path.front() == '/') return refuse("must be relative to the repository root");
  if (path.back() == '/') return refuse("ends with a slash");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Both a leading and a trailing slash were refused above, so every component reached here ends
  // at a '/' or at the end of the path. Setting start to end + 1 past the last one ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty()) return refuse("has an empty component");
    if (part == "." || part == "..") return refuse("has a '.' or '..' component");
    if (part.size() > 255) return refuse("has a component longer than 255 bytes");
    parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace kivo::devserver
