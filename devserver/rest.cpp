/*
 * Serves the REST side of the dev server on cpp-httplib. A GET of /v1/<org>/repos lists an
 * organisation's repositories in pages, and a GET of any other /v1/<org>/<repo> returns that one
 * repository. handle logs every GET through the Controller first, consults the controller's gate
 * and any injected HTTP fault (delay, status, body, content type), and only then lets serve check
 * the API key, the organisation and access against the Store. A paging cursor holds an offset plus
 * an eight-digit tag derived from the org, so a cursor is accepted only for the org it was issued
 * for.
 */
#include "rest.hpp"

#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "control.hpp"
#include "store.hpp"

namespace kivo::devserver {

namespace {

using nlohmann::json;

// The true argument makes decode_url also turn '+' into a space, as form encoding does.
std::string form_decode(std::string_view s) { return httplib::detail::decode_url(std::string(s), true); }

json error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}};
}

json repo_json(const RepoRecord& r) {
  return json{{"id", r.id},
              {"org", r.org},
              {"name", r.name},
              {"default_bookmark", r.default_bookmark},
              {"head_change_id", r.head_change_id},
              {"created_at", r.created_at},
              {"tags", r.tags}};
}

struct Answer {
  int status = 200;
  json body;
};

// For offset 20 in org "acme", the cursor is "c20-" followed by the first 8 hex digits of
// SHA-1("cursor|acme").
std::string cursor_for(std::size_t offset, const std::string& org) {
  return "c" + std::to_string(offset) + "-" + to_hex(sha1_raw("cursor|" + org)).substr(0, 8);
}

