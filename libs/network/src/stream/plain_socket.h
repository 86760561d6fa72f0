// The data socket: all the logic of a connection over a socket interface (socket_iface.h).
//
// Everything that touches the send queue, the TLS engine, the read loop and the disconnection
// runs on the socket's strand; send and ssl_handshake only post there. The connect completion
// runs outside the strand, while nothing else of the socket is in flight. Every handler holds a
// weak handle of the socket (a handler of a destroyed socket does nothing) and a copy of its
// close locker (close_guard.h), so the OS socket is closed only after the last of them has run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "network/timers/steady.h"
#include "runtime/sync/spinlock.h"
#include "stream/close_guard.h"
#include "stream/socket_iface.h"
#include "stream/socket_queue.h"

namespace network::stream {

class plain_socket : public data_socket, public std::enable_shared_from_this<plain_socket> {
 public:
  using sh_socket_iface = std::shared_ptr<socket_iface>;
  using sh_plain_socket = std::shared_ptr<plain_socket>;

  void send(const shared_data& data) override;
  bool flush(const runtime::timegap_t& timeout) override;
  void shutdown() override;
  void close() override;
  void ssl_handshake(const shared_data& initial) override;
  void set_ssl_context(const tls::context::shared& context) override;
  void set_linger(bool on, int seconds) override;
  void set_mcastttl(int ttl) override;
  void set_ipttl(int ttl) override;
  void set_nodelay(bool on) override;
  void set_on_sent_callback(const on_sent_callback& callback) override;
  void set_on_recv_callback(const on_recv_callback& callback) override;
  void set_on_connected_callback(const on_connected_callback& callback) override;
  void set_on_disconnected_callback(const on_disconnected_callback& callback) override;
  void set_on_handshake_callback(const on_handshake_callback& callback) override;
  void set_on_invalid_cert_callback(const on_invalid_cert_callback& callback) override;
  bool is_ssl(bool negotiated) const override;
  ssl_st* ssl() const override;
  std::string used_cipher() const override;
  std::string get_local_name(bool resolve) const override;
  std::string get_remote_name(bool resolve) const override;
  std::string get_name() const override;
  std::string get_name(bool with_scheme, bool resolve, bool with_port) const override;
  std::string get_mac(const ifaddrs_t& interfaces) const override;
  std::string get_error() const override;
  std::uint64_t bytes_received() const override;
  std::uint64_t bytes_sent() const override;
  std::shared_ptr<sockaddr_t> get_remote_sockaddr() const override;
  bool is_open() const override;

  // Prepares a new client socket up to the connect: callbacks, OS socket (network_exception
  // "unable to create client socket because of %s"), the setup hook; the proxy connects.
  static sh_data_socket_proxy open_client(const sh_plain_socket& socket, const on_connected_callback& on_connected,
                                          const on_recv_callback& on_recv,
                                          const on_disconnected_callback& on_disconnected,
                                          const setup_hook_callback& setup);
  // The host name the connection is made to: a validating TLS client sends it and checks the
  // server's certificate against it. Set before the connect.
  void set_peer_name(const std::string& host);
  // Names an established connection and makes it ready: non-blocking, TCP_NODELAY, open.
  void finish_init();
  // Starts reading on the strand; with TLS in force, the TLS engine and the handshake first,
  // unless a start-TLS that ran before has made them. An accepted TLS socket gets a time limit
  // for its handshake (accept_handshake_seconds, switches.h): a client that connects and stays
  // silent is disconnected then.
  void start(bool accepted);
  const sh_socket_iface& iface() const noexcept { return sock_; }

 protected:
  // On the given strand, or on a new strand of the io_context.
  plain_socket(const sh_strand& strand, sh_socket_iface socket, const tls::context::shared& context,
               bool tls_in_force, runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size,
               unsigned chunk_limit, bool report_errors);
  plain_socket(asio::io_context& io, sh_socket_iface socket, const tls::context::shared& context, bool tls_in_force,
               runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size, unsigned chunk_limit,
               bool report_errors);
  ~plain_socket() override;

 private:
  // The proxy's connect.
  static void connect(const sh_data_socket& socket) noexcept;
  void connect_handler(const std::error_code& error, const std::string& target);
  // Starting the connect or setting up the connection failed (a TLS engine that cannot be made).
  void connect_failed(const std::exception* e);

