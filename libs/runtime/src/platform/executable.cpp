#include "platform/executable.h"

#include <unistd.h>

#include <climits>

namespace runtime::platform_impl {

std::string executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string executable_directory() {
  std::string path = executable_path();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  path.resize(slash);
  return path.empty() ? std::string("/") : path;
}

}  // namespace runtime::platform_impl
