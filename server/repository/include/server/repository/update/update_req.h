// One update request: the product to update, the host, the connection options and the update
// verification keys, and the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/repository/errors/result_codes.h"
#include "server/repository/settings/connopts.h"
#include "server/repository/sign/verify_sign.h"

class server_t;

namespace server::repository {

// Whether the run was interrupted; an empty one never is.
using is_interrupted = std::function<bool()>;
// Whether an update may start its changes; an empty one always lets it.
using may_start_func = std::function<bool()>;

struct update_req_t;
// Sees the request after each product; false cancels the remaining products.
using updated_func = std::function<bool(const update_req_t&)>;

struct update_req_t {
  // The keys are the ".upub" files of the host's etc directory.
  update_req_t(std::string product, server_t& server, may_start_func may_start);

  std::string product;  // empty: all products; else names separated by ';'
  server_t* server;
  may_start_func may_start;
  connopts_t connopts;
  std::string message;  // the text of a failure
  std::int32_t rc = rc_error;
  bool selected = true;
  bool listed = false;
  bool reupdate = false;
  gost_keys_t keys;
};

}  // namespace server::repository
