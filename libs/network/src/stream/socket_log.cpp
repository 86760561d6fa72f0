/*
 * Writes the failure lines of the stream sockets. log_failure puts the socket name before the
 * message and hands it to the library's error logger. log_operation_error picks one of four
 * wordings for a failed operation, by what its error code means.
 */
#include "stream/socket_log.h"

#include "core/log.h"
#include "network/core/error.h"
#include "runtime/logging/log.h"
#include "stream/error_map.h"

namespace network::stream::detail {

void log_failure(runtime::logging::subsystem_t subsystem, const std::string& name, const char* what,
                 const std::exception* e) {
  network::detail::log_error(subsystem, name + ": " + what, e);
}

void log_operation_error(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls,
                         const runtime::lstr_t& operation, const std::string& name, const std::error_code& error) {
  // A code of 0 means class `cls` is not logged on this subsystem, so nothing is formatted.
  const unsigned code = runtime::logging::is_logged(subsystem, cls);
  if (code == 0) return;
  // The operation name is printed with %.*s, so exactly `length` bytes of its data are written.
  const int length = static_cast<int>(operation.length);
  if (means(error, win_error::wsa_connection_aborted)) {
    runtime::logging::log(code, "%s: connection aborted, %.*s operation cancelled", name.c_str(), length,
                          operation.data);
  } else if (means(error, win_error::operation_aborted)) {
    runtime::logging::log(code, "%s: %.*s operation aborted", name.c_str(), length, operation.data);
  } else if (means(error, win_error::file_not_found)) {
    runtime::logging::log(code, "%s: connection rejected, %.*s operation cancelled", name.c_str(), length,
                          operation.data);
  } else {
    runtime::logging::log(code, "%s: unable to complete %.*s operation because of %s (error %d)", name.c_str(),
                          length, operation.data, network::error(error).c_str(), error.value());
  }
}

}  // namespace network::stream::detail
