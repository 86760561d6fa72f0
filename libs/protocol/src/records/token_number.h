// Numbers of the token form: the strict conversion of the runtime, whose values wrap beyond 64
// bits, held to the width of the field they go into.
#pragma once

#include <string>
#include <typeinfo>

namespace network::proto {

// The token as an unsigned number of at most `bits` bits (base 0: "0x" hexadecimal, a leading
// 0 octal, else decimal). Raises the conversion's number_format_exception for a text that is
// no number, and number_format_exception "number \"%s\" out of the range of %u bits" for one
// the field cannot hold. `target` names the type in the conversion's messages.
unsigned long long token_number(const std::string& token, unsigned bits, const std::type_info& target);

}  // namespace network::proto
