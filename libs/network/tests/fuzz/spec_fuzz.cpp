// Server, datagram server and client specifications from configurations. Names are looked up
// at a loopback port where nothing answers, so a lookup fails at once.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "network/dns/resolver.h"
#include "network/spec/server_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    dns::resolver::set_servers("127.0.0.1:1");
    dns::resolver::set_timeout(1, 1);
    return true;
  }();
  (void)configured;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    network::parse_server_spec(text);
  } catch (const std::exception&) {
  }
  try {
    network::parse_dg_server_spec(text);
  } catch (const std::exception&) {
  }
  try {
    network::parse_client_spec(text);
  } catch (const std::exception&) {
  }
  return 0;
}
