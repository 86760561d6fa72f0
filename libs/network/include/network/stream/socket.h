// Stream sockets: asynchronous TCP connections with optional TLS, and listeners that turn every
// accepted connection into one.
//
// A data socket sends shared_data buffers (data_buffer.h) in the order they are given and hands
// what it receives to its receive callback. It reports the end of its connection once, through
// its disconnected callback with a reason text; its owner then closes it. Its callbacks decide
// its fate by their results: on-connected false refuses a connection, on-receive false asks for a
// disconnection, on-sent false aborts sending. After close nothing reaches the callbacks.
//
// The client factories return a proxy: the connect starts when the proxy goes, so the caller
// installs what it needs first.
//
//   network::stream::sh_data_socket s;
//   {
//     auto proxy = network::stream::data_socket::tcp(io, "tcp://127.0.0.1:2194", 2194, connected, received,
//                                                     disconnected, runtime::logging::SS_SOCKCLI, 1024, 8192);
//     s = proxy.get();
//     s->set_on_sent_callback(sent);
//   }  // connecting from here on
//
// Every operation may be called from any thread except flush, which blocks and refuses to run on
// a thread of the socket's io_context. A socket's handlers run on a strand of its own (or one it
// shares), on the threads that run its io_context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/address/spec.h"
#include "network/socket/variants.h"
#include "network/stream/data_buffer.h"
#include "runtime/logging/subsystem.h"
#include "runtime/time/timegap.h"

extern "C" {
struct ssl_st;
}

namespace asio {
class io_context;
}

namespace network {

class sockaddr_t;
struct ifaddrs_t;
class strand;
using sh_strand = std::shared_ptr<strand>;

namespace tls {
class context;
}

namespace stream {

class data_socket;
class listen_socket;
using sh_data_socket = std::shared_ptr<data_socket>;
using sh_listen_socket = std::shared_ptr<listen_socket>;

// The callbacks. Empty ones are allowed where a socket takes them.

// A connection is up (after its TLS handshake, for TLS); false refuses it.
struct on_connected_callback : std::function<bool(const sh_data_socket&)> {
  using std::function<bool(const sh_data_socket&)>::function;
};
// Data arrived; false asks for a disconnection.
struct on_recv_callback : std::function<bool(shared_data&&)> {
  using std::function<bool(shared_data&&)>::function;
};
// The connection ended, with the reason (empty when the application asked for it).
struct on_disconnected_callback : std::function<void(const std::string&)> {
  using std::function<void(const std::string&)>::function;
};
// A write completed with so many bytes, or failed (0xFFFFFFFF); false aborts sending.
struct on_sent_callback : std::function<bool(std::uint32_t)> {
  using std::function<bool(std::uint32_t)>::function;
};
// The TLS handshake started by ssl_handshake completed.
struct on_handshake_callback : std::function<void()> {
  using std::function<void()>::function;
};
// The peer's certificate failed verification.
struct on_invalid_cert_callback : std::function<void()> {
  using std::function<void()>::function;
};
// Called with a new client socket once its OS socket is open, before the connect.
struct setup_hook_callback : std::function<void(const sh_data_socket&)> {
  using std::function<void(const sh_data_socket&)>::function;
};

// The owning handle of a new client socket: its destruction starts the connect when the socket
// was kept elsewhere (and then releases the handle); a socket nobody kept goes unconnected. A
// moved-from proxy starts nothing.
class sh_data_socket_proxy {
 public:
  using connect_function = void (*)(const sh_data_socket&) noexcept;

  sh_data_socket_proxy() noexcept = default;
  sh_data_socket_proxy(sh_data_socket socket, connect_function connect) noexcept
      : socket_(std::move(socket)), connect_(connect) {}
  sh_data_socket_proxy(sh_data_socket_proxy&& other) noexcept
      : socket_(std::move(other.socket_)), connect_(other.connect_) {}
  // Starts the connect of the socket held so far, then takes the other's over.
  sh_data_socket_proxy& operator=(sh_data_socket_proxy&& other) noexcept;
  sh_data_socket_proxy(const sh_data_socket_proxy&) = delete;
  sh_data_socket_proxy& operator=(const sh_data_socket_proxy&) = delete;
  ~sh_data_socket_proxy() { start(); }

  // The socket, for the caller to copy out.
  const sh_data_socket& get() const noexcept { return socket_; }
  data_socket* operator->() const noexcept { return socket_.get(); }

 private:
  void start() noexcept;

