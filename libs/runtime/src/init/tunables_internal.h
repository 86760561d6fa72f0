// Library-internal tunables: read at load like the exported ones, used only inside the
// library.
#pragma once

#include "runtime/time/timegap.h"

namespace runtime::tunables {

extern timegap_t dynalib_ttl;       // KSTCSD_DYNALIB_TTL seconds (60)
extern timegap_t log_recreate_gap;  // KSTCSD_LOG_RECREATE_GAP seconds (5)
extern bool internal_uuid;          // KSTCSD_INTERNAL_UUID
extern bool spinlocks_enabled;      // more than one processor and no KSTCSD_SPINLOCK_DISABLE
extern bool spinlock_debug;         // KSTCSD_SPINLOCK_DEBUG

}  // namespace runtime::tunables
