// The logging subsystem "GOST" of the runtime and the message classes its code writes with.
//
// The runtime registers its subsystems first in every process, in a fixed order, so "GOST"
// always carries the identifier 14. This hook stands for runtime::logging::SS_GOST and switches
// to that object's identifier once the subsystem registry is built.
#pragma once

#include "runtime/logging/log.h"

namespace runtime::security::gost_log {

inline logging::subsystem_t ss_gost() { return 14; }  // runtime::logging::SS_GOST, "GOST"

enum : logging::msgclass_t {
  cls_debug = 10,
  cls_debug3 = 13,
};

}  // namespace runtime::security::gost_log
