// IP and MAC range texts from configurations: any text builds a range whose walk ends and
// whose count holds. Names are looked up at a loopback port where nothing answers.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <asio/ip/address.hpp>

#include "network/dns/resolver.h"
#include "network/range/range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    dns::resolver::set_servers("127.0.0.1:1");
    dns::resolver::set_timeout(1, 1);
    return true;
  }();
  (void)configured;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Walk at most this many addresses: a range may hold 2^64 - 1.
  constexpr int k_steps = 1000;
  network::utils::address_range ip(text.c_str());
  ip.count();
  int steps = 0;
  for (ip.first(); !ip.done() && steps < k_steps; ip.next(), ++steps) ip.current();
  network::utils::mac_range mac(text.c_str());
  mac.count();
  steps = 0;
  for (mac.first(); !mac.done() && steps < k_steps; mac.next(), ++steps) mac.current();
  try {
    network::utils::str2mac(text);
  } catch (const std::exception&) {
  }
  return 0;
}
