// Library-internal parts of the variables file handling.
#pragma once

#include <string>
#include <vector>

namespace runtime::envvars::detail {

// Why the variables file was refused at load; empty when it was not.
std::string& refusal();

// The lines that print logs, without the logging.
std::vector<std::string> report_lines();

// True when the value of this variable may be shown in a log.
bool value_is_shown(const char* entry);

}  // namespace runtime::envvars::detail
