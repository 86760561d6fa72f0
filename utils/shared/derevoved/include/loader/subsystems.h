// Logging subsystems of the loader: "UPN-Mirror" under the root for the run, and "Config"
// under it for the start-up and the parameter log.
#pragma once

#include "runtime/logging/subsystem.h"

namespace loader {

extern runtime::logging::subsystem_supervisor_t SS_UPN_MIRROR;
extern runtime::logging::subsystem_supervisor_t SS_CONFIG;

}  // namespace loader
