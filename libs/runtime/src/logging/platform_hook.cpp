/*
 * Describes the system as uname's system name, release and machine, or "unknown system" when uname
 * fails.
 */
#include "logging/platform_hook.h"

#include <sys/utsname.h>

namespace runtime::logging::impl::platform_hook {

std::string os_description() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown system";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace runtime::logging::impl::platform_hook
