// Path normalisations against a reference reading of the path rules, and against each other.
//
// The reference (`reference`) splits at "/", drops empty pieces and ".", applies ".." (an error
// at the root, or nothing when clamped) and refuses a name that is not strict UTF-8 (checked by
// a validator of its own, so the product's validator is checked too). Every normalisation must
// agree with it, give an absolute path without empty, "." or ".." components, be unchanged when
// applied again, and fail only with the documented kinds and texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kivo_fs/error.hpp"
#include "core/kivo_fs/path.hpp"
#include "fuzz_check.hpp"
#include "platform/text/utf8.hpp"
#include "shell/fs.hpp"
#include "shell_adapter/vfs_path.hpp"

namespace kivo::fuzz {
namespace {

namespace kfs = kivo::core::fs;

// Renders bytes for a failure message: printable ASCII other than the backslash stays as it is,
// and every other byte becomes \x and two lowercase hex digits, so a NUL byte shows as "\x00" and
// a backslash as "\x5c".
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Fails with the message followed by the whole fuzz input in printable form, so each failure names
// the input that caused it.
void require(bool ok, const std::string& what, std::string_view input) {
  if (!ok) fail(what + " (input \"" + printable(input) + "\")");
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool strict_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    // ASCII bytes stand alone; for other bytes the high bits of the lead byte give the sequence
    // length and its low bits start the code point.
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte of 0xF8 and above cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the text is refused.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // kMin[len] is the smallest code point that needs len bytes, so anything below it is an
    // overlong form: C0 80 decodes to 0, which is below 0x80, and is refused. Indices 0 and 1 are
    // never read because ASCII continues early.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The result classes of the reference; every class but Ok has an InvalidArgument message in
// expected_message.
enum class Outcome { Ok, NotAbsolute, AboveRoot, NotUtf8 };

// names are views into the text passed to reference, so they are valid only while that text lives.
struct Reference {
  Outcome outcome = Outcome::Ok;
  std::vector<std::string_view> names;
};

// The loop runs while pos <= size so that the piece after the last slash, even an empty one, is
// seen: "/a/../b/" gives the pieces "", "a", "..", "b", "" and the names {b}. With clamp, ".." at
// the root is dropped; without it, it gives AboveRoot. check_utf8 false skips the UTF-8 rule, for
// the shell's normalisation.
Reference reference(std::string_view path, bool clamp, bool check_utf8 = true) {
  Reference r;
  // A relative or empty path is NotAbsolute before any piece is looked at, so this outcome wins
  // over a bad name or a ".." above the root.
  if (path.empty() || path.front() != '/') return {Outcome::NotAbsolute, {}};
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!r.names.empty()) r.names.pop_back();
      else if (!clamp) return {Outcome::AboveRoot, {}};
      continue;
    }
    // The check is made before the name is kept, so a bad name refuses the path even when a later
    // ".." would remove it.
    if (check_utf8 && !strict_utf8(piece)) return {Outcome::NotUtf8, {}};
    r.names.push_back(piece);
  }
  return r;
}

// Turns names back into a normal path; no names give "/".
std::string joined(const std::vector<std::string_view>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (auto n : names) out += "/" + std::string(n);
  return out;
}

// An absolute path in normal form: "/" or "/" names joined by "/", none empty, "." or "..".
bool is_normal(std::string_view p) {
  if (p == "/") return true;
  // Rejects an empty text, a relative one and a trailing slash on anything but the root.
  if (p.empty() || p.front() != '/' || p.back() == '/') return false;
  // Starts after the leading slash; an empty piece means a doubled slash.
  std::size_t pos = 1;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view piece = p.substr(pos, end - pos);
    if (piece.empty() || piece == "." || piece == "..") return false;
    pos = end + 1;
  }
  return true;
}

// The message that each refusal must carry. NotAbsolute quotes the path through utf8_lossy, so
// invalid bytes still give valid text; Ok has none.
std::string expected_message(Outcome o, std::string_view path) {
  switch (o) {
    case Outcome::NotAbsolute: return "path must be absolute, got '" + platform::utf8_lossy(path) + "'";
    case Outcome::AboveRoot: return std::string(kfs::invalid::kAboveRoot);
    case Outcome::NotUtf8: return std::string(kfs::invalid::kComponentNotUtf8);
    case Outcome::Ok: break;
  }
  return {};
}

