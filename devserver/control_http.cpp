#include "control_http.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include "control.hpp"
#include "store.hpp"

namespace kivo::devserver {

namespace {

using nlohmann::json;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

json parse_body(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  return json::parse(req.body);
}

json conflict_json(const Conflict& k) {
  json adds = json::array(), removes = json::array();
  for (const auto& a : k.adds) adds.push_back(a.hex());
  for (const auto& r : k.removes) removes.push_back(r.hex());
  return json{{"path", k.path}, {"adds", adds}, {"removes", removes}};
}

}  // namespace

json store_summary(const Store& store) {
  json repos = json::array();
  for (const RepoRecord& r : store.all_repos()) {
    json refs = json::object();
    if (auto list = store.list_refs(r.id, "")) {
      for (const RefRecord& ref : *list) {
        refs[ref.name] = json{{"target", ref.target.hex()},
                              {"change_id", ref.change ? json(ref.change->reverse_hex()) : json(nullptr)}};
      }
    }
    json changes = json::array();
    if (auto list = store.all_changes(r.id)) {
      for (const ChangeRecord& c : *list) {
        json conflicts = json::array();
        for (const auto& k : c.commit.conflicts) conflicts.push_back(conflict_json(k));
        changes.push_back(json{{"change_id", c.id.reverse_hex()},
                               {"change_id_hex", to_hex(c.id.raw())},
                               {"commit", c.current_commit.hex()},
                               {"tree", c.commit.tree.hex()},
                               {"message", c.commit.message},
                               {"last_op_id", c.last_op_id},
                               {"conflicts", conflicts}});
      }
    }
    repos.push_back(json{{"id", r.id},
                         {"org", r.org},
                         {"name", r.name},
                         {"default_bookmark", r.default_bookmark},
                         {"head_change_id", r.head_change_id},
                         {"refs", refs},
                         {"changes", changes}});
  }
  return json{{"repos", repos}};
}

void mount_control(httplib::Server& server, Controller& control, Store& store, std::string token,
                   ControlHooks hooks) {
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    const std::string given = req.get_header_value("X-Control-Token");
    if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
      reply(res, 401, json{{"error", "missing or wrong X-Control-Token"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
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
    control.add_fault(grpc_fault_from_json(parse_body(req)));
    reply(res, 200, json{{"ok", true}});
  });
  server.Post("/control/http_faults", [&control](const httplib::Request& req, httplib::Response& res) {
    control.add_http_fault(http_fault_from_json(parse_body(req)));
    reply(res, 200, json{{"ok", true}});
  });
  server.Delete("/control/faults", [&control](const httplib::Request&, httplib::Response& res) {
    control.clear_faults();
    reply(res, 200, json{{"ok", true}});
  });
  server.Post(R"(/control/gates/([^/]+)/(close|open|release|wait))",
              [&control](const httplib::Request& req, httplib::Response& res) {
                const std::string method = req.matches[1];
                const std::string action = req.matches[2];
                json body = parse_body(req);
                if (action == "close") control.close_gate(method);
                if (action == "open") control.open_gate(method);
                if (action == "release") control.release(method, body.value("count", 1));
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
    for (const auto& e : control.log(req.get_param_value("method"))) out.push_back(to_json(e));
    reply(res, 200, out);
  });
  server.Get("/control/counters", [&control](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, json(control.counters()));
  });
  server.Post("/control/wait_count", [&control](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    const std::string method = body.at("method").get<std::string>();
    bool ok = control.wait_count(method, body.value("count", 1),
                                 std::chrono::milliseconds(body.value("timeout_ms", 10000)));
    reply(res, 200, json{{"ok", ok}, {"count", control.count(method)}});
  });
  server.Post("/control/reset", [&control, hooks](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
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
}

}  // namespace kivo::devserver
