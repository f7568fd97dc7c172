// Form encoding of URL parts for the REST client: path segments and query pairs.
//
// Letters, digits and "*-._" stay, a space becomes "+", every other byte becomes "%XX" with
// upper-case hex digits. A path segment that is exactly "." or ".." is written "%2E" / "%2E%2E"
// so that no name can add a dot segment to the request path (which a URL parser would resolve,
// sending the request, and the bearer token, to another endpoint). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::client::rest {

std::string form_encode(std::string_view text);
std::string encode_path_segment(std::string_view text);
// "?k=v&k2=v2" from the present pairs, both sides form-encoded; empty when no pair is present.
std::string encode_query(const std::vector<std::pair<std::string_view, std::optional<std::string>>>& pairs);

}  // namespace kivo::client::rest
