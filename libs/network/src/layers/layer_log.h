// Log lines the connection layers share.
#pragma once

#include <exception>
#include <string>

#include "runtime/logging/subsystem.h"

namespace network::layers {

// `message`, " because of " and the error's text (the general-error text without one), at
// class ERROR of `subsystem` with the pretty printer: a non-standard error (null) adds the call
// stack and the loaded modules.
void log_error(runtime::logging::subsystem_t subsystem, std::string message, const std::exception* e);

}  // namespace network::layers
