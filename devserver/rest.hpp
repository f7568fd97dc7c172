// The REST side of the local service, mounted on a cpp-httplib server: under /v1, the listing of an
// organisation's repositories with cursor paging (GET /v1/{org}/repos) and the record of one repository
// (GET /v1/{org}/{repo}), bearer authentication, JSON error bodies, and the test controls of Controller
// ("list_repos", "get_repo"). Path segments are form-decoded ("+" is a space). Handlers run on httplib's
// worker threads and only read the Store.
#pragma once

#include <cstdint>

namespace httplib {
class Server;
}

namespace kivo::devserver {

class Store;
class Controller;

struct RestOptions {
  std::uint32_t page_size = 100;  // repositories per page when no limit is given
  std::uint32_t max_page_size = 1000;
};

void mount_rest(httplib::Server& server, Store& store, Controller& control, RestOptions options);

}  // namespace kivo::devserver
