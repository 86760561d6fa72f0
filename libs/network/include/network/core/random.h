// Random choices of the network library, drawn from the cryptographic generator.
#pragma once

#include <cstdint>

namespace network::ip {

// A number below n; n must be at least 1.
std::uint32_t get_random_less_than(std::uint32_t n);

}  // namespace network::ip
