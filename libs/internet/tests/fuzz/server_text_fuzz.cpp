// The texts that settings files give the transfer client: server and proxy addresses and the
// words of protocols, certificate and SSH modes and authentication modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internet/http/settings.h"
#include "internet/http/url_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const runtime::lstr_t text(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  const network::url_parts_t parts(text);
  (void)parts.base();
  try {
    (void)network::auth_mode(network::auth_mode(text));
  } catch (const std::exception&) {
  }
  try {
    (void)network::proto_name(text);
  } catch (const std::exception&) {
  }
  try {
    (void)network::cert_mode(text);
  } catch (const std::exception&) {
  }
  try {
    (void)network::ssh_mode(text);
  } catch (const std::exception&) {
  }
  return 0;
}
