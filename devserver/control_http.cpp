/*
 * Mounts the control API on an httplib server and answers every route with JSON built by reply(),
 * except /control/file, which sends raw bytes. A pre-routing check refuses any request whose
 * X-Control-Token header differs from the given token. An exception handler turns anything a
 * handler throws into a 400 carrying the exception's text. The routes then drive the Controller
 * (faults, gates, log, counters, reset) or read and seed the Store. Store errors carry a Code that
 * http_status maps to an HTTP status, and each route returns at its first failed step. The lambdas
 * capture the Controller and Store by reference, so both must outlive the server.
 */
#include "control_http.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include <stdexcept>

#include "control.hpp"
#include "fixture.hpp"
#include "inspect.hpp"
#include "store.hpp"

namespace kivo::devserver {

namespace {

using nlohmann::json;

// error_handler_t::replace substitutes invalid UTF-8 in strings, such as a path quoted from a
// request, so dump does not throw inside a handler; -1 keeps the body on one line.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// An empty body reads as {}, so routes whose fields all have defaults accept a bare POST. A
// non-empty body that is not JSON makes json::parse throw, and the exception handler installed by
// mount_control answers that with 400.
json parse_body(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  return json::parse(req.body);
}

}  // namespace

// A repository whose history cannot be read is left out, so one bad repository does not fail the
// whole summary.
json store_summary(const Store& store) {
  json repos = json::array();
  for (const RepoRecord& r : store.all_repos()) {
    if (auto history = read_history(store, r.id)) repos.push_back(to_json(*history));
  }
  return json{{"repos", repos}};
}

namespace {

// For example, kNotFound gives 404 and kAlreadyExists gives 409; any code not listed, including
// internal ones, becomes 500.
int http_status(Code code) {
  switch (code) {
    case Code::kInvalidArgument:
      return 400;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
      return 409;
    case Code::kFailedPrecondition:
      return 422;
    default:
      return 500;
  }
}

// Every store-side failure leaves as {"error": message} with the mapped status.
void reply_error(httplib::Response& res, const Error& e) {
  reply(res, http_status(e.code), json{{"error", e.message}});
}

// The repository named by the query's "org" and "repo".
Result<std::string> queried_repo(const Store& store, const httplib::Request& req) {
  // get_param_value gives "" both for an absent and for an empty parameter, so either one missing
  // is refused with 400 before the store is asked.
  const std::string org = req.get_param_value("org"), name = req.get_param_value("repo");
  if (org.empty() || name.empty()) return make_error(Code::kInvalidArgument, "give org and repo");
  return find_repo_id(store, org, name);
}

// Each parameter is "" when absent; revision_from_text decides which one names the revision and
// how it refuses an unusable combination.
Result<Revision> queried_revision(const httplib::Request& req) {
  return revision_from_text(req.get_param_value("change"), req.get_param_value("bookmark"),
                            req.get_param_value("commit"));
}

// Routes that seed the store and read it back: POST /control/repos, /control/options, GET /control/tree,
// /control/file and /control/repo.
void mount_store_routes(httplib::Server& server, Controller& control, Store& store) {
  // The shape is checked here so a wrong body gets the usage text. A valid body is added with no
  // base directory, and the reply is the new repository's history.
  server.Post("/control/repos", [&store](const httplib::Request& req, httplib::Response& res) {
    const json body = parse_body(req);
    if (!body.is_object() || !body.contains("org") || !body.at("org").is_string() || !body.contains("repo") ||
        !body.at("repo").is_object()) {
      const char* usage = "the body is {\"org\": NAME, \"repo\": a repository of the fixture format}";
      return reply(res, 400, json{{"error", usage}});
    }
    // Trees are never read from the server's disk on a request: "dir" is refused here.
    auto added = add_fixture_repo(store, body.at("org").get<std::string>(), body.at("repo"), std::nullopt);
    // add_fixture_repo builds in a scratch store, so on any error here the running store is
    // unchanged.
    if (!added) return reply_error(res, added.error());
    // The reply has the same shape as GET /control/repo for the new repository.
    auto history = read_history(store, added->id);
    if (!history) return reply_error(res, history.error());
    reply(res, 200, to_json(*history));
  });
  server.Get("/control/options", [&control](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, json{{"prune_empty_dirs", control.prune_empty_dirs()}});
  });
  server.Post("/control/options", [&control](const httplib::Request& req, httplib::Response& res) {
    const json body = parse_body(req);
    if (!body.is_object()) return reply(res, 400, json{{"error", "the body is an object of options"}});
    // Every key is checked before anything is set. For example, {"prune_empty_dirs": true, "x": 1}
    // gets 400, and the option keeps its old value.
    for (const auto& [key, value] : body.items()) {
      if (key != "prune_empty_dirs") return reply(res, 400, json{{"error", "unknown option: " + key}});
      if (!value.is_boolean()) return reply(res, 400, json{{"error", key + " must be true or false"}});
    }
    // An empty object passes the checks and only reports the current value.
    if (body.contains("prune_empty_dirs")) {
      control.set_prune_empty_dirs(body.at("prune_empty_dirs").get<bool>());
    }
    reply(res, 200, json{{"prune_empty_dirs", control.prune_empty_dirs()}});
  });
  // The order is repository, then revision, then tree, and the first failing step decides the
  // status.
  server.Get("/control/tree", [&store](const httplib::Request& req, httplib::Response& res) {
    auto repo = queried_repo(store, req);
    if (!repo) return reply_error(res, repo.error());
    auto at = queried_revision(req);
    if (!at) return reply_error(res, at.error());
    auto tree = read_tree(store, *repo, *at);
    if (!tree) return reply_error(res, tree.error());
    reply(res, 200, to_json(*tree));
  });
  server.Get("/control/file", [&store](const httplib::Request& req, httplib::Response& res) {
    auto repo = queried_repo(store, req);
    if (!repo) return reply_error(res, repo.error());
    // Starts as an empty string so either branch can assign it. When "oid" is given, "change",
    // "bookmark", "commit" and "path" are ignored.
    Result<std::string> data = std::string();
    if (req.has_param("oid")) {
      auto oid = Oid::from_hex(req.get_param_value("oid"));
      // A bad oid gets its own 400 text rather than a mapped store code.
      if (!oid) return reply(res, 400, json{{"error", "oid must be 40 hexadecimal digits"}});
      data = read_blob(store, *repo, *oid);
    } else {
      auto at = queried_revision(req);
      if (!at) return reply_error(res, at.error());
      data = read_file(store, *repo, req.get_param_value("path"), *at);
    }
    if (!data) return reply_error(res, data.error());
    // Only a success is raw bytes; every error before this point was JSON.
    res.status = 200;
    res.set_content(*data, "application/octet-stream");
  });
  server.Get("/control/repo", [&store](const httplib::Request& req, httplib::Response& res) {
    auto repo = queried_repo(store, req);
    if (!repo) return reply_error(res, repo.error());
    auto history = read_history(store, *repo);
    if (!history) return reply_error(res, history.error());
    reply(res, 200, to_json(*history));
  });
}

}  // namespace

