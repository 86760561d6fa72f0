// The transport layer: the lowest of the connection layers. It holds at most one data socket at
// a time, made by connecting to an endpoint or by adopting a socket a listener accepted, and
// reports every event of the connection to one subscriber. Its sockets start in the clear and
// switch to TLS when the layer above asks (ssl_handshake). It keeps an idle timer that ends a
// silent connection, the connection's name, time stamp and traffic counters.
//
//   auto layer = network::transport_layer::create(io, options);
//   layer->subscribe(events);                  // a std::weak_ptr of a transport_layer_events
//   layer->async_connect(endpoint);            // on_connected(true, "") or on_connected(false, why)
//   layer->async_send(std::move(requests), done);
//
// Every callback the layer gives away holds it only weakly, and so do its events to the
// subscriber: an event for an object that is gone is dropped. Socket events and idle-timer work
// run on the layer's strand; the public operations may be called from any thread, ssl_handshake
// also from on_connected.
//
// The socket reads up to 64 KiB at a time: a request that arrives at once reaches on_received
// in blocks of at most that size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "network/requests/request_queue.h"
#include "network/socket/variants.h"
#include "network/stream/socket.h"
#include "network/timers/steady.h"
#include "runtime/sync/spinlock.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace network {

struct ifaddrs_t;

namespace tls {
class context;
}

// The traffic of a transport layer: blocks received and sent, and their bytes.
struct socket_stat_t {
  std::uint32_t recv_blocks = 0;
  std::uint32_t sent_blocks = 0;
  std::uint64_t recv_bytes = 0;
  std::uint64_t sent_bytes = 0;
};

struct transport_layer_options {
  runtime::timegap_t idle_timeout = runtime::timegap_t::infinite();  // the infinite gap: none
  bool flag = false;  // kept for the layers above; the transport layer does not read it
  // For the sockets; without one a connection cannot switch to TLS.
  std::shared_ptr<tls::context> ssl_context;
  stream::on_invalid_cert_callback on_invalid_cert;  // handed to each socket; may be empty
  sh_strand strand;                                  // a strand to share with other layers; may be empty
};

// The subscriber of a transport layer.
class transport_layer_events {
 public:
  // true and "" when an outgoing connection is up; false and the reason when it failed.
  virtual void on_connected(bool ok, const std::string& reason) = 0;
  // A connection that was up has ended.
  virtual void on_disconnected(const std::string& reason) = 0;
  // Data arrived: one request per block.
  virtual void on_received(request_queue& data) = 0;
  // The TLS handshake asked for by ssl_handshake completed.
  virtual void on_notify() = 0;
  virtual ~transport_layer_events();
};

class transport_layer : public std::enable_shared_from_this<transport_layer> {
 public:
  // "<unbound>": the name of a layer without a connection.
  static const std::string unbound_name;

  static std::shared_ptr<transport_layer> create(asio::io_context& io, const transport_layer_options& options);
  ~transport_layer();
  transport_layer(const transport_layer&) = delete;
  transport_layer& operator=(const transport_layer&) = delete;

  // Connects to the one endpoint the variant holds; the outcome comes as on_connected. A
  // previous socket is closed without an event: its end can no longer reach the layer.
  void async_connect(const detail::stream_endpoints_variant& endpoint);
  // Adopts an accepted socket; no on_connected follows, its end comes as on_disconnected. A
  // previous socket is closed as by async_connect.
  void attach(const stream_socket_ptrs_variant& socket);
  // Sends the requests, then runs `done`; without a socket nothing happens (the requests stay
  // with the caller and `done` does not run).
  void async_send(request_queue&& data, const std::function<void()>& done);
  // Sends `data` in the clear, then switches the connection to TLS; `done` runs once `data` is
  // taken (after the handshake when `data` is empty); on_notify reports the handshake's end.
  // network_exception "unable to do ssl handshake because of no ssl context provided" without a
  // TLS context. Without a socket nothing happens.
  void ssl_handshake(request_queue&& data, const std::function<void()>& done);
  // Closes the connection and reports its end once (on_disconnected when it was up, else
  // on_connected false); nothing without a socket.
  void disconnect(const std::string& reason);
  // The one subscriber; meant to be set before the first connect.
  void subscribe(const std::weak_ptr<transport_layer_events>& subscriber);

  // The infinite gap switches the idle timer off.
  void set_idle_timeout(const runtime::timegap_t& timeout);
  // Restarts the idle timer, for callers that want their own traffic to count.
  void advance_idle_timeout();
  // For the present socket and the next ones.
  void set_ssl_context(const std::shared_ptr<tls::context>& context);
  // For the next sockets.
  void set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback);

  // The socket's name; "<unbound>", or the last socket's name and "/dead" after its end.
  std::string get_name() const;
  std::string get_name(bool with_scheme, bool resolve, bool with_port) const;
  void reset_name();
  std::string get_mac(const ifaddrs_t& interfaces) const;
  // Blocks and bytes of every connection of the layer, the present one included.
  void get_stat(socket_stat_t& stat) const;
  sh_strand get_strand() const;
  // When the connection came up; 0 before.
  runtime::timestamp_t creation_timestamp() const;
  // The size of a layer object, for the network core's memory report.
  static unsigned object_size();

 private:
  struct construct_key {};

 public:
  transport_layer(construct_key, asio::io_context& io, const transport_layer_options& options);

 private:
  // Callbacks of the socket and the timer.
  bool on_connected(const stream::sh_data_socket& socket);
  bool on_recv(stream::shared_data&& data);
  bool on_sent(std::uint32_t bytes);
  void on_handshake();
  void on_disconnected(const std::string& reason);
  void on_disconnected_int(const std::string& reason);
  void on_idle_timer(const std::error_code& error);
  void restart_idle_timer();
  void apply_idle_timeout(const runtime::timegap_t& timeout);
  // Gives a new socket the layer's sent, handshake and invalid-certificate callbacks.
  void install(const stream::sh_data_socket& socket);
  // Closes a socket that a new one replaced, keeping its byte counts.
  void retire(const stream::sh_data_socket& replaced);
  // The subscriber, or null.
  std::shared_ptr<transport_layer_events> subscriber() const;

  const sh_strand strand_;
  runtime::timegap_t idle_timeout_;
  std::shared_ptr<tls::context> ssl_context_;
  stream::on_invalid_cert_callback on_invalid_cert_;
  stream::sh_data_socket socket_;
  mutable runtime::syncers::spinlock lock_;  // guards the socket and the fields of a connection
  const timers::sh_steady idle_timer_;
  std::weak_ptr<transport_layer_events> subscriber_;
  std::atomic<std::uint32_t> recv_blocks_{0};
  std::atomic<std::uint32_t> sent_blocks_{0};
  std::atomic<std::uint64_t> recv_bytes_{0};
  std::atomic<std::uint64_t> sent_bytes_{0};
  std::string name_;
  runtime::timestamp_t created_{};
  bool connected_ = false;
};

namespace debug {
// Adds 1 to `count` and its byte count to `bytes` for every request of the queue.
void count_request_queue(unsigned& bytes, unsigned& count, const request_queue& queue);
}  // namespace debug

}  // namespace network
