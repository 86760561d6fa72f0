// The connection specification of a discovery layer taken apart: its entries, and of each
// entry the server name and the client spec (network/spec/server_spec.h).
#pragma once

#include <string>
#include <vector>

namespace network::detail {

// The text without blanks at its ends; an empty one means the IPv4 and the IPv6 discovery
// groups, "udp/ udp/[]".
std::string connect_spec(const std::string& text);
// The entries of a specification: cut at every single blank, so two blanks in a row make an
// empty entry.
std::vector<std::string> connect_entries(const std::string& spec);

struct connect_entry_t {
  std::string server_name;  // before the first '@'; empty without one
  std::string spec;         // the client spec
};
connect_entry_t split_connect_entry(const std::string& entry);

}  // namespace network::detail
