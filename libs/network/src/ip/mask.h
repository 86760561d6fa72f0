// Network masks from prefix lengths.
#pragma once

#include <sys/socket.h>

#include "network/ip/sockaddr.h"

namespace network::detail {

// A mask of `prefix` leading one bits (capped at 32 or 128) as an IPv4 or IPv6 socket address
// with port 0; another family raises BUG_exception.
sockaddr_t make_mask(sa_family_t family, unsigned prefix);

// The number of leading one bits of a mask's address bytes; counting stops at the first zero.
unsigned prefix_length(const unsigned char* bytes, unsigned size);

}  // namespace network::detail
