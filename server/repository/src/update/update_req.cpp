/*
 * Builds an update request for a product name on a server with its may_start callback, loading the
 * GOST keys from the server's etc directory.
 */
#include "server/repository/update/update_req.h"

#include <utility>

#include "server/repository/host/server.h"

namespace server::repository {

update_req_t::update_req_t(std::string product, server_t& server, may_start_func may_start)
    : product(std::move(product)), server(&server), may_start(std::move(may_start)),
      keys(utils::load_gost_keys(server.etc_dir())) {}

}  // namespace server::repository
