// Internationalised host names: UTF-8 labels to their "xn--" ASCII form (RFC 3492) and back.
// Both raise dns_exception for a text they cannot convert; nothing is returned in part.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

// Labels of pure ASCII are kept as they are; the others are lower-cased and encoded. A final
// dot is dropped.
std::string to_punycode(const runtime::lstr_t& name);
// Labels that begin with "xn--" are decoded; the others are kept. A final dot is dropped.
std::string from_punycode(const runtime::lstr_t& name);
