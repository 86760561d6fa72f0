/*
 * Writes the buffer trace lines. Both writers ask buffer_trace_code first and return at once when
 * it gives 0, so the byte count and the demangled class name are built only while tracing is on.
 */
#include "stream/buffer_trace.h"

#include <string>

#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/exceptions/demangle.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"

namespace network::stream::detail {

unsigned buffer_trace_code() noexcept {
  // buffer_debug is checked first, so while it is off the logging level is never asked.
  if (!buffer_debug) return 0;
  return runtime::logging::is_logged(runtime::logging::SS_BUFDEBUG, runtime::logging::msgclass::ERROR);
}

void trace(const void* self, const char* label, std::uint64_t bytes, const std::type_info& type, char unit) {
  const unsigned code = buffer_trace_code();
  if (code == 0) return;
  std::string number;
  runtime::add_number_to_string(static_cast<unsigned long long>(bytes), number);
  // A class name that cannot be demangled prints as "?".
  const runtime::demangle_t name(type);
  runtime::logging::log(code, "Buffer %p: %s %9s%c %s", self, label, number.c_str(), unit,
                        name.name != nullptr ? name.name : "?");
}

void trace_seek(const void* self, const std::type_info& type) {
  const unsigned code = buffer_trace_code();
  if (code == 0) return;
  const runtime::demangle_t name(type);
  runtime::logging::log(code, "Buffer %p: seek start %s", self, name.name != nullptr ? name.name : "?");
}

}  // namespace network::stream::detail
