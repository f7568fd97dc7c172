/*
 * Decodes REST response bodies into model records by describing each record as a table of
 * `JsonField` entries and handing the table to `read_record`, which accepts an object or a
 * positional array. Field readers write straight into the record under construction; nested
 * containers use the reader's element and key helpers under the same enter/leave depth guard.
 * Error bodies take two paths: `parse_list_api_keys_400` reads them typed, while
 * `parse_error_entity` parses a generic value, checks its shape with `fits_error_body` and only
 * then copies it out, otherwise keeping the raw value. `ErrorEntity::debug` renders either outcome
 * as text.
 */
#include "client/rest/models.hpp"

#include <array>

namespace kivo::client::rest {

namespace {

// The pointer-to-member template parameter lets one function serve every string field in the
// tables. A non-string value fails with invalid type: ..., expected a string.
template <class T, std::string T::*Member>
JsonResult<void> read_text(JsonReader& r, T& out) {
  auto s = r.read_string();
  if (!s) return platform::Unexpected(std::move(s).error());
  out.*Member = std::move(*s);
  return {};
}

// Only an object is accepted here, unlike records, which also take arrays. Every value must be a
// string, so a nested value fails as invalid type, expected a string.
JsonResult<std::map<std::string, std::string>> read_text_map(JsonReader& r) {
  int c = r.peek_ws();
  if (c == -1) return platform::Unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '{') return platform::Unexpected(r.invalid_type("a map"));
  if (!r.enter()) return platform::Unexpected(r.peek_error("recursion limit exceeded"));
  r.eat();
  std::map<std::string, std::string> out;
  JsonResult<void> ret;
  bool first = true;
  std::string key;
  while (true) {
    auto has = r.next_key(first, key);
    if (!has) {
      ret = platform::Unexpected(std::move(has).error());
      break;
    }
    if (!*has) break;
    if (auto colon = r.object_colon(); !colon) {
      ret = std::move(colon);
      break;
    }
    auto value = r.read_string();
    if (!value) {
      ret = platform::Unexpected(std::move(value).error());
      break;
    }
    out[std::move(key)] = std::move(*value);  // of equal keys the last wins
  }
  r.leave();
  auto closing = r.end_map();
  if (ret && !closing) ret = std::move(closing);
  if (!ret) return platform::Unexpected(r.fix_position(std::move(ret).error()));
  return out;
}

// Adapts the map reader to the `JsonField` function signature.
JsonResult<void> read_tags(JsonReader& r, Repo& out) {
  auto m = read_text_map(r);
  if (!m) return platform::Unexpected(std::move(m).error());
  out.tags = std::move(*m);
  return {};
}

// Table order is also the element order of the positional array form. Every field is required, so
// a body without "tags" fails with missing field `tags`.
constexpr std::array<JsonField<Repo>, 7> kRepoFields{{
    {"id", false, &read_text<Repo, &Repo::id>},
    {"org", false, &read_text<Repo, &Repo::org>},
    {"name", false, &read_text<Repo, &Repo::name>},
    {"default_bookmark", false, &read_text<Repo, &Repo::default_bookmark>},
    {"head_change_id", false, &read_text<Repo, &Repo::head_change_id>},
    {"created_at", false, &read_text<Repo, &Repo::created_at>},
    {"tags", false, &read_tags},
}};

// Calls a Repo table entry with a T&. This compiles only when T& binds to Repo&, that is, when T
// is Repo or derives from it.
template <class T, std::size_t I>
JsonResult<void> read_repo_field(JsonReader& r, T& out) {
  return kRepoFields[I].read(r, out);
}

// A record with the seven fields of Repo under another name.
template <class T>
JsonResult<T> read_repo_like(JsonReader& r, std::string_view expected, std::string_view expected_array) {
  // Reuses the Repo keys and readers so both records accept the same fields. Error messages still
  // name the caller's struct through `expected`.
  static constexpr std::array<JsonField<T>, 7> fields{{
      {kRepoFields[0].key, false, &read_repo_field<T, 0>},
      {kRepoFields[1].key, false, &read_repo_field<T, 1>},
      {kRepoFields[2].key, false, &read_repo_field<T, 2>},
      {kRepoFields[3].key, false, &read_repo_field<T, 3>},
      {kRepoFields[4].key, false, &read_repo_field<T, 4>},
      {kRepoFields[5].key, false, &read_repo_field<T, 5>},
      {kRepoFields[6].key, false, &read_repo_field<T, 6>},
  }};
  return read_record(r, expected, expected_array, fields);
}

JsonResult<Repo> read_repo(JsonReader& r) {
  return read_record(r, "struct Repo", "struct Repo with 7 elements", kRepoFields);
}

// The key is required by the table, but its value may be null, which leaves the cursor empty. A
// value such as 5 fails with invalid type: integer `5`, expected a string.
JsonResult<void> read_next_cursor(JsonReader& r, ListRepos200Response& out) {
  auto is_null = r.read_null_if_present();
  if (!is_null) return platform::Unexpected(std::move(is_null).error());
  if (*is_null) {
    out.next_cursor.reset();
    return {};
  }
  auto s = r.read_string();
  if (!s) return platform::Unexpected(std::move(s).error());
  out.next_cursor = std::move(*s);
  return {};
}

JsonResult<void> read_has_more(JsonReader& r, ListRepos200Response& out) {
  auto b = r.read_bool();
  if (!b) return platform::Unexpected(std::move(b).error());
  out.has_more = *b;
  return {};
}

// Starts from an empty vector so the result holds only this body's list.
JsonResult<void> read_repos(JsonReader& r, ListRepos200Response& out) {
  int c = r.peek_ws();
  if (c == -1) return platform::Unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '[') return platform::Unexpected(r.invalid_type("a sequence"));
  if (!r.enter()) return platform::Unexpected(r.peek_error("recursion limit exceeded"));
  r.eat();
  JsonResult<void> ret;
  bool first = true;
  out.repos.clear();
  while (true) {
    auto more = r.next_element(first);
    if (!more) {
      ret = platform::Unexpected(std::move(more).error());
      break;
    }
    if (!*more) break;
    // Each element goes through `read_record`, so a repo may be an object or a seven-element
    // array.
    auto repo = read_repo(r);
    if (!repo) {
      ret = platform::Unexpected(std::move(repo).error());
      break;
    }
    out.repos.push_back(std::move(*repo));
  }
  r.leave();
  auto closing = r.end_seq();
  if (ret && !closing) ret = std::move(closing);
  if (!ret) return platform::Unexpected(r.fix_position(std::move(ret).error()));
  return {};
}

