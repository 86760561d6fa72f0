// One notification without arguments (start_full, start_diff, reload_revision) to an update
// callback that may be absent.
#pragma once

#include "server/repository/update/update_cb.h"

namespace server::repository::utils {

inline void notify_cb(sh_update_cb_t cb, void (update_cb_t::*notification)()) {
  if (cb) ((*cb).*notification)();
}

}  // namespace server::repository::utils
