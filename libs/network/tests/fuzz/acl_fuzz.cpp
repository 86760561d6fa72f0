// Access list texts from configurations: the grammar, the networks and the decision on a
// generic address either work or raise the library's error (or the quiet parse value).
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/acl/acl.h"
#include "network/exceptions/kinds.h"
#include "runtime/exceptions/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const runtime::lstr_t view(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  network::acl_t acl;
  try {
    network::parse_acl(view, &acl);
    std::string text;
    acl.dump(text);
  } catch (const exceptions::impl::exception::shell&) {
  }
  acl.enabled = true;
  try {
    acl.permit(view);
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    network::ip_network_t(view, 32, true);
  } catch (network_parse_errors_t) {
  }
  try {
    network::ip6_network_t(view, 128, true);
  } catch (network_parse_errors_t) {
  }
  return 0;
}
