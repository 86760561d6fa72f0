// The logging subsystem and message classes of the service code.
//
// The runtime registers its own subsystems first in every process, in a fixed order, so
// "Service" always carries the identifier 9. This hook stands for the exported subsystem
// object until the subsystem registry is built.
#pragma once

#include "runtime/logging/log.h"

namespace win::svc_log {

inline runtime::logging::subsystem_t ss_svc() { return 9; }  // runtime::logging::SS_SVC, "Service"

enum : runtime::logging::msgclass_t {
  cls_crit = 1,
  cls_error = 2,
  cls_warning = 3,
  cls_trace3 = 9,
};

}  // namespace win::svc_log
