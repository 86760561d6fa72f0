// The text of an error code as it follows "because of " in messages.
#pragma once

#include <string>
#include <system_error>

namespace network {

// The code's message with its first letter in lower case.
std::string error(const std::error_code& code);

}  // namespace network
