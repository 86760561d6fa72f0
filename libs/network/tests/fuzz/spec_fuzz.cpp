// Server, datagram server and client specifications from configurations. Names are looked up
// at a loopback port where nothing answers, so a lookup fails at once. A text is read or
// refused with the errors the readers document: the address kinds (spec_parse_error among
// them), the network kinds of a name that does not resolve, BUG_exception for forms not
// supported, and the number conversion's error for a port that is no number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/exceptions/kinds.h"
#include "network/spec/server_spec.h"
#include "offline_resolver.h"

namespace {

template <class F>
void read_or_refused(F&& read) {
  try {
    read();
  } catch (const exceptions_namespace::net_address_format_exception::shell&) {
  } catch (const exceptions_namespace::network_exception::shell&) {
  } catch (const exceptions_namespace::BUG_exception::shell&) {
  } catch (const exceptions_namespace::number_format_exception::shell&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  use_offline_resolver();
  const std::string text(reinterpret_cast<const char*>(data), size);
  read_or_refused([&] { network::parse_server_spec(text); });
  read_or_refused([&] { network::parse_dg_server_spec(text); });
  read_or_refused([&] { network::parse_client_spec(text); });
  return 0;
}
