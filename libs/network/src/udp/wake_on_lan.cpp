/*
 * Builds a Wake-On-LAN packet for one MAC address and sends it without waiting, from a fresh UDP
 * socket per destination: the named address when one is given, the IPv4 broadcast address and the
 * IPv6 all-nodes group. All sends share one packet buffer. Each completion handler keeps that
 * buffer and its socket alive, logs the outcome and, when the packet has statistics on, counts
 * packets and bytes. A failure to start one send is logged and does not stop the others.
 */
#include "network/udp/wake_on_lan.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <exception>
#include <memory>

#include "core/log.h"
#include "network/core/error.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/range/range.h"
#include "network/setup/subsystems.h"
#include "network/udp/buffers.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"

namespace network::udp {

namespace {

namespace cls = runtime::logging::msgclass;

constexpr std::uint16_t k_port = 40000;

// Runs on the io_context once a send ends; a failed send is logged at DEBUG3 and counted in no
// statistic.
void completed(const std::shared_ptr<wol::output>& packet, const asio::ip::udp::endpoint& destination,
               const std::error_code& error, std::size_t sent) {
  const std::string to = network::detail::format_udp_endpoint(destination, true, false, true);
  if (error) {
    network::detail::log(runtime::logging::SS_WOL, cls::DEBUG3, "Unable to send Wake-On-LAN to \"%s\"  because of %s",
                         to.c_str(), network::error(error).c_str());
    return;
  }
  if (packet->stat_enabled) {
    ++network::wol::stat::output::packets;
    network::wol::stat::output::bytes += sent;
  }
  network::detail::log(runtime::logging::SS_WOL, cls::DEBUG3, "Wake-On-LAN sent to \"%s\"", to.c_str());
}

// Any exception from opening the socket, setting its option or starting the send is caught here,
// so a failure toward one destination leaves the caller's later sends to go ahead.
void start_send(asio::io_context& io, const std::shared_ptr<wol::output>& packet,
                const asio::ip::udp::endpoint& destination, bool broadcast, const std::string& mac) {
  try {
    // Shared so that the handler's copy keeps the socket open until the send completes; once this
    // function returns, that copy is the only owner.
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    std::error_code error;
    socket->open(destination.protocol(), error);
    if (error) {
      exceptions_namespace::network_exception::raise("unable to create UDP socket because of %s",
                                                     network::error(error).c_str());
    }
    // Only the two group destinations set the broadcast option; set_option throws on failure,
    // which lands in the catch below.
    if (broadcast) socket->set_option(asio::socket_base::broadcast(true));
    // Capturing packet and socket keeps the bytes the send reads from, and the socket itself,
    // alive until the handler has run.
    socket->async_send_to(asio::buffer(packet->data(), packet->size()), destination,
                          [packet, socket, destination](const std::error_code& e, std::size_t sent) {
                            completed(packet, destination, e, sent);
                          });
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_WOL, "Unable to send Wake-On-Lan to \"%s\" because of %s",
                          static_cast<const void*>(mac.c_str()), &e);
  }
}

}  // namespace

void wake_on_lan(asio::io_context& io, const std::string& address, const std::string& mac) {
  // The MAC parser reads an empty text as one zero byte; no machine has that address.
  if (mac.empty()) exceptions_namespace::parse_exception::raise("invalid mac-address \"%.*s\"", 0, "");
  const std::string bytes = utils::str2mac(mac);
  // A MAC of another length is only warned about; the packet is still built from its bytes and is
  // 6 + 16 * size bytes long.
  if (bytes.size() != 6) {
    network::detail::log(runtime::logging::SS_WOL, cls::WARNING, "MAC address \"%s\" has %u byte%s instead of 6",
                         mac.c_str(), static_cast<unsigned>(bytes.size()), bytes.size() == 1 ? "" : "s");
  }
  auto vector = std::make_shared<ip::vbuffer>();
  // For a 6-byte MAC this gives six 0xFF bytes followed by the address repeated 16 times: 6 + 96 =
  // 102 bytes.
  vector->reserve(6 + 16 * bytes.size());
  vector->resize(6, 0xFF);
  for (int copy = 0; copy < 16; ++copy) vector->insert(vector->end(), bytes.begin(), bytes.end());
  const auto packet = std::make_shared<wol::output>(vector);

  // An empty address skips only the unicast send; the broadcast and all-nodes sends below always
  // start.
  if (!address.empty()) {
    asio::ip::udp::endpoint named;
    ip::make_ep(named, address, k_port, ip_any);
    start_send(io, packet, named, false, mac);
  }
  start_send(io, packet, asio::ip::udp::endpoint(asio::ip::address_v4::broadcast(), k_port), true, mac);
  asio::ip::udp::endpoint all_nodes;
  ip::make_ep(all_nodes, "[ff02::1]", k_port, ip_any);
  start_send(io, packet, all_nodes, true, mac);
}

}  // namespace network::udp
