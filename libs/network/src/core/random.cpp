/*
 * Draws a number from the runtime's generator and maps it into [0, n) by remainder.
 */
#include "network/core/random.h"

#include "runtime/random/random.h"

namespace network::ip {

std::uint32_t get_random_less_than(std::uint32_t n) { return runtime::random::rand() % n; }

}  // namespace network::ip
