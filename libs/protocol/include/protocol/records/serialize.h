// Tokens of the agent text protocol: blank-separated words, texts in the quoted form of
// runtime::quote_string, numbers in decimal (read strictly, "0x" hexadecimal and a leading 0
// octal).
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace network::proto {

namespace serialize {
// Reads the token at `pos` into `out` (dequoted) and moves `pos` past it and one blank.
// parse_exception "EOS before string detected" at the end, "empty quotted string" at a blank.
void get_string(const std::string& text, unsigned& pos, std::string& out);
// The token at `pos` as a number; parse_exception "unable to convert \"%s\" to number".
unsigned long long get_number(const std::string& text, unsigned& pos);
// Append the quoted text or the decimal number, without a separator.
void set_string(std::string& text, const std::string& value);
void set_number(std::string& text, unsigned long long value);
}  // namespace serialize

// The quoted form of [begin, end) and the dequoted form of a token, as new strings.
std::string quote(const char* begin, const char* end);
std::string dequote(const runtime::lstr_t& token);

}  // namespace network::proto
