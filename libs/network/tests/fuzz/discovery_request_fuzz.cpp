// Requests that reach a discovery server, from any source: the name and the access list from
// the first bytes, then datagrams (source, length, payload). A request is answered, skipped or
// refused; the counters add up.
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "datagram_input.h"
#include "discovery/server_impl.h"
#include "network/acl/acl.h"
#include "network/setup/subsystems.h"
#include "network/udp/buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool keep = kst_fuzzing::isolate();
  static asio::io_context io;
  static const network::udp::sh_socket answering =
      network::udp::socket::create(io, asio::ip::udp::v6(), {}, runtime::logging::SS_DISCOSERV, false, false);
  kst_fuzzing::input in(data, size);
  const std::uint8_t flags = in.byte();
  std::string name = in.text();
  if (name.empty()) name = "kstcs";
  network::udp_discovery_descriptor descriptor;
  descriptor.acl.enabled = (flags & 1) != 0;
  descriptor.acl.deny_priority = (flags & 2) != 0;
  const asio::ip::udp::endpoint allowed = in.source(true);
  if (allowed.address().is_v4()) {
    network::ip_network_t n;
    n.address = allowed.address().to_v4().to_uint();
    n.length = static_cast<std::uint8_t>(in.byte() % 33);
    ((flags & 4) != 0 ? descriptor.acl.denied4 : descriptor.acl.allowed4).push_back(n);
  } else {
    network::ip6_network_t n;
    const auto b = allowed.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), n.address.s6_addr);
    n.length = static_cast<std::uint8_t>(in.byte() % 129);
    ((flags & 4) != 0 ? descriptor.acl.denied6 : descriptor.acl.allowed6).push_back(n);
  }
  std::uint64_t received = 0;
  {
    auto s = std::make_shared<network::discovery::impl::server>(descriptor, name);
    while (!in.empty()) {
      asio::ip::udp::endpoint source = in.source(keep);
      // The answering socket is IPv6: an IPv4 source is reached as its mapped address.
      if (source.address().is_v4()) {
        source.address(asio::ip::make_address_v6(asio::ip::v4_mapped, source.address().to_v4()));
      }
      const std::size_t length = static_cast<std::size_t>(in.byte()) << 8 | in.byte();
      const std::string payload = in.bytes(length);
      auto datagram = std::make_shared<network::udp::socket::input>(static_cast<std::uint16_t>(payload.size()));
      std::copy(payload.begin(), payload.end(), datagram->data());
      s->on_request(datagram, source, answering);
      received += payload.size();
    }
    if (s->received_bytes() != received) std::abort();
  }
  io.poll();
  io.restart();
  return 0;
}
