// The logging subsystems of the protocol library, registered while it loads: "TextProtocol"
// under the network core's "Transport", and its children.
#pragma once

#include "runtime/logging/subsystem.h"

namespace runtime::logging {

extern subsystem_supervisor_t SS_P2TEXTPROTO;  // "TextProtocol"
extern subsystem_supervisor_t SS_P2CFG;        // "TextProtocol/Config"
extern subsystem_supervisor_t SS_P2SFTP;       // "TextProtocol/SFTP"
extern subsystem_supervisor_t SS_P2SHAPER;     // "TextProtocol/Shaper"

}  // namespace runtime::logging
