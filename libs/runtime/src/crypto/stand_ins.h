// STAND-IN: the computer name of the process and system utilities does not exist yet. Replace
// machine_name() by the utilities' own when it does.
#pragma once

#include <string>

namespace runtime::security::crypto_stand_in {

// The computer's name (the host name up to its first dot, white space replaced by "_"),
// possibly empty.
std::string machine_name();

}  // namespace runtime::security::crypto_stand_in