  // Sending, on the strand.
  void post_send_later(const shared_data& data, bool raw);
  void send_later(const shared_data& data, bool raw);
  void process_send_queue(bool from_send);
  void prepare_block();
  void on_write_complete(const std::error_code& error, std::size_t written);
  // Consumes `bytes` of the write in progress; BUG_exception "socket output queue corrupt" for
  // more than it holds.
  void acknowledge(std::uint32_t bytes);
  bool call_on_sent(std::uint32_t size);
  // A write completion that failed ends the connection: nothing more leaves it.
  void write_failed(const std::exception* e);

  // What start does, on the strand.
  void start_later(bool accepted);

  // TLS, on the strand.
  void ssl_handshake_later(const shared_data& initial);
  void create_ssl_engine(const char* reason);
  void begin_handshake();
  shared_data decrypt_received(unsigned bytes, const ip::sh_buffer& input);
  void arm_handshake_timer();
  void handshake_timed_out();

  // Receiving, on the strand.
  void start_read();
  void read_handler(const std::error_code& error);
  void read_failed(const std::error_code& error);
  void process_received(unsigned bytes, const ip::sh_buffer& input);

  // The end.
  void set_error(const std::string& text);
  std::string error_text() const;
  void on_disconnect();
  void process_disconnect(const std::string& reason);
  void release_callbacks();
  // An exception from a buffer, the TLS engine or the system in a job of the strand: the error
  // is kept, the queue cleared (what it held reports not sent) and the connection ended.
  void connection_failed(const char* failure, const std::exception* e);
  std::string make_name() const;
  // The close locker for a new asynchronous operation; empty once the socket is closed.
  network::utils::sh_close_locker_t locker() const { return close_locker_.load(); }
  // Queues `job` on the strand; it runs only while the socket lives, and what it throws ends
  // the connection with `failure` in the log line.
  template <class Job>
  void post(const char* failure, Job&& job);

  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  mutable runtime::syncers::spinlock name_lock_;  // the name and the four callbacks below
  std::string name_ = "unconnected";
  std::string peer_name_;
  on_connected_callback on_connected_;
  on_disconnected_callback on_disconnected_;
  on_handshake_callback on_handshake_;
  on_invalid_cert_callback on_invalid_cert_;
  mutable runtime::syncers::spinlock error_lock_;
  std::string error_;
  std::atomic<std::shared_ptr<const on_recv_callback>> on_recv_;
  std::atomic<std::shared_ptr<const on_sent_callback>> on_sent_;
  const sh_strand strand_;
  const sh_socket_iface sock_;
  std::atomic<tls::context::shared> tls_context_;
  std::atomic<tls::engine::shared> tls_engine_;
  std::atomic<sh_plain_socket> handshake_self_;  // keeps the socket alive while a handshake runs
  utils::socket_queue queue_;
  std::unique_ptr<utils::socket_queue> pending_handshake_;  // data held back until the handshake ends
  timers::sh_steady handshake_timer_;                       // strand
  std::atomic<network::utils::sh_close_locker_t> close_locker_;
  const std::uint32_t read_size_;
  const std::uint32_t chunk_limit_;
  const runtime::logging::subsystem_t subsystem_;
  std::atomic<bool> error_flag_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> shut_down_{true};
  const bool numeric_names_;
  bool disconnect_reported_ = false;  // strand
  bool write_active_ = false;         // strand
  bool handshake_done_ = false;       // strand
  std::atomic<bool> tls_in_force_;
  const bool report_errors_;
};

// Builds the socket interface over an asio socket.
template <class Socket>
class generic_socket : public plain_socket {
 protected:
  using plain_socket::plain_socket;
};

// The TCP data socket.
class tcpip_socket final : public generic_socket<asio::ip::tcp::socket> {
 public:
  // A client socket for `target`, on a strand of its own.
  tcpip_socket(asio::io_context& io, const tls::context::shared& context, bool tls_in_force,
               runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size, unsigned chunk_limit,
               const asio::ip::tcp::endpoint& target, bool report_errors);
  // A client socket for `target` on the given strand.
  tcpip_socket(const sh_strand& strand, const tls::context::shared& context, bool tls_in_force,
               runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size, unsigned chunk_limit,
               const asio::ip::tcp::endpoint& target, bool report_errors);
  // Over a connected (or accepted) asio socket on the given strand; its endpoints are read now
  // when it is connected.
  tcpip_socket(const sh_strand& strand, const std::shared_ptr<asio::ip::tcp::socket>& socket,
               const tls::context::shared& context, bool tls_in_force, runtime::logging::subsystem_t subsystem,
               bool numeric_names, unsigned read_size, unsigned chunk_limit, bool report_errors);

  asio::ip::tcp::socket& asio_socket() noexcept;
};

// A class name without its "network::stream::" prefix, for the send traces.
std::string short_type_name(const char* name);

}  // namespace network::stream