// In the positional form the body is [cursor, boolean, [repos...]].
constexpr std::array<JsonField<ListRepos200Response>, 3> kListFields{{
    {"next_cursor", false, &read_next_cursor},
    {"has_more", false, &read_has_more},
    {"repos", false, &read_repos},
}};

// Null clears the details. The brace check rejects arrays and scalars as "expected a map" before
// the generic read, which would otherwise accept any value. Equal keys inside details keep the
// last value through map assignment.
JsonResult<void> read_details(JsonReader& r, ListApiKeys400ResponseError& out) {
  auto is_null = r.read_null_if_present();
  if (!is_null) return platform::Unexpected(std::move(is_null).error());
  if (*is_null) {
    out.details.reset();
    return {};
  }
  int c = r.peek_ws();
  if (c == -1) return platform::Unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '{') return platform::Unexpected(r.invalid_type("a map"));
  auto v = r.read_value();
  if (!v) return platform::Unexpected(std::move(v).error());
  std::map<std::string, nlohmann::json> details;
  for (auto& [k, item] : v->entries) details[k] = item.to_json();
  out.details = std::move(details);
  return {};
}

// Details may be absent; `read_record` starts from a value-initialised record, so the optional
// then stays empty.
constexpr std::array<JsonField<ListApiKeys400ResponseError>, 3> kErrorFields{{
    {"code", false, &read_text<ListApiKeys400ResponseError, &ListApiKeys400ResponseError::code>},
    {"message", false, &read_text<ListApiKeys400ResponseError, &ListApiKeys400ResponseError::message>},
    {"details", true, &read_details},
}};

JsonResult<void> read_error_field(JsonReader& r, ListApiKeys400Response& out) {
  auto e = read_record(r, "struct ListApiKeys400ResponseError", "struct ListApiKeys400ResponseError with 3 elements",
                       kErrorFields);
  if (!e) return platform::Unexpected(std::move(e).error());
  out.error = std::move(*e);
  return {};
}

constexpr std::array<JsonField<ListApiKeys400Response>, 1> kErrorBodyFields{{
    {"error", false, &read_error_field},
}};

// A one-field wrapper record, so the body must be {"error": {...}} or [[...]] / [{...}].
JsonResult<ListApiKeys400Response> read_error_body(JsonReader& r) {
  return read_record(r, "struct ListApiKeys400Response", "struct ListApiKeys400Response with 1 element",
                     kErrorBodyFields);
}

// Whether a generic value has the error-body shape, by the same rules as the typed reader.
bool is_text(const JsonValue& v) { return v.kind == JsonValue::Kind::String; }

