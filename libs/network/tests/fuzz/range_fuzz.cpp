// IP and MAC range texts from configurations: any text builds a range whose walk ends; its
// count either holds or raises BUG_exception (only ranges A-B count, and of MAC addresses only
// those of six bytes or more), and a MAC text is read or refused with parse_exception. Names are looked up at
// a loopback port where nothing answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/ip/address.hpp>

#include "network/exceptions/kinds.h"
#include "network/range/range.h"
#include "offline_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  use_offline_resolver();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Walk at most this many addresses: a range may hold 2^64 - 1.
  constexpr int k_steps = 1000;
  network::utils::address_range ip(text.c_str());
  try {
    ip.count();
  } catch (const exceptions_namespace::BUG_exception::shell&) {
  }
  int steps = 0;
  for (ip.first(); !ip.done() && steps < k_steps; ip.next(), ++steps) ip.current();
  network::utils::mac_range mac(text.c_str());
  try {
    mac.count();
  } catch (const exceptions_namespace::BUG_exception::shell&) {
  }
  steps = 0;
  for (mac.first(); !mac.done() && steps < k_steps; mac.next(), ++steps) mac.current();
  try {
    network::utils::str2mac(text);
  } catch (const exceptions_namespace::parse_exception::shell&) {
  }
  return 0;
}
