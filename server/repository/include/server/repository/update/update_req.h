// One update request: the product to update, the host, the connection options and the update
// verification keys, the working state of the product update in progress, and the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "runtime/time/timestamp.h"
#include "server/repository/entries/entry.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/revision/revnum.h"
#include "server/repository/settings/connopts.h"
#include "server/repository/sign/verify_sign.h"
#include "server/repository/state/compare.h"

class server_t;

namespace server::repository {

// Whether the run was interrupted; an empty one never is.
using is_interrupted = std::function<bool()>;
// Whether an update may start its changes; an empty one always lets it.
using may_start_func = std::function<bool()>;

struct update_req_t;
// Sees the request after each product; false cancels the remaining products.
using updated_func = std::function<bool(const update_req_t&)>;

namespace utils {
// What the repository hands every product it builds (product names to revision numbers);
// products do not read it.
using product_revs_t = std::map<std::string, revnum_t>;
}  // namespace utils

// One attempt of a product update.
struct update_record_t {
  std::string product;
  revnum_t from;               // the revision the update starts from (empty: none)
  revnum_t to;                 // the revision it goes to: the update network's current one, once known
  runtime::timestamp_t time;   // when the attempt started; when a frozen revision falls due
  change_set_t changes;        // the files to add, delete and replace
};

struct update_req_t {
  // The keys are the ".upub" files of the host's etc directory.
  update_req_t(std::string product, server_t& server, may_start_func may_start);

  std::string product;  // empty: all products; else names separated by ';'
  server_t* server;
  may_start_func may_start;
  connopts_t connopts;
  // The product update in progress.
  std::string state_server;    // the address that served the state listing
  std::string state_listing;   // as downloaded and unpacked, signature trailer included
  std::string state_packed;    // the listing's body as served, by its digest (listing_digest)
  entry_set_t remote_entries;  // the files it lists
  update_record_t record;
  std::string message;  // the text of a failure
  std::int32_t rc = rc_error;
  bool selected = true;
  bool listed = false;
  bool reupdate = false;
  gost_keys_t keys;
  utils::product_revs_t revs;
};

}  // namespace server::repository
