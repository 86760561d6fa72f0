/*
 * Answers discovery requests. A UDP socket on the descriptor's endpoint, given its multicast group
 * when one is set, passes each datagram to on_request. A request from an address that the enabled
 * ACL refuses is dropped. An empty request, or one whose text equals the server's name ignoring
 * case, gets the name's bytes sent back to its source. Bytes received and sent are counted
 * atomically for the statistics getters. create checks the name, builds the server and then calls
 * listen, which needs the object to be owned by a shared pointer already; the socket's handlers
 * reach it only weakly.
 */
#include "network/discovery/server.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>
#include <variant>

#include "core/log.h"
#include "discovery/server_impl.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/setup/subsystems.h"
#include "network/udp/buffers.h"
#include "runtime/logging/log.h"
#include "runtime/text/quote.h"
#include "runtime/utils/closures.h"
#include "udp/names.h"
#include "unicode/unicode.h"

namespace network::discovery {

namespace {

// The any-address with port 0 stands for "no group" when the descriptor has no multicast endpoint.
const asio::ip::udp::endpoint k_no_group(asio::ip::address_v4::any(), 0);

const asio::ip::udp::endpoint& group_of(const udp_discovery_descriptor& descriptor) {
  return descriptor.multicast ? *descriptor.multicast : k_no_group;
}

bool permitted(const acl_t& acl, const asio::ip::address& address) {
  // The single address is checked as a host network: /32 for IPv4, /128 for IPv6.
  if (address.is_v4()) {
    ip_network_t network;
    network.address = address.to_v4().to_uint();
    network.length = 32;
    return acl.permit(network);
  }
  ip6_network_t network;
  const auto bytes = address.to_v6().to_bytes();
  // The 16 address bytes are copied in the network order that to_bytes returns.
  std::memcpy(network.address.s6_addr, bytes.data(), bytes.size());
  network.length = 128;
  return acl.permit(network);
}

}  // namespace

server::~server() = default;

namespace impl {

server::server(const udp_discovery_descriptor& descriptor, const std::string& name)
    : log_name_(udp::detail::server_socket_name(group_of(descriptor), descriptor.endpoint)),
      acl_(descriptor.acl),
      wide_name_(unicode::from_utf8_to_unicode(name)),
      name_(std::make_shared<ip::vbuffer>(name.begin(), name.end())) {}

server::~server() {
  socket_.reset();
  network::detail::log(runtime::logging::SS_DISCOSERV, runtime::logging::msgclass::DEBUG, "%s: dead",
                       log_name_.c_str());
}

void server::listen(asio::io_context& io, const udp_discovery_descriptor& descriptor) {
  using handler = runtime::closures::weak::closure<server, void, const ip::sh_buffer&, const asio::ip::udp::endpoint&,
                                                   const udp::sh_socket&>;
  // shared_from_this requires an existing shared owner; create calls listen right after
  // make_shared.
  const std::shared_ptr<server> self = shared_from_this();
  // These are weak closures, so the socket's callbacks reach the server only while it lives rather
  // than keeping it alive.
  answer_sent_ = handler(self, &server::on_answer_sent);
  socket_ = udp::socket::create(io, group_of(descriptor), descriptor.endpoint, handler(self, &server::on_request),
                                runtime::logging::SS_DISCOSERV);
  network::detail::log(runtime::logging::SS_DISCOSERV, runtime::logging::msgclass::DEBUG, "%s: created",
                       log_name_.c_str());
}

void server::on_answer_sent(const ip::sh_buffer& data, const asio::ip::udp::endpoint&, const udp::sh_socket&) {
  sent_bytes_ += data->size();
}

void server::on_request(const ip::sh_buffer& data, const asio::ip::udp::endpoint& source,
                        const udp::sh_socket& socket) {
  const unsigned size = data->size();
  // Bytes are counted before the ACL check, so refused requests still add to received bytes.
  received_bytes_ += size;
  const std::string from = network::detail::format_udp_endpoint(source, true, false, true);
  if (acl_.enabled && !permitted(acl_, source.address())) {
    network::detail::log(runtime::logging::SS_DISCOSERV, runtime::logging::msgclass::DEBUG,
                         "%s: request from %s, disabled by ACL", log_name_.c_str(), from.c_str());
    return;
  }
  const std::string asked(reinterpret_cast<const char*>(data->data()), size);
  std::string quoted;
  runtime::quote_string(asked.data(), size, quoted);
  // An empty request asks for any server. A non-empty one is decoded from UTF-8 and compared
  // ignoring case, so "Srv" reaches a server named "srv".
  if (size != 0 && unicode::str_cmp_ic(unicode::from_utf8_to_unicode(asked).c_str(), wide_name_.c_str()) != 0) {
    network::detail::log(runtime::logging::SS_DISCOSERV, runtime::logging::msgclass::DEBUG,
                         "%s: request from %s for <%s>, %s it", log_name_.c_str(), from.c_str(), quoted.c_str(),
                         "skip");
    return;
  }
  network::detail::log(runtime::logging::SS_DISCOSERV, runtime::logging::msgclass::DEBUG,
                       "%s: request from %s for <%s>, %s it", log_name_.c_str(), from.c_str(), quoted.c_str(),
                       "answer");
  // The reply goes out on the socket that got the request, back to its source; answer_sent_ counts
  // its bytes once sent.
  socket->send_to(std::make_shared<udp::socket::discovery>(name_), answer_sent_, source);
}

}  // namespace impl

server::shared server::create(asio::io_context& io, const dg_server_spec_t& descriptor, const std::string& _name) {
  if (_name.empty()) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!_name.empty()");
  // Whichever alternative the variant holds is used as its udp_discovery_descriptor.
  const udp_discovery_descriptor& d =
      std::visit([](const auto& v) -> const udp_discovery_descriptor& { return v; }, descriptor);
  auto s = std::make_shared<impl::server>(d, _name);
  s->listen(io, d);
  return s;
}

}  // namespace network::discovery

namespace network::object_sizes::discovery {

void server(const std::function<void(const char*, unsigned)>& report) {
  // Reports the size of the server object.
  report("discovery server: input", sizeof(network::discovery::impl::server));
}

}  // namespace network::object_sizes::discovery
