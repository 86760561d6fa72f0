// The texts that settings files give the transfer client: server and proxy addresses and the
// words of protocols, certificate and SSH modes and authentication modes; a word that is none
// of them raises parse_exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internet/http/settings.h"
#include "internet/http/url_parts.h"
#include "runtime/exceptions/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const runtime::lstr_t text(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  const network::url_parts_t parts(text);
  (void)parts.base();
  try {
    (void)network::auth_mode(network::auth_mode(text));
  } catch (const exceptions_namespace::parse_exception::shell&) {
  }
  try {
    (void)network::proto_name(text);
  } catch (const exceptions_namespace::parse_exception::shell&) {
  }
  try {
    (void)network::cert_mode(text);
  } catch (const exceptions_namespace::parse_exception::shell&) {
  }
  try {
    (void)network::ssh_mode(text);
  } catch (const exceptions_namespace::parse_exception::shell&) {
  }
  return 0;
}
