#include "platform/executable.h"

#include "runtime/process/locations.h"

namespace runtime::platform_impl {

std::string executable_path() { return my_exe_name<char>(); }

std::string executable_directory() {
  if (my_exe_name<char>().empty()) return std::string();
  const std::string dir = my_exe_dir<char>();
  return dir.empty() ? std::string("/") : dir;
}

}  // namespace runtime::platform_impl
