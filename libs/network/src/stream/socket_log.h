// The failure lines of the stream sockets and listeners, written whether socket tracing is on
// or not.
#pragma once

#include <exception>
#include <string>
#include <system_error>

#include "runtime/logging/subsystem.h"
#include "runtime/text/lstr.h"

namespace network::stream::detail {

// At class ERROR: "<name>: <what> because of <reason>", one line per reason, then the error's
// call stack; an error of unknown type (null) gives "general error", the stack here and the
// loaded modules.
void log_failure(runtime::logging::subsystem_t subsystem, const std::string& name, const char* what,
                 const std::exception* e);

// A failed read, write or accept at class `cls`, by what the error means: the connection was
// aborted, the operation was cancelled, the peer rejected or ended the connection, or any other
// failure with its text and number.
void log_operation_error(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls,
                         const runtime::lstr_t& operation, const std::string& name, const std::error_code& error);

}  // namespace network::stream::detail