void mount_control(httplib::Server& server, Controller& control, Store& store, std::string token,
                   ControlHooks hooks) {
  // Runs before route matching, so even an unknown path gets 401 without the token. The size check
  // comes first because CRYPTO_memcmp compares only token.size() bytes. CRYPTO_memcmp takes the
  // same time wherever the bytes differ. Handled stops routing.
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    const std::string given = req.get_header_value("X-Control-Token");
    if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
      reply(res, 401, json{{"error", "missing or wrong X-Control-Token"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // For example, POST /control/wait_count without "method" makes body.at throw, and the caller
  // gets 400 with nlohmann's message. An exception not derived from std::exception gets "bad
  // request".
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "bad request";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    }
    reply(res, 400, json{{"error", what}});
  });

  server.Post("/control/faults", [&control](const httplib::Request& req, httplib::Response& res) {
    // Whatever grpc_fault_from_json throws on a malformed body reaches the exception handler as a
    // 400.
    control.add_fault(grpc_fault_from_json(parse_body(req)));
    reply(res, 200, json{{"ok", true}});
  });
  server.Post("/control/http_faults", [&control](const httplib::Request& req, httplib::Response& res) {
    control.add_http_fault(http_fault_from_json(parse_body(req)));
    reply(res, 200, json{{"ok", true}});
  });
  server.Get("/control/faults", [&control](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, json{{"taken", control.faults_taken()}});
  });
  server.Delete("/control/faults", [&control](const httplib::Request&, httplib::Response& res) {
    control.clear_faults();
    reply(res, 200, json{{"ok", true}});
  });
  // Group 1 is the method name (no slash) and group 2 the action; any other action does not match
  // this route. Every branch answers with the method's current held value.
  server.Post(R"(/control/gates/([^/]+)/(close|open|release|wait))",
              [&control](const httplib::Request& req, httplib::Response& res) {
                const std::string method = req.matches[1];
                const std::string action = req.matches[2];
                json body = parse_body(req);
                if (action == "close") {
                  // A body that is not an object, or lacks "match", closes the gate with an empty
                  // match. A non-object "match" throws, which becomes 400.
                  json match = body.is_object() ? body.value("match", json::object()) : json::object();
                  if (!match.is_object()) throw std::invalid_argument("match must be an object of request fields");
                  control.close_gate(method, std::move(match));
                }
                if (action == "open") control.open_gate(method);
                if (action == "release") control.release(method, body.value("count", 1));
                // Blocks this httplib thread for up to timeout_ms (default 10000). ok is what
                // wait_held returned.
                if (action == "wait") {
                  bool ok = control.wait_held(method, body.value("count", 1),
                                              std::chrono::milliseconds(body.value("timeout_ms", 10000)));
                  reply(res, 200, json{{"ok", ok}, {"held", control.held(method)}});
                  return;
                }
                reply(res, 200, json{{"ok", true}, {"held", control.held(method)}});
              });
  server.Get(R"(/control/gates/([^/]+))", [&control](const httplib::Request& req, httplib::Response& res) {
    reply(res, 200, json{{"held", control.held(req.matches[1])}});
  });
  server.Get("/control/log", [&control](const httplib::Request& req, httplib::Response& res) {
    json out = json::array();
    // Each entry returned by log for the "method" parameter is converted with to_json.
    for (const auto& e : control.log(req.get_param_value("method"))) out.push_back(to_json(e));
    reply(res, 200, out);
  });
  server.Get("/control/counters", [&control](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, json(control.counters()));
  });
  server.Post("/control/wait_count", [&control](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    // "method" is required, and a missing one throws into a 400; count defaults to 1 and the
    // timeout to 10 s.
    const std::string method = body.at("method").get<std::string>();
    bool ok = control.wait_count(method, body.value("count", 1),
                                 std::chrono::milliseconds(body.value("timeout_ms", 10000)));
    reply(res, 200, json{{"ok", ok}, {"count", control.count(method)}});
  });
  server.Post("/control/reset", [&control, hooks](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    // The controller is reset first, so a failing store hook still leaves it reset while the
    // caller gets 500. The store is reset only for {"store": true} with a hook installed.
    control.reset();
    if (body.value("store", false) && hooks.reset_store) {
      auto r = hooks.reset_store();
      if (!r) {
        reply(res, 500, json{{"error", r.error().message}});
        return;
      }
    }
    reply(res, 200, json{{"ok", true}});
  });
  server.Get("/control/store", [&store](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, store_summary(store));
  });
  // The pre-routing check and the exception handler are server-wide, so these routes get them too.
  mount_store_routes(server, control, store);
}

}  // namespace kivo::devserver
