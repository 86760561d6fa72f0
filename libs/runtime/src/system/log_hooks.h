// The logging subsystems and message classes that the system services write under.
//
// The runtime registers its own subsystems first in every process, in a fixed order, so
// "Runtime" and "DynaLIB" always carry the identifiers 3 and 4. These hooks stand for the
// exported subsystem objects; they switch to those objects' identifiers once the subsystem
// registry is built.
#pragma once

#include "runtime/logging/log.h"

namespace runtime::system_log {

inline logging::subsystem_t ss_core() { return 3; }     // runtime::logging::SS_CORE, "Runtime"
inline logging::subsystem_t ss_dynalib() { return 4; }  // runtime::logging::SS_DynaLIB, "DynaLIB"

enum : logging::msgclass_t {
  cls_error = 2,
  cls_warning = 3,
  cls_trace1 = 7,
  cls_trace3 = 9,
  cls_debug3 = 13,
};

}  // namespace runtime::system_log
