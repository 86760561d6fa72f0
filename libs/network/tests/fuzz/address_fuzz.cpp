// Address texts from configurations and peers: host and port splitting, address
// specifications, URL encoding and the IP literal readers take any bytes, and either read them
// or raise the library's error.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/address/host_port.h"
#include "network/address/spec.h"
#include "network/address/url.h"
#include "network/dns/inet.h"
#include "runtime/exceptions/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const runtime::lstr_t view(text.data(), static_cast<std::uint32_t>(text.size()));
  std::string host, port;
  try {
    network::split_ip_spec(view, host, port);
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    network::parse_tcp_addr(view, host, port);
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    runtime::lstr_t protocol, h, p, iface;
    network::parse_address_spec(view, protocol, h, p, iface);
  } catch (const exceptions::impl::exception::shell&) {
  }
  for (network::host_port_t (*parse)(runtime::lstr_t) :
       {network::parse_host_port, network::parse_host, network::parse_proxy_host}) {
    try {
      parse(view);
    } catch (const exceptions::impl::exception::shell&) {
    }
  }
  try {
    network::parse_port(view);
  } catch (const exceptions::impl::exception::shell&) {
  }
  std::string encoded;
  network::url_encode(encoded, view);
  // The literal readers take zero-terminated texts.
  in_addr v4;
  in6_addr v6;
  int scope = 0;
  dns::dinet_aton(text.c_str(), v4);
  if (dns::dinet6_aton(text.c_str(), v6, &scope)) {
    std::string back;
    dns::dinet6_ntoa_ex(v6, back, scope);
  }
  return 0;
}
