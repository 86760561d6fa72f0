#pragma once

namespace network::detail {

// Registers the library's logging subsystems in their fixed order; a step of the load sequence.
void register_subsystems();

}  // namespace network::detail
