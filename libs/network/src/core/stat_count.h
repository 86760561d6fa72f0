// Counting an object in its statistics group (ctors, dtors and size counters): at its making
// and at its end, only when statistics were on as it was made.
#pragma once

#include <cstdint>

namespace network::impl {

template <class Group>
void count_ctor(bool counted, std::uint64_t amount) noexcept {
  if (!counted) return;
  ++Group::ctors;
  Group::size.add(amount);
}

template <class Group>
void count_dtor(bool counted, std::uint64_t amount) noexcept {
  if (!counted) return;
  ++Group::dtors;
  Group::size.add(0 - amount);
}

}  // namespace network::impl
