// Server, datagram server and client specifications from configurations. Names are looked up
// at a loopback port where nothing answers, so a lookup fails at once.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "network/spec/server_spec.h"
#include "offline_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  use_offline_resolver();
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