// A refusal must be InvalidArgument with the expected message, and its display text must be that
// message after "invalid argument: ".
void check_error(const kfs::FsError& e, Outcome o, std::string_view path, std::string_view input) {
  const auto* invalid = e.get_if<kfs::FsError::InvalidArgument>();
  require(invalid != nullptr, "error of kind " + std::string(kfs::kind_name(e)) + ", not InvalidArgument", input);
  require(invalid->message == expected_message(o, path), "error text \"" + printable(invalid->message) + "\"", input);
  require(kfs::to_string(e) == "invalid argument: " + invalid->message, "display text", input);
}

// The lossy form must be strict UTF-8, validate_utf8 must agree with strict_utf8, and valid input
// must pass through unchanged.
void check_lossy(std::string_view s) {
  const std::string lossy = platform::utf8_lossy(s);
  require(strict_utf8(lossy), "utf8_lossy gave invalid UTF-8", s);
  require(platform::validate_utf8(s).has_value() == strict_utf8(s), "validate_utf8 disagrees with the reference", s);
  if (strict_utf8(s)) require(lossy == s, "utf8_lossy changed valid text", s);
}

// Strict and clamped normalisation of one text.
void check_normalize(std::string_view path) {
  // Checks the strict form, then the clamped one. Where the reference refuses, the product must
  // refuse with that outcome's message.
  for (const bool clamp : {false, true}) {
    const auto got = clamp ? kfs::normalize_path_clamped(path) : kfs::normalize_path(path);
    const Reference want = reference(path, clamp);
    const std::string form = clamp ? "clamped: " : "strict: ";
    if (want.outcome != Outcome::Ok) {
      require(!got, form + "accepted a path the rules refuse", path);
      check_error(got.error(), want.outcome, path, path);
      continue;
    }
    // The message includes the product's own error when it refused, to show why.
    require(got.has_value(), form + "refused: " + (got ? "" : kfs::to_string(got.error())), path);
    require(*got == want.names, form + "names differ from the reference", path);
    for (std::string_view name : *got) {
      require(!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos,
              form + "bad name", path);
    }
    // Rejoining the names and normalising again must give the same names.
    const std::string again = joined(*got);
    const auto twice = clamp ? kfs::normalize_path_clamped(again) : kfs::normalize_path(again);
    require(twice && *twice == *got, form + "not idempotent", path);
    // A path that normalises strictly normalises the same clamped.
    if (!clamp) {
      const auto c = kfs::normalize_path_clamped(path);
      require(c && *c == *got, "clamped differs from strict where strict succeeds", path);
    }
  }
}

// The join-and-normalise of the path filesystem, which the Python surface's resolve_path and the
// bash adapter use.
void check_resolve(std::string_view base, std::string_view path, std::string_view input) {
  const auto got = kfs::resolve_clamped(base, path);
  std::string joined_text;
  // Builds the text the reference sees: an absolute path replaces the base, and otherwise the base
  // and the path are joined by one slash, added only when the base does not already end in one.
  // Base "/a" with path "b" gives "/a/b", while an empty base leaves just "b", which is
  // NotAbsolute.
  if (!path.empty() && path.front() == '/') {
    joined_text = path;
  } else {
    joined_text = base;
    if (!joined_text.empty() && joined_text.back() != '/') joined_text += '/';
    joined_text += path;
  }
  // Clamped, so ".." above the root is dropped and only NotAbsolute or NotUtf8 can refuse.
  const Reference want = reference(joined_text, true);
  if (want.outcome != Outcome::Ok) {
    require(!got, "resolve accepted a path the rules refuse", input);
    // The expected message quotes the joined text, not the raw input.
    check_error(got.error(), want.outcome, joined_text, input);
    return;
  }
  require(got.has_value(), "resolve refused", input);
  require(*got == joined(want.names), "resolve differs from the reference", input);
  require(is_normal(*got), "resolve result not in normal form", input);
  // The result resolves to itself from any base, and from itself with "." or "".
  for (std::string_view b : {base, std::string_view("/"), std::string_view(*got)}) {
    const auto again = kfs::resolve_clamped(b, *got);
    require(again && *again == *got, "resolve not idempotent", input);
  }
  for (std::string_view rel : {std::string_view("."), std::string_view("")}) {
    const auto here = kfs::resolve_clamped(*got, rel);
    require(here && *here == *got, "resolving \".\" moved", input);
  }
  // ".." at the root stays there.
  const auto up = kfs::resolve_clamped("/", "../" + std::string(got->substr(1)));
  require(up && *up == *got, "\"..\" went above the root", input);
  // The shell's independent normalisation agrees wherever the base is absolute, except that it
  // keeps a trailing slash (a name ending in "/" must be a directory, which its filesystem front
  // checks).
  if (!base.empty() && base.front() == '/') {
    // dir_only holds when the path ends in "/" and does not resolve to the root; then the shell's
    // result is expected with one slash appended.
    const bool dir_only = !path.empty() && path.back() == '/' && *got != "/";
    require(shell::resolve_path(base, path) == *got + (dir_only ? "/" : ""), "the shell's resolve_path disagrees", input);
  }
}

