// The JSON models of the repository REST API (the records of the listing and of one
// repository, and the error body), with their readers. Every field is required unless said
// otherwise; keys not listed are ignored; a key given twice fails; a record may also be given as
// an array of its field values in declaration order.
//
// Plain values, no state; any thread. Calls only the JSON reader.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/rest/json_reader.hpp"

namespace kivo::client::rest {

// One repository as the listing and the single-repository call describe it.
struct Repo {
  std::string id;
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;
  std::string created_at;  // as received, no date parsing
  std::map<std::string, std::string> tags;

  bool operator==(const Repo&) const = default;
};

// The body of the single-repository call: the same record.
struct CreateRepo201Response : Repo {};

struct ListRepos200Response {
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::vector<Repo> repos;
};

struct ListApiKeys400ResponseError {
  std::string code;
  std::string message;
  std::optional<std::map<std::string, nlohmann::json>> details;  // may be absent
};

struct ListApiKeys400Response {
  ListApiKeys400ResponseError error;
};

// The error entity of an operation, read from an error body: the first of the variants that fits
// wins. The first seven hold an error body and the variant says nothing of the HTTP status: any
// body of the error shape is `Status400`; any other JSON is `UnknownValue`.
struct ErrorEntity {
  enum class Variant { Status400, Status401, Status403, Status404, Status406, Status409, Status500, UnknownValue };
  Variant variant = Variant::UnknownValue;
  std::optional<ListApiKeys400Response> body;  // the first seven variants
  nlohmann::json value;                        // UnknownValue

  std::string debug() const;
};
struct ListReposError : ErrorEntity {};
struct GetRepoError : ErrorEntity {};

// Readers of whole documents (white space may surround the value, nothing else).
JsonResult<ListRepos200Response> parse_list_repos_200(std::string_view text);
JsonResult<CreateRepo201Response> parse_create_repo_201(std::string_view text);
JsonResult<ListApiKeys400Response> parse_list_api_keys_400(std::string_view text);

// The error entity of an error body, or none when the body is not JSON (the parse error is
// dropped, as the entity is only a convenience for callers).
std::optional<ErrorEntity> parse_error_entity(std::string_view text);

}  // namespace kivo::client::rest