  sh_data_socket socket_;
  connect_function connect_ = nullptr;
};

class data_socket {
 public:
  // Queues a buffer for sending; dropped (its requests not sent) when the socket is not open or
  // has failed.
  virtual void send(const shared_data& data) = 0;
  // Waits until everything queued before has been written (true) or the time ran out (false);
  // true at once when the socket is closed (its queue is dropped, nothing is left to wait for),
  // false at once when it has failed. BUG_exception on the socket's own io_context threads.
  virtual bool flush(const runtime::timegap_t& timeout) = 0;
  // Shuts the connection down in both directions, once.
  virtual void shutdown() = 0;
  // Ends the socket's use: its callbacks go, and the OS socket is closed once no handler can
  // touch it any more.
  virtual void close() = 0;
  // Sends `initial` (may be empty) in the clear, then switches the connection to TLS; what is
  // sent meanwhile waits and goes out encrypted after the handshake. network_exception "unable
  // to do ssl handshake because of no ssl context provided" without a TLS context.
  virtual void ssl_handshake(const shared_data& initial) = 0;
  virtual void set_ssl_context(const std::shared_ptr<tls::context>& context) = 0;
  virtual void set_linger(bool on, int seconds) = 0;
  virtual void set_mcastttl(int ttl) = 0;  // nothing for TCP
  virtual void set_ipttl(int ttl) = 0;
  virtual void set_nodelay(bool on) = 0;
  virtual void set_on_sent_callback(const on_sent_callback& callback) = 0;
  virtual void set_on_recv_callback(const on_recv_callback& callback) = 0;
  virtual void set_on_connected_callback(const on_connected_callback& callback) = 0;
  virtual void set_on_disconnected_callback(const on_disconnected_callback& callback) = 0;
  virtual void set_on_handshake_callback(const on_handshake_callback& callback) = 0;
  virtual void set_on_invalid_cert_callback(const on_invalid_cert_callback& callback) = 0;
  // A TLS context is set (and, when `negotiated`, TLS is in force on the connection).
  virtual bool is_ssl(bool negotiated) const = 0;
  // The TLS connection, null without one; its protocol, cipher and session use.
  virtual ssl_st* ssl() const = 0;
  virtual std::string used_cipher() const = 0;
  // "tcp://" or "ssl://" and the local or the remote endpoint.
  virtual std::string get_local_name(bool resolve) const = 0;
  virtual std::string get_remote_name(bool resolve) const = 0;
  // "unconnected" until the connection is up, then its scheme and remote endpoint.
  virtual std::string get_name() const = 0;
  virtual std::string get_name(bool with_scheme, bool resolve, bool with_port) const = 0;
  // The MAC of the interface of the local address.
  virtual std::string get_mac(const ifaddrs_t& interfaces) const = 0;
  // The text of the error that stopped the socket; empty while there is none.
  virtual std::string get_error() const = 0;
  virtual std::uint64_t bytes_received() const = 0;
  virtual std::uint64_t bytes_sent() const = 0;
  virtual std::shared_ptr<sockaddr_t> get_remote_sockaddr() const = 0;
  virtual bool is_open() const = 0;

  // Client sockets; the connect starts when the proxy goes. Host and port texts are resolved at
  // once (spec_parse_error "unable to parse IP address \"%s:%s\" because of %s"); an empty port
  // text takes the default port.

