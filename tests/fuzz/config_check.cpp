// Configuration values taken from outside, the whole input tried as each:
//   - `vcs_url` read into the gRPC channel target: accepted only in the documented form; the
//     target always has a port, holds nothing of the URL beyond its authority (no user
//     information, path, query or fragment), reads back to itself, and TLS follows the scheme;
//     a refusal carries the documented text;
//   - a change id in reverse hex (a repository's `change_id`): decodes exactly when it is 32
//     letters 'k'..'z', encodes back to the same text, and otherwise fails by the length rule
//     before the character rule with the documented counts;
//   - names put into REST URLs (organisation, repository, query values): the encoded form holds
//     only unreserved bytes, "+" and "%XX", decodes back to the name, and a path segment is never
//     "." or ".." nor holds "/"; a query made of the NUL-separated pieces reads back pair by pair.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/endpoint.hpp"
#include "client/ids.hpp"
#include "client/rest/url_encoding.hpp"
#include "fuzz_check.hpp"

namespace kivo::fuzz {
namespace {

void require(bool ok, const std::string& what) {
  if (!ok) fail("config: " + what);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_graphic(unsigned char c) { return c > 0x20 && c < 0x7F; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check_endpoint(std::string_view url) {
  const auto got = client::channel_target(url);
  const std::size_t sep = url.find("://");
  if (!got) {
    const std::string want = url.empty() ? "invalid URI: empty string" : "invalid URI: " + std::string(url);
    require(got.error().message == want, "endpoint refusal text");
    return;
  }
  const std::string& target = got->target;
  require(!url.empty() && sep != std::string_view::npos && sep > 0, "endpoint accepted a URL without scheme://");
  for (unsigned char c : url) require(is_graphic(c), "endpoint accepted a blank, control or non-ASCII byte");
  const std::string_view scheme = url.substr(0, sep);
  require(is_alpha(scheme[0]), "endpoint accepted a scheme not starting with a letter");
  for (char c : scheme)
    require(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.', "endpoint accepted a bad scheme");
  require(got->tls == (lower(scheme) == "https"), "TLS does not follow the scheme");

  require(!target.empty() && client::has_port(target), "target without a port");
  for (char c : target) require(c != '@' && c != '/' && c != '?' && c != '#', "target holds more than the authority");
  // The target is the authority, with the default port added when it had none.
  const std::string_view authority = url.substr(sep + 3, url.substr(sep + 3).find_first_of("/?#"));
  const std::string port = got->tls ? ":443" : ":80";
  require(target == authority || (!client::has_port(authority) && target == std::string(authority) + port),
          "target is not the authority");
  // A path, query or fragment does not change the target; the target reads back to itself.
  for (std::string_view tail : {"/p", "?q", "#f", "/"}) {
    const auto more = client::channel_target(std::string(url) + std::string(tail));
    require(more && more->target == target && more->tls == got->tls, "a path changed the target");
  }
  const auto again = client::channel_target(std::string(scheme) + "://" + target);
  require(again && again->target == target, "the target does not read back to itself");
}

void check_change_id(std::string_view text) {
  const auto got = client::decode_reverse_hex(text);
  bool letters = true;
  for (unsigned char c : text) letters = letters && c >= 'k' && c <= 'z';
  if (text.size() != 32) {
    require(!got, "decoded a change id of " + std::to_string(text.size()) + " bytes");
    const auto* len = std::get_if<client::InvalidLength>(&got.error().detail);
    require(len && len->expected == 16 && len->got == text.size() / 2, "length error counts");
    require(client::to_string(got.error()) ==
                "expected 16 bytes, got " + std::to_string(text.size() / 2),
            "length error text");
    return;
  }
  if (!letters) {
    require(!got, "decoded a change id with a byte outside k..z");
    const auto* bad = std::get_if<client::InvalidCharacter>(&got.error().detail);
    std::size_t first = 0;
    while (static_cast<unsigned char>(text[first]) >= 'k' && static_cast<unsigned char>(text[first]) <= 'z') ++first;
    require(bad && bad->byte == static_cast<std::uint8_t>(text[first]), "character error names another byte");
    (void)client::to_string(got.error());
    return;
  }
  require(got.has_value(), "refused a well-formed change id");
  require(client::to_reverse_hex(*got) == text, "change id does not encode back to its text");
}

bool unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a form-encoded text back; none when it holds anything the encoding never writes.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (unreserved(s[i])) {
      out += s[i];
    } else if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void check_url_parts(std::string_view input) {
  const std::string form = client::rest::form_encode(input);
  const auto back = form_decode(form);
  require(back && *back == input, "form_encode does not decode back");
  const std::string segment = client::rest::encode_path_segment(input);
  require(segment != "." && segment != ".." && segment.find('/') == std::string::npos, "a path segment could move the path");
  const auto seg_back = form_decode(segment);
  require(seg_back && *seg_back == input, "encode_path_segment does not decode back");

  // Pairs from the NUL-separated pieces; an empty value piece stands for an absent value.
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    const std::size_t nul = input.find('\0', pos);
    pieces.push_back(input.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  std::vector<std::pair<std::string_view, std::optional<std::string>>> pairs;
  std::vector<std::pair<std::string, std::string>> present;
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    std::optional<std::string> value;
    if (i + 1 < pieces.size() && !pieces[i + 1].empty()) value = std::string(pieces[i + 1]);
    if (value) present.emplace_back(pieces[i], *value);
    pairs.emplace_back(pieces[i], std::move(value));
  }
  const std::string query = client::rest::encode_query(pairs);
  require(query.empty() == present.empty(), "query present exactly when a value is");
  std::vector<std::pair<std::string, std::string>> read;
  if (!query.empty()) {
    require(query[0] == '?', "query does not start with ?");
    std::string_view rest = std::string_view(query).substr(1);
    for (;;) {
      const std::size_t amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      const std::size_t eq = item.find('=');
      require(eq != std::string_view::npos && item.find('=', eq + 1) == std::string_view::npos, "query item without one =");
      const auto k = form_decode(item.substr(0, eq));
      const auto v = form_decode(item.substr(eq + 1));
      require(k && v, "query item does not decode");
      read.emplace_back(*k, *v);
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  require(read == present, "query does not read back to its pairs");
}

}  // namespace

int check_config(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_endpoint(input);
  check_change_id(input);
  check_url_parts(input);
  return 0;
}

}  // namespace kivo::fuzz
