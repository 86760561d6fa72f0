#include "logging/async.h"

namespace runtime::logging::impl {

bool async_hand_over(record_ptr&) { return false; }
bool async_append(record_ptr&) { return false; }

}  // namespace runtime::logging::impl