  // "[tcp/|tcp://]host[:port]"; net_address_format_exception "empty specification".
  static sh_data_socket_proxy tcp(asio::io_context& io, const std::string& spec, unsigned short port,
                                  const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                  const on_disconnected_callback& on_disconnected,
                                  runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit);
  // net_address_format_exception "empty address" for an empty host.
  static sh_data_socket_proxy tcp(asio::io_context& io, const std::string& host, const std::string& port,
                                  unsigned short default_port, const on_connected_callback& on_connected,
                                  const on_recv_callback& on_recv, const on_disconnected_callback& on_disconnected,
                                  runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit,
                                  ip_type_t type);
  static sh_data_socket_proxy tcp(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                                  const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                  const on_disconnected_callback& on_disconnected,
                                  runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit,
                                  bool report_errors, const setup_hook_callback& setup);
  // TLS from the start; on-connected runs after the handshake. The context must not be empty.
  static sh_data_socket_proxy ssl(asio::io_context& io, const std::string& host, const std::string& port,
                                  unsigned short default_port, const std::shared_ptr<tls::context>& context,
                                  const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                  const on_disconnected_callback& on_disconnected,
                                  runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit,
                                  ip_type_t type);
  static sh_data_socket_proxy ssl(asio::io_context& io, const std::string& spec, unsigned short default_port,
                                  const std::shared_ptr<tls::context>& context,
                                  const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                  const on_disconnected_callback& on_disconnected,
                                  runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit);
  // "tcp/", "tcp://" (plain) or "ssl/", "ssl://" (TLS with `context`), or no prefix (plain).
  static sh_data_socket_proxy create(asio::io_context& io, const std::string& spec, unsigned short port,
                                     const std::shared_ptr<tls::context>& context,
                                     const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                     const on_disconnected_callback& on_disconnected,
                                     runtime::logging::subsystem_t subsystem, unsigned read_size,
                                     unsigned chunk_limit);
  // A client on the caller's strand, to a resolved endpoint.
  static sh_data_socket_proxy create(const sh_strand& strand, const network::detail::stream_endpoints_variant& endpoint,
                                     const std::shared_ptr<tls::context>& context, bool tls_in_force,
                                     const on_connected_callback& on_connected, const on_recv_callback& on_recv,
                                     const on_disconnected_callback& on_disconnected,
                                     runtime::logging::subsystem_t subsystem, unsigned read_size,
                                     unsigned chunk_limit);
  // Adopts a connection that is already up; it is started at once. A TLS one needs an
  // on-connected callback before its handshake completes.
  static sh_data_socket create(const sh_strand& strand, const stream_socket_ptrs_variant& socket,
                               const std::shared_ptr<tls::context>& context, bool tls_in_force,
                               const on_recv_callback& on_recv, const on_disconnected_callback& on_disconnected,
                               runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit);

 protected:
  data_socket() = default;
  data_socket(const data_socket&) = delete;
  data_socket& operator=(const data_socket&) = delete;
  virtual ~data_socket();
};

class listen_socket {
 protected:
  virtual ~listen_socket();

 public:
  // The bound address and port; the configured ones when bound to a wildcard address.
  virtual std::string get_bind_name() const = 0;
  // The scheme, host name and port actually bound.
  virtual std::string get_local_name() const = 0;
  // Names the listener and the sockets it accepts numerically (true) or by host names.
  virtual void use_bind_name(bool numeric) = 0;
  virtual std::string get_name() const = 0;
  // Stops accepting, once; the OS socket is closed once no accept handler can touch it.
  virtual void close() = 0;

  // Listeners, accepting when they are returned. Accepted sockets run on `sockets`, the
  // acceptor on `acceptor` (the two may be the same). With a TLS context every accepted
  // connection is TLS from its start. The callback gets each accepted socket (after the
  // handshake, for TLS); false closes it.
  static sh_listen_socket tcp(asio::io_context& sockets, asio::io_context& acceptor,
                              const asio::ip::tcp::endpoint& endpoint, const std::shared_ptr<tls::context>& context,
                              const on_connected_callback& on_connected, runtime::logging::subsystem_t subsystem,
                              unsigned read_size, unsigned chunk_limit);
  // An empty host listens on "0.0.0.0", "[]" on "[::0]"; an empty port text on the default port.
  static sh_listen_socket tcp(asio::io_context& sockets, asio::io_context& acceptor, const std::string& host,
                              const std::string& port, unsigned short default_port,
                              const std::shared_ptr<tls::context>& context, const on_connected_callback& on_connected,
                              runtime::logging::subsystem_t subsystem, unsigned read_size, unsigned chunk_limit,
                              ip_type_t type);
  static sh_listen_socket tcp(asio::io_context& sockets, asio::io_context& acceptor, const std::string& spec,
                              unsigned short default_port, const std::shared_ptr<tls::context>& context,
                              const on_connected_callback& on_connected, runtime::logging::subsystem_t subsystem,
                              unsigned read_size, unsigned chunk_limit);
  // As the address text form above, after a leading "tcp/" or "tcp://" is removed.
  static sh_listen_socket create(asio::io_context& sockets, asio::io_context& acceptor, const std::string& spec,
                                 unsigned short default_port, const std::shared_ptr<tls::context>& context,
                                 const on_connected_callback& on_connected, runtime::logging::subsystem_t subsystem,
                                 unsigned read_size, unsigned chunk_limit);
  // "ssl://127.0.0.1".
  static const std::string& default_tcp_name();

 protected:
  listen_socket() = default;
  listen_socket(const listen_socket&) = delete;
  listen_socket& operator=(const listen_socket&) = delete;
};

}  // namespace stream
}  // namespace network
