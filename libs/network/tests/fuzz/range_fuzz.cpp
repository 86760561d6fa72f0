// IP and MAC range texts from configurations: any text builds a range whose walk ends; its
// count either holds or raises the library's error (a MAC range A-B of fewer than six bytes
// cannot be counted). Names are looked up at a loopback port where nothing answers.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <asio/ip/address.hpp>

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
  } catch (const std::exception&) {
  }
  int steps = 0;
  for (ip.first(); !ip.done() && steps < k_steps; ip.next(), ++steps) ip.current();
  network::utils::mac_range mac(text.c_str());
  try {
    mac.count();
  } catch (const std::exception&) {
  }
  steps = 0;
  for (mac.first(); !mac.done() && steps < k_steps; mac.next(), ++steps) mac.current();
  try {
    network::utils::str2mac(text);
  } catch (const std::exception&) {
  }
  return 0;
}
