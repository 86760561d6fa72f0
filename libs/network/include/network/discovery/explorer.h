// UDP server discovery, the client side: the explorer sends the name of the server it wants to
// a datagram endpoint (as a rule a multicast group) up to `retries` times, waits `timeout`
// after each request, and reports every server that answers with that name (any name when the
// name is empty), then the end of the exploration.
//
//   network::discovery::explorer_settings settings{runtime::timegap_t(1, 0), 3, "kstcs", 4, false};
//   auto e = network::discovery::async_explore(io, endpoint, settings,
//       [](const std::optional<network::discovery::explorer::record>& r, const std::error_code& ec,
//          const network::discovery::sh_explorer&) { if (r) connect_to(r->address); else done(ec); });
//
// Both datagrams are bare bytes: the request is the name asked for, the answer the server's
// name; the explorer takes the answer's source address and port as the server's endpoint. A
// datagram of two or more bytes that starts 00 00 or 00 01 is not an answer. Outcomes are kept
// in a process-wide cache: an identical exploration within the cache lifetimes is answered
// from memory. Each exploration hears at most a bounded number of senders (the tunable
// KSTCSD_DISCOVERY_MAX_SENDERS, 64 by default), so spoofed answers cannot grow it without end.
//
// All handlers of an explorer run on its strand. Dropping the last handle ends the exploration
// silently: no callback follows and nothing is cached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include "network/socket/variants.h"
#include "network/strand/strand.h"
#include "runtime/time/timegap.h"

namespace network::discovery {

struct explorer_settings {
  runtime::timegap_t timeout;  // the wait after each request; not zero
  std::uint32_t retries = 0;   // requests in all, the first included; not zero
  std::string name;            // the server name asked for, UTF-8; empty asks every server
  std::uint32_t ttl = 0;       // multicast time-to-live of the requests, 1 to 255
  bool first = false;          // stop at the first accepted answer
};

class explorer {
 public:
  // One accepted answer.
  struct record {
    detail::stream_endpoints_variant address;  // the answer's source, as a TCP endpoint (second alternative)
    runtime::timegap_t rtt;                    // from the first request to this answer
    std::string name;                          // the answer's bytes
  };

  virtual ~explorer();
};

using sh_explorer = std::shared_ptr<explorer>;
// Called on the explorer's strand: (record, success) for each accepted answer in order, then
// once (none, code) at the end: success after a first answer, a cache hit or the last wait;
// the timer's error when it failed.
using explorer_callback =
    std::function<void(const std::optional<explorer::record>&, const std::error_code&, const sh_explorer&)>;

// Starts one exploration on a new strand of `io`, or on the given strand. Raises
// BUG_exception for a zero `retries`, `timeout` or `ttl`, std::out_of_range for a `ttl` above
// 255 and the socket's errors; nothing is sent then. With an empty callback the requests are
// sent all the same and the outcome is cached as one without answers.
sh_explorer async_explore(asio::io_context& io, const detail::datagram_endpoints_variant& endpoint,
                          const explorer_settings& settings, const explorer_callback& callback);
sh_explorer async_explore(const sh_strand& strand, const detail::datagram_endpoints_variant& endpoint,
                          const explorer_settings& settings, const explorer_callback& callback);

// The process-wide cache of outcomes, keyed by the endpoint and the settings.
namespace cache::explorer {
void reset();
// Lists the entries under `code` (from runtime::logging::is_logged); 0 lists nothing.
void show(unsigned code);
// The lifetimes of entries with and without answers: 180 and 10 seconds at load; 0 stores no
// such outcome. Entries already stored keep their expiry.
std::tuple<runtime::timegap_t, runtime::timegap_t> ttl();
void ttl(const runtime::timegap_t& found, const runtime::timegap_t& not_found);
}  // namespace cache::explorer

}  // namespace network::discovery

namespace network::object_sizes::discovery {
// Calls `report` once with ("discovery client: input", 0); an empty function raises
// std::bad_function_call.
void client(const std::function<void(const char*, unsigned)>& report);
}  // namespace network::object_sizes::discovery