// The org tag after the dash must match, and stoull must consume every character between 'c' and
// the dash. "c-tag" throws on the empty number and "c2x-tag" leaves a character unused; both give
// nullopt.
std::optional<std::size_t> offset_of(const std::string& cursor, const std::string& org) {
  if (cursor.size() < 3 || cursor[0] != 'c') return std::nullopt;
  auto dash = cursor.find('-');
  if (dash == std::string::npos || cursor.substr(dash + 1) != to_hex(sha1_raw("cursor|" + org)).substr(0, 8)) {
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    unsigned long long v = std::stoull(cursor.substr(1, dash - 1), &used);
    if (used != dash - 1) return std::nullopt;
    return static_cast<std::size_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A repository matches "tags" when it has every listed "key" or "key:value" (comma-separated).
bool tags_match(const RepoRecord& r, const std::string& filter) {
  // Empty items are skipped, so "" or "a,,b" is accepted. "env" needs only the key, while
  // "env:prod" also needs the value to equal "prod". "a:b:c" splits at the first colon, into key
  // "a" and value "b:c".
  std::size_t start = 0;
  while (start <= filter.size()) {
    auto end = filter.find(',', start);
    if (end == std::string::npos) end = filter.size();
    std::string item = filter.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    auto colon = item.find(':');
    std::string key = item.substr(0, colon);
    auto it = r.tags.find(key);
    if (it == r.tags.end()) return false;
    if (colon != std::string::npos && it->second != item.substr(colon + 1)) return false;
  }
  return true;
}

class RestRoutes {
 public:
  RestRoutes(Store& store, Controller& control, RestOptions opt) : store_(store), control_(control), opt_(opt) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Split the raw target: the decoded path would turn "%2F" inside a name into a separator.
    std::string target = req.target.substr(0, req.target.find('?'));
    std::vector<std::string> segments;
    // Starting at 1 skips the leading '/': "/v1/acme/widgets" gives ["v1", "acme", "widgets"]. A
    // trailing slash adds an empty fourth segment, which makes the route unknown.
    std::size_t start = 1;
    while (start <= target.size()) {
      auto end = target.find('/', start);
      if (end == std::string::npos) end = target.size();
      segments.push_back(form_decode(target.substr(start, end - start)));
      start = end + 1;
    }
    std::string route = "unknown";
    std::string org, repo;
    if (segments.size() == 3 && segments[0] == "v1") {
      org = segments[1];
      repo = segments[2];
      // "/v1/acme/repos" is a list_repos request; any other third segment is a repository name.
      route = (target.substr(target.rfind('/')) == "/repos") ? "list_repos" : "get_repo";
    }

    LogEntry entry;
    entry.transport = "http";
    entry.method = route;
    entry.fields = json{{"target", req.target}, {"org", org}};
    if (route == "get_repo") entry.fields["repo"] = repo;
    json query = json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    entry.fields["query"] = query;
    for (const auto& [k, v] : req.headers) entry.metadata.emplace_back(k, v);
    entry.request_bytes = req.target;
    // fields is copied before entry is moved into record, because pass_gate still needs it
    // afterwards. record returns the sequence number that set_status uses later.
    const json fields = entry.fields;
    const auto seq = control_.record(std::move(entry));
    control_.pass_gate(route, fields);
    auto fault = control_.take_http_fault(route);
    if (fault && fault->delay_ms > 0) control_.sleep_for(std::chrono::milliseconds(fault->delay_ms));

    Answer answer;
    // A fault with a non-zero status replaces the whole answer. A fault's body and content type
    // are applied after serializing, so they override a real answer too.
    if (fault && fault->status != 0) {
      answer = {fault->status, error_body("injected", "injected fault")};
    } else if (route == "unknown") {
      answer = {404, error_body("not_found", "no such route: " + target)};
    } else {
      answer = serve(req, route, org, repo);
    }
    // The replace handler turns invalid UTF-8 in stored strings into U+FFFD instead of throwing
    // from dump.
    std::string body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string content_type = "application/json";
    if (fault && fault->body) body = *fault->body;
    if (fault && fault->content_type) content_type = *fault->content_type;
    res.status = answer.status;
    res.set_content(body, content_type.c_str());
    // The log records the answer's status, which an injected body or content type does not change.
    control_.set_status(seq, answer.status);
  }

 private:
  Answer serve(const httplib::Request& req, const std::string& route, const std::string& org,
               const std::string& repo) {
    // The checks run in a fixed order: a missing or unknown key gives 401 before the org's
    // existence is tested (404), and then access (403). A header shorter than "Bearer " fails the
    // compare.
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.compare(0, kBearer.size(), kBearer) != 0 || !store_.key_known(header.substr(kBearer.size()))) {
      return {401, error_body("unauthorized", "missing or invalid API key")};
    }
    if (!store_.org_exists(org)) return {404, error_body("not_found", "organisation not found: " + org)};
    if (!store_.key_allows(header.substr(kBearer.size()), org)) {
      return {403, error_body("forbidden", "the API key has no access to organisation " + org)};
    }
    if (route == "get_repo") {
      auto r = store_.get_repo(org, repo);
      if (!r) return {404, error_body("not_found", r.error().message)};
      return {200, repo_json(*r)};
    }
    // limit defaults to page_size and is capped at max_page_size. "0", "-3" and "10x" all give
    // 400.
    std::size_t limit = opt_.page_size;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      try {
        std::size_t used = 0;
        long v = std::stol(text, &used);
        if (used != text.size() || v < 1) throw std::invalid_argument("limit");
        limit = std::min<std::size_t>(static_cast<std::size_t>(v), opt_.max_page_size);
      } catch (const std::exception&) {
        return {400, error_body("invalid_argument", "limit must be a positive integer")};
      }
    }
    std::size_t offset = 0;
    if (req.has_param("cursor")) {
      auto o = offset_of(req.get_param_value("cursor"), org);
      if (!o) return {400, error_body("invalid_argument", "invalid cursor")};
      offset = *o;
    }
    // The tags filter is applied before paging, so a cursor's offset counts positions in the
    // filtered list, and a later page needs the same filter.
    std::vector<RepoRecord> repos = store_.list_repos(org);
    if (req.has_param("tags")) {
      const std::string filter = req.get_param_value("tags");
      std::erase_if(repos, [&](const RepoRecord& r) { return !tags_match(r, filter); });
    }
    // An offset equal to the size is allowed and returns an empty page with has_more false.
    if (offset > repos.size()) return {400, error_body("invalid_argument", "cursor is past the end")};
    // With 25 repositories, offset 20 and limit 10, end is 25, so more is false and next_cursor is
    // null. With offset 0, end is 10 and the next cursor is "c10-…".
    const std::size_t end = std::min(repos.size(), offset + std::max<std::size_t>(limit, 1));
    json list = json::array();
    for (std::size_t i = offset; i < end; ++i) list.push_back(repo_json(repos[i]));
    const bool more = end < repos.size();
    return {200, json{{"next_cursor", more ? json(cursor_for(end, org)) : json(nullptr)},
                      {"has_more", more},
                      {"repos", std::move(list)}}};
  }

  Store& store_;
  Controller& control_;
  RestOptions opt_;
};

}  // namespace

void mount_rest(httplib::Server& server, Store& store, Controller& control, RestOptions options) {
  // The handler lambda holds the shared_ptr, so the routes live as long as the server keeps its
  // handlers.
  auto routes = std::make_shared<RestRoutes>(store, control, options);
  auto handler = [routes](const httplib::Request& req, httplib::Response& res) { routes->handle(req, res); };
  // Every GET path reaches handle, so even unknown routes are logged before their 404.
  server.Get(R"(/.*)", handler);
  // Other methods get 405 straight away, with no logging, gate, fault or key check.
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content(error_body("method_not_allowed", "only GET is served").dump(), "application/json");
  };
  server.Post(R"(/.*)", refuse);
  server.Put(R"(/.*)", refuse);
  server.Delete(R"(/.*)", refuse);
  server.Patch(R"(/.*)", refuse);
}

}  // namespace kivo::devserver