void check_shell(std::string_view base, std::string_view path, std::string_view input) {
  for (std::string_view p : {path, base}) {
    // The shell's normalisation treats each text as rooted and never refuses. The expected names
    // come from the clamped reference on "/" plus the text, without the UTF-8 rule: "a//./b/.."
    // gives "/a".
    const std::string got = shell::normalize_path(p);
    require(is_normal(got), "shell: result not in normal form", input);
    require(shell::normalize_path(got) == got, "shell: not idempotent", input);
    const std::string rooted = "/" + std::string(p);
    require(got == joined(reference(rooted, true, false).names), "shell: differs from the reference", input);
  }
  const std::string resolved = shell::resolve_path(base, path);
  // After resolve_path, the result without its trailing slash must be normal, and
  // names_directory_only must hold exactly when the path ends in "/" and the result is longer than
  // two bytes, which leaves out the root.
  require(is_normal(shell::without_trailing_slash(resolved)), "shell resolve: not in normal form", input);
  require(shell::names_directory_only(resolved) == (!path.empty() && path.back() == '/' && resolved.size() > 2),
          "shell resolve: trailing slash not kept as given", input);
}

void check_vfs(std::string_view path, std::string_view input) {
  // normalize_vfs_path roots a relative path and clamps "..". It may refuse only a name that is
  // not UTF-8, with an InvalidInput I/O error carrying the component message. On success it must
  // match both the reference and the shell's normalisation.
  const auto got = shell_adapter::normalize_vfs_path(path);
  const std::string rooted = "/" + std::string(path);
  const Reference want = reference(rooted, true);
  if (want.outcome != Outcome::Ok) {
    require(!got, "vfs accepted a path the rules refuse", input);
    require(want.outcome == Outcome::NotUtf8, "vfs: unexpected refusal class", input);
    const shell::Error& e = got.error();
    require(e.kind == shell::ErrorKind::Io && e.io.kind == shell::IoErrorKind::InvalidInput,
            "vfs: error is not an InvalidInput I/O error", input);
    require(e.to_string() == "invalid argument: " + std::string(kfs::invalid::kComponentNotUtf8),
            "vfs: error text \"" + printable(e.to_string()) + "\"", input);
    return;
  }
  require(got.has_value(), "vfs refused a valid path", input);
  require(*got == joined(want.names) && *got == shell::normalize_path(path), "vfs differs from the reference", input);
}

// Whether every component of `s` is empty or ".".
bool only_dots(std::string_view s) {
  // An empty text counts, since its one piece is empty; "/./" is only dots and "/a" is not.
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view piece = s.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") return false;
    pos = end + 1;
  }
  return true;
}

