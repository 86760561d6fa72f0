// The running program's executable, as the kernel names it.
#pragma once

#include <string>

namespace runtime::platform_impl {

// Full path of the executable (runtime::my_exe_name); empty when it cannot be read.
std::string executable_path();
// Its directory without the final "/"; empty when the path cannot be read.
std::string executable_directory();
// The process's command line, its arguments separated by blanks; empty when it cannot be read.
std::string command_line();

}  // namespace runtime::platform_impl
