// STAND-INS: the random source and the UUID generator of the process utilities do not exist
// yet. Replace random_word() by runtime::random::rand and time_uuid() by runtime::get_uuid
// when they do.
#pragma once

#include <string>

namespace runtime::security::gost::stand_in {

// 32 bits from OpenSSL's generator.
unsigned random_word();

// A new time-based (version 1) UUID text in the 8-4-4-4-12 form with lower-case digits; the
// node is random, with the multicast bit set as for a node that is no network address.
std::string time_uuid();

}  // namespace runtime::security::gost::stand_in