// The text helpers on the raw (not normalised) path.
void check_text_helpers(std::string_view path) {
  // parent_of must give a strictly shorter prefix. When it gives nothing, the path must be empty
  // or absolute with every piece empty or ".", such as "/" or "/./".
  if (auto parent = kfs::parent_of(path)) {
    require(path.starts_with(*parent) && parent->size() < path.size(), "parent_of is not a shorter prefix", path);
  } else {
    require(path.empty() || (path.front() == '/' && only_dots(path)), "parent_of refused a path with components",
            path);
  }
  if (auto name = kfs::file_name_of(path)) {
    require(!name->empty() && *name != "." && *name != ".." && name->find('/') == std::string_view::npos,
            "file_name_of gave a bad name", path);
    // The name must be a view into the path itself: its offset from the path's data locates it. It
    // must start the text or follow a slash, with only empty or "." pieces after it, so "/a/b/."
    // gives "b".
    const std::size_t at = name->data() - path.data();
    require(at + name->size() <= path.size() && path.substr(at, name->size()) == *name,
            "file_name_of is not inside the path", path);
    require((at == 0 || path[at - 1] == '/') && only_dots(path.substr(at + name->size())),
            "file_name_of is not the last component", path);
  }
  // Appending "/" or "/." never changes the components of a non-empty path.
  require(kfs::same_components(path, path), "same_components(p, p) is false", path);
  if (!path.empty()) {
    require(kfs::same_components(path, std::string(path) + "/"), "a trailing / changed the components", path);
    require(kfs::same_components(path, std::string(path) + "/."), "a trailing /. changed the components", path);
  }
}

// The joining rule of the symbolic-link expansion and the tree operations agrees with the join of
// resolve_clamped, and the builders of normal paths give normal paths.
void check_builders(std::string_view base, std::string_view path, std::string_view input) {
  // Only for absolute bases, so that push_path's result can be normalised and compared with the
  // join of resolve_clamped.
  if (base.empty() || base.front() != '/') return;
  std::string pushed(base);
  kfs::push_path(pushed, path);
  // An absolute path replaces the whole base in push_path.
  if (!path.empty() && path.front() == '/') require(pushed == path, "push_path kept the left side of an absolute path", input);
  const auto via_push = kfs::normalize_path_clamped(pushed);
  const auto via_resolve = kfs::resolve_clamped(base, path);
  // Both must succeed or fail together, give the same text on success, and path_of of the names
  // must rebuild that text.
  require(via_push.has_value() == via_resolve.has_value(), "push_path and resolve_clamped disagree on success", input);
  if (!via_push) return;
  require(joined(*via_push) == *via_resolve, "push_path and resolve_clamped disagree", input);
  const std::vector<std::string> names(via_push->begin(), via_push->end());
  require(kfs::path_of(names) == *via_resolve, "path_of differs from the normal form", input);
  // A child of a normal path, named by a valid name, normalises to the path plus that name.
  const auto name = kfs::file_name_of(path);
  if (name && strict_utf8(*name)) {
    const std::string child = kfs::child_path(*via_resolve, *name);
    require(is_normal(child), "child_path of a normal path is not normal", input);
    const auto back = kfs::normalize_path(child);
    require(back && back->size() == names.size() + 1 && back->back() == *name, "child_path lost its name", input);
  }
}

void check_within(std::string_view outer, std::string_view inner, std::string_view input) {
  const auto o = kfs::normalize_path(outer);
  const auto i = kfs::normalize_path(inner);
  bool want = false;
  // The expected answer holds when both texts normalise strictly and the outer names are a prefix
  // of the inner ones: "/a" is within "/a/b" but not within "/ab". If either is refused, it must
  // be false.
  if (o && i && o->size() <= i->size()) want = std::equal(o->begin(), o->end(), i->begin());
  require(kfs::is_within(outer, inner) == want, "is_within disagrees with the normalised names", input);
  // Any path that normalises is within itself.
  if (o) require(kfs::is_within(outer, outer), "is_within(p, p) is false", input);
}

}  // namespace

int check_paths(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Splits the input at its first NUL into base and path. With no NUL the base is "/" and the
  // whole input is the path, and any later NUL bytes stay inside the path.
  const std::size_t nul = input.find('\0');
  const std::string_view base = nul == std::string_view::npos ? std::string_view("/") : input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? input : input.substr(nul + 1);

  // Every check runs on each input in this order, and the first failed check ends the run through
  // fail.
  check_lossy(path);
  check_normalize(path);
  check_normalize(base);
  check_resolve(base, path, input);
  check_shell(base, path, input);
  check_vfs(path, input);
  check_text_helpers(path);
  check_builders(base, path, input);
  check_within(base, path, input);
  return 0;
}

}  // namespace kivo::fuzz
