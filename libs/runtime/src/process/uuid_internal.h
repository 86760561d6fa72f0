// The UUID generator's state, set up while the library loads.
#pragma once

#include <cstdint>
#include <string>

namespace runtime::uuid_detail {

// Builds the node value and the clock sequence's start.
void set_up_generator();

// The UUID of the given time (100-ns units since 1582-10-15) with the generator's state; the
// state moves on as for a call of get_uuid at that time.
std::string make_at(std::uint64_t time);

}  // namespace runtime::uuid_detail
