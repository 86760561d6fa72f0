// The connection specification of a discovery layer, as a configuration gives it: cut into
// entries, each entry into a server name and a client spec, and the spec read as the layer
// reads it (nothing connects). The pieces put together again give the specification. A spec
// is read or refused with the errors parse_client_spec documents. Names are looked up at a
// loopback port where nothing answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "layers/connect_entries.h"
#include "network/exceptions/kinds.h"
#include "network/spec/server_spec.h"
#include "offline_resolver.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  use_offline_resolver();
  const std::string spec = network::detail::connect_spec(std::string(reinterpret_cast<const char*>(data), size));
  check(!spec.empty());
  const std::vector<std::string> entries = network::detail::connect_entries(spec);
  std::string joined;
  for (const std::string& entry : entries) {
    if (&entry != &entries.front()) joined += ' ';
    joined += entry;
    const network::detail::connect_entry_t parts = network::detail::split_connect_entry(entry);
    check(parts.server_name.find('@') == std::string::npos);
    check((parts.server_name.empty() && entry.find('@') == std::string::npos ? parts.spec
                                                                            : parts.server_name + "@" + parts.spec) ==
          entry);
    try {
      network::parse_client_spec(parts.spec);
    } catch (const exceptions_namespace::net_address_format_exception::shell&) {
    } catch (const exceptions_namespace::network_exception::shell&) {
    } catch (const exceptions_namespace::BUG_exception::shell&) {
    } catch (const exceptions_namespace::number_format_exception::shell&) {
    }
  }
  std::string blanks_as_spaces = spec;
  std::replace(blanks_as_spaces.begin(), blanks_as_spaces.end(), '\t', ' ');
  check(joined == blanks_as_spaces);
  return 0;
}
