// The traffic shaper: paces what connections send to and fetch from their peers.
//
// A program makes one controller on its io_context (it starts no threads) and shares it among
// its connections. A connection takes part as a client (if_client_in_t to receive,
// if_client_out_t to send) and queues each entity with enqueue:
//  - a download piece: the shaper buys the bandwidth for its size and then calls
//    shaper_receive; the client queues the next piece itself;
//  - an upload: the shaper cuts the data into chunks, has the client wrap each into a
//    protocol command (shaper_chunk), buys its bandwidth and has the client send it
//    (shaper_send), never letting more than DEFAULT_CHUNK_WINDOW chunks of one client wait for
//    the peer's acknowledgement (shaper_acknowledge).
// Every transfer draws on the channel of the bandwidth limit ID it names and on the
// controller's default channel. The controller spreads clients over one worker per processor;
// callbacks run on the worker's strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "network/requests/request_queue.h"
#include "protocol/shaper/bandwidths.h"
#include "runtime/logging/subsystem.h"
#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

namespace asio {
class io_context;
}

namespace network::proto::shaper {

// KSTCSD_SHAPER_CHUNK_SIZE: the chunk size callers normally pass (7168, at least 1024).
extern std::uint32_t DEFAULT_CHUNK_SIZE;
// KSTCSD_SHAPER_CHUNK_WINDOW: unacknowledged chunks a client may have (16, 1 to 1024).
extern std::uint32_t DEFAULT_CHUNK_WINDOW;

namespace stat {
extern runtime::atomic::value64u_t work;   // passes in which some transfer went ahead
extern runtime::atomic::value64u_t idle;   // passes in which none did
extern runtime::atomic::value64u_t delay;  // idle passes that wait for a transfer's delay
extern runtime::atomic::value64u_t empty;  // passes that found or left the queue empty
}  // namespace stat

// The description of one entity; the client code derives it.
struct metadata_t {
  virtual ~metadata_t();
  // Whether both describe the same entity.
  virtual bool same(const metadata_t& other) const = 0;

  runtime::lstr_t name;  // for log lines; the client keeps the bytes alive
};
using sh_metadata_t = std::shared_ptr<metadata_t>;

class if_client_t;
class if_client_in_t;
class if_client_out_t;
using sh_client_t = std::shared_ptr<if_client_t>;
using sh_client_in_t = std::shared_ptr<if_client_in_t>;
using sh_client_out_t = std::shared_ptr<if_client_out_t>;
using wk_client_in_t = std::weak_ptr<if_client_in_t>;
using wk_client_out_t = std::weak_ptr<if_client_out_t>;

class controller {
 public:
  class impl;
  struct hidden;

  // `default_bandwidths` give the default channel and the workers' queue size; `subsystem` 0
  // logs under "TextProtocol/Shaper"; `chunk_size` is normally DEFAULT_CHUNK_SIZE.
  controller(asio::io_context& io, const sh_bandwidths_t& default_bandwidths, runtime::logging::subsystem_t subsystem,
             std::uint32_t chunk_size);
  // Work still queued for the workers is dropped.
  ~controller();
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // Queue a download piece (at most twice the chunk size) or an upload (below 4 GiB:
  // BUG_exception otherwise); both return at once. An entity already queued for the client
  // is not queued again. BUG_exception for a client of a controller that is gone.
  void enqueue(const sh_client_in_t& client, const sh_metadata_t& metadata, std::uint32_t size,
               const sh_bandwidths_t& bandwidths);
  void enqueue(const sh_client_out_t& client, const sh_metadata_t& metadata, request_queue&& data,
               const sh_bandwidths_t& bandwidths);
  bool is_queued(const sh_client_t& client, const metadata_t& metadata);
  // New numbers for the live channel of that ID; nothing when none is alive.
  void set_bandwidths(const sh_bandwidths_t& bandwidths);
  // For the channels, the workers and the uploads under way (from their next chunk).
  void set_chunk_size(std::uint32_t chunk_size);

 private:
  friend class if_client_t;
  std::shared_ptr<hidden> shared_;
};

class if_client_t {
 public:
  // Takes the next worker of the controller in turn.
  explicit if_client_t(controller& owner);
  virtual ~if_client_t();
  if_client_t(const if_client_t&) = delete;
  if_client_t& operator=(const if_client_t&) = delete;

  // Whether the client can take part now; a client that is not loses its queued transfers.
  virtual bool shaper_ready() const = 0;
  // The text that starts every log line about the client.
  virtual std::string shaper_name() const = 0;

  // True: the client counts as ready without being asked.
  bool ready = false;

 private:
  friend struct client_access;  // the shaper's own code

  // The worker of the client; the client does not keep it alive.
  std::weak_ptr<controller::impl> worker_;
  // Chunks handed to shaper_send and not yet acknowledged.
  std::atomic<std::uint32_t> unacknowledged_{0};
};

class if_client_in_t : public if_client_t {
 public:
  using if_client_t::if_client_t;
  // The go-ahead for one incoming piece of the entity.
  virtual void shaper_receive(sh_metadata_t metadata) = 0;
};

class if_client_out_t : public if_client_t {
 public:
  using if_client_t::if_client_t;
  // Wraps one chunk (a one-request queue viewing the entity's bytes) into the command that
  // carries it.
  virtual request_queue shaper_chunk(request_queue&& chunk, const sh_metadata_t& metadata, std::uint32_t offset,
                                     std::uint32_t length, std::uint32_t total) = 0;
  // Sends the command: non-zero when it went out, 0 when not (it is offered again later).
  virtual std::uint32_t shaper_send(request_queue& command) = 0;

  // One acknowledged chunk, from any thread. A surplus acknowledgement raises
  // text_protocol_error "unexpected ACK_RANGE received (sequence number %u)".
  void shaper_acknowledge(std::uint32_t seq);
};

}  // namespace network::proto::shaper
