// The control API over HTTP (a separate loopback port): the same operations as Controller, plus a store
// reset and a summary of the store for tests that need ids. Every request must carry the server's control
// token in "X-Control-Token". docs/devserver.md lists the routes. Handlers run on httplib's threads; a
// gate wait blocks one of them. A repository added here never reads trees from the server's disk.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "objects.hpp"

namespace httplib {
class Server;
}

namespace kivo::devserver {

class Controller;
class Store;

struct ControlHooks {
  std::function<Result<bool>()> reset_store;
};

void mount_control(httplib::Server& server, Controller& control, Store& store, std::string token,
                   ControlHooks hooks);

// The store summary served at GET /control/store: repositories with their ids, refs and changes.
nlohmann::json store_summary(const Store& store);

}  // namespace kivo::devserver
