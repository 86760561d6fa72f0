// One exploration, and the cache of outcomes it reads and fills.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "network/discovery/explorer.h"
#include "network/ip/buffer.h"
#include "network/timers/steady.h"
#include "network/udp/socket.h"

namespace network::discovery {

namespace cache::explorer::detail {
// The records stored for this exploration while they have not expired; expired entries are
// dropped first. False when there is none.
bool lookup(const asio::ip::udp::endpoint& endpoint, const explorer_settings& settings,
            std::list<discovery::explorer::record>& records);
// Replaces the entry of this exploration by its outcome, unless outcomes of that kind are not
// kept (a lifetime of 0).
void store(const asio::ip::udp::endpoint& endpoint, const explorer_settings& settings,
           std::list<discovery::explorer::record>&& records);
}  // namespace cache::explorer::detail

namespace impl {

class explorer_impl final : public explorer, public std::enable_shared_from_this<explorer_impl> {
 public:
  // Raises BUG_exception for invalid settings.
  explorer_impl(const sh_strand& strand, const asio::ip::udp::endpoint& endpoint, const explorer_settings& settings,
                const explorer_callback& callback);
  ~explorer_impl() override;

  // Answers from the cache, or makes the socket and the timer and (on the strand) sends the
  // first request.
  void start();
  // A datagram that came back, on the strand.
  void on_answer(const ip::sh_buffer& data, const asio::ip::udp::endpoint& source);

 private:
  void send_request();
  void arm_timer();
  void on_timeout(const std::error_code& error);
  void report(const std::optional<record>& answer, const std::error_code& error);

  const sh_strand strand_;
  const asio::ip::udp::endpoint endpoint_;
  udp::sh_socket socket_;
  timers::sh_steady timer_;
  std::uint64_t start_time_ = 0;  // of the first request; 0 before it
  const explorer_settings settings_;
  std::atomic<std::uint32_t> requests_left_;
  // The senders heard so far, at most discovery_max_senders; `senders_full_` once one more
  // was turned away.
  std::vector<asio::ip::udp::endpoint> answered_;
  bool senders_full_ = false;
  explorer_callback callback_;
  std::list<record> results_;
};

}  // namespace impl

}  // namespace network::discovery
