/*
 * Writes the library's log lines, formatting them only when runtime::logging says some logger
 * takes the subsystem and class, and logs caught errors with their reasons and call stacks.
 */
#include "core/log.h"

#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"

namespace network::detail {

void log(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_va(subsystem, cls, format, args);
  va_end(args);
}

void log_va(runtime::logging::subsystem_t subsystem, runtime::logging::msgclass_t cls, const char* format,
            va_list args) {
  // is_logged gives zero when no logger takes the line, so the format is never expanded then.
  if (const unsigned code = runtime::logging::is_logged(subsystem, cls))
    runtime::logging::impl::log(0, code, format, args);
}

void log_error(runtime::logging::subsystem_t subsystem, std::string message, const std::exception* e) {
  const unsigned code = runtime::logging::is_logged(subsystem, runtime::logging::msgclass::ERROR);
  if (code == 0) return;
  exceptions::exception_push_because_and_reason(
      message, e != nullptr ? exceptions::impl::what(*e).c_str() : exceptions::EX_general_error);
  if (e != nullptr) {
    exceptions::pretty_print(nullptr, 0, 0, code, "%s", message.c_str(), e);
    return;
  }
  // Without an exception object there is no stack to show, so the current one is captured, and the
  // loaded modules follow.
  const exceptions::callstack_t::uptr here = exceptions::callstack_t::create(1);
  exceptions::pretty_print(here.get(), 0, 0, code, "%s", message.c_str(), nullptr);
  exceptions::print_loaded_modules(0, code);
}

}  // namespace network::detail