// Mirrors `read_record` for the error struct. The array form needs exactly three items: two
// strings, then null or an object. The object form needs code and message once each as strings and
// details at most once as null or object. Unknown keys are ignored.
bool fits_error_detail(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() != 3) return false;
    const auto& d = v.items[2];
    return is_text(v.items[0]) && is_text(v.items[1]) &&
           (d.kind == JsonValue::Kind::Null || d.kind == JsonValue::Kind::Object);
  }
  if (v.kind != JsonValue::Kind::Object) return false;
  int code = 0, message = 0, details = 0;
  for (const auto& [k, item] : v.entries) {
    if (k == "code") {
      if (++code > 1 || !is_text(item)) return false;
    } else if (k == "message") {
      if (++message > 1 || !is_text(item)) return false;
    } else if (k == "details") {
      if (++details > 1) return false;
      if (item.kind != JsonValue::Kind::Null && item.kind != JsonValue::Kind::Object) return false;
    }
  }
  return code == 1 && message == 1;
}

// Accepts a one-element array or an object whose "error" key appears exactly once; other keys are
// ignored, as the typed reader skips them.
bool fits_error_body(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Array) return v.items.size() == 1 && fits_error_detail(v.items[0]);
  if (v.kind != JsonValue::Kind::Object) return false;
  const JsonValue* error = nullptr;
  for (const auto& [k, item] : v.entries) {
    if (k != "error") continue;
    if (error) return false;
    error = &item;
  }
  return error && fits_error_detail(*error);
}

// Expects a value that passed `fits_error_body`. It indexes items and dereferences `e` without
// further checks, relying on that shape.
ListApiKeys400Response error_body_from(const JsonValue& v) {
  const JsonValue* e = nullptr;
  if (v.kind == JsonValue::Kind::Array) {
    e = &v.items[0];
  } else {
    for (const auto& [k, item] : v.entries)
      if (k == "error") e = &item;
  }
  ListApiKeys400Response out;
  // Null details leave the optional empty, matching `read_details`.
  auto take_details = [&](const JsonValue& d) {
    if (d.kind != JsonValue::Kind::Object) return;
    std::map<std::string, nlohmann::json> m;
    for (const auto& [k, item] : d.entries) m[k] = item.to_json();
    out.error.details = std::move(m);
  };
  if (e->kind == JsonValue::Kind::Array) {
    out.error.code = e->items[0].string;
    out.error.message = e->items[1].string;
    take_details(e->items[2]);
  } else {
    for (const auto& [k, item] : e->entries) {
      if (k == "code") out.error.code = item.string;
      else if (k == "message") out.error.message = item.string;
      else if (k == "details") take_details(item);
    }
  }
  return out;
}

}  // namespace

// The names array is indexed by the variant's underlying value, so its order must follow the
// Variant enumeration. Variants other than UnknownValue dereference body, which
// `parse_error_entity` sets for Status400.
std::string ErrorEntity::debug() const {
  static constexpr const char* names[] = {"Status400", "Status401", "Status403", "Status404",
                                          "Status406", "Status409", "Status500", "UnknownValue"};
  std::string out = names[static_cast<int>(variant)];
  if (variant == Variant::UnknownValue) return out + "(" + value.dump() + ")";
  const auto& e = body->error;
  out += "(ListApiKeys400Response { error: ListApiKeys400ResponseError { code: " + client::quoted(e.code) +
         ", message: " + client::quoted(e.message) + ", details: ";
  if (e.details) {
    nlohmann::json d = nlohmann::json::object();
    // Copying into an nlohmann object means the dump lists keys in that object's order, which is
    // sorted by key for the default json type.
    for (const auto& [k, v] : *e.details) d[k] = v;
    out += "Some(" + d.dump() + ")";
  } else {
    out += "None";
  }
  return out + " } })";
}

JsonResult<ListRepos200Response> parse_list_repos_200(std::string_view text) {
  return read_document<ListRepos200Response>(text, [](JsonReader& r) {
    return read_record(r, "struct ListRepos200Response", "struct ListRepos200Response with 3 elements", kListFields);
  });
}

JsonResult<CreateRepo201Response> parse_create_repo_201(std::string_view text) {
  return read_document<CreateRepo201Response>(text, [](JsonReader& r) {
    return read_repo_like<CreateRepo201Response>(r, "struct CreateRepo201Response",
                                                 "struct CreateRepo201Response with 7 elements");
  });
}

JsonResult<ListApiKeys400Response> parse_list_api_keys_400(std::string_view text) {
  return read_document<ListApiKeys400Response>(text, read_error_body);
}

// Returns nullopt only when the text is not valid JSON; any well-formed body yields an entity.
// Status400 is chosen by shape alone, and everything else is kept as UnknownValue.
std::optional<ErrorEntity> parse_error_entity(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return std::nullopt;
  ErrorEntity entity;
  if (fits_error_body(*value)) {
    entity.variant = ErrorEntity::Variant::Status400;
    entity.body = error_body_from(*value);
  } else {
    entity.variant = ErrorEntity::Variant::UnknownValue;
    // `to_json` collapses equal keys, so the raw value keeps the last of each.
    entity.value = value->to_json();
  }
  return entity;
}

}  // namespace kivo::client::rest
