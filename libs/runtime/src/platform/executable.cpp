/*
 * Reports the executable's path and directory through my_exe_name and my_exe_dir, and rebuilds the
 * command line from /proc/self/cmdline.
 */
#include "platform/executable.h"

#include <fstream>
#include <iterator>

#include "runtime/process/locations.h"

namespace runtime::platform_impl {

std::string executable_path() { return my_exe_name<char>(); }

std::string executable_directory() {
  if (my_exe_name<char>().empty()) return std::string();
  const std::string dir = my_exe_dir<char>();
  // An empty directory for a readable path means the executable sits at "/".
  return dir.empty() ? std::string("/") : dir;
}

std::string command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace runtime::platform_impl
