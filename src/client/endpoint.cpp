/*
 * Reads a configured service URL into the gRPC channel target and its TLS flag: channel_target
 * checks the bytes, then the scheme, then the authority, failing each check with the same "invalid
 * URI" text, and finally appends the scheme's default port when has_port finds none.
 */
#include "client/endpoint.hpp"

namespace kivo::client {
namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char ascii_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

}  // namespace

bool has_port(std::string_view authority) {
  // With "[::1]" the last ':' comes before the last ']', so there is no port; in "[::1]:8080" the
  // last colon follows the bracket.
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  return colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
}

platform::Expected<ChannelTarget, TransportError> channel_target(std::string_view url) {
  auto invalid = [&] { return platform::Unexpected(TransportError{"invalid URI: " + std::string(url)}); };
  if (url.empty()) return platform::Unexpected(TransportError{"invalid URI: empty string"});
  for (unsigned char c : url) {
    // The bound includes 0x20 itself, so a URL holding a space is rejected just like one holding
    // control or non-ASCII bytes.
    if (c <= 0x20 || c >= 0x7F) return invalid();
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid();
  const std::string_view scheme = url.substr(0, sep);
  if (!is_ascii_alpha(static_cast<unsigned char>(scheme[0]))) return invalid();
  std::string lower;
  for (unsigned char c : scheme) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return invalid();
    lower.push_back(ascii_lower(c));
  }
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();

  ChannelTarget out{std::string(authority), lower == "https"};
  if (!has_port(out.target)) out.target += out.tls ? ":443" : ":80";
  return out;
}

}  // namespace kivo::client
