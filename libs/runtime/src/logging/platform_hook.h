// The operating system description of log-file headers. Until the runtime's platform
// description is in the library this private stand-in names the system from uname.
#pragma once

#include <string>

namespace runtime::logging::impl::platform_hook {

std::string os_description();

}  // namespace runtime::logging::impl::platform_hook
