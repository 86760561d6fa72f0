#include "stream/socket_log.h"

#include "network/core/error.h"
#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "stream/error_map.h"

namespace network::stream::detail {

void log_failure(runtime::logging::subsystem_t subsystem, const std::string& name, const char* what,
                 const std::exception* e) {
  const unsigned code = runtime::logging::is_logged(subsystem, runtime::logging::msgclass::ERROR);
  if (code == 0) return;
  std::string message = name + ": " + what;
  exceptions::exception_push_because_and_reason(
      message, e != nullptr ? exceptions::impl::what(*e).c_str() : exceptions::EX_general_error);
  if (e != nullptr) {
    exceptions::pretty_print(nullptr, 0, 0, code, "%s", message.c_str(), e);
    return;
  }
  const exceptions::callstack_t::uptr here = exceptions::callstack_t::create(1);
  exceptions::pretty_print(here.get(), 0, 0, code, "%s", message.c_str(), nullptr);
  exceptions::print_loaded_modules(0, code);
}

void log_operation_error(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls,
                         const runtime::lstr_t& operation, const std::string& name, const std::error_code& error) {
  const unsigned code = runtime::logging::is_logged(subsystem, cls);
  if (code == 0) return;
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
