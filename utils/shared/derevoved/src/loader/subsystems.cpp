/*
 * Defines the loader's logging subsystems: "Config" nested under "UPN-Mirror", itself under
 * SS_ALL.
 */
#include "loader/subsystems.h"

namespace loader {

runtime::logging::subsystem_supervisor_t SS_UPN_MIRROR(runtime::logging::SS_ALL, "UPN-Mirror");
runtime::logging::subsystem_supervisor_t SS_CONFIG(SS_UPN_MIRROR, "Config");

}  // namespace loader
