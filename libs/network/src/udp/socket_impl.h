// The datagram socket over asio: one OS socket (more are allowed by the reading code, none is
// made), its multicast memberships, the reading loop and the sends.
//
// Locks: the list of OS sockets and the main socket handle are guarded by the object's lock;
// every operation on one OS socket (reads, starting a send, options, closing, its name) by that
// socket's own lock, taken after the object's lock when both are needed. Completions hold the
// object only weakly and the OS socket strongly, so `close` racing a completion on another
// thread never touches a released socket: the completion finds it closed and ends quietly.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "network/udp/socket.h"
#include "runtime/text/format.h"

namespace network::udp {

class impl final : public udp::socket, public std::enable_shared_from_this<impl> {
 public:
  // One OS socket.
  struct socket {
    explicit socket(asio::io_context& io) : handle(io) {}
    // With `lock` held: the local endpoint as to_string writes it, asked of the system while
    // empty (it stays empty while the socket has no local address).
    const std::string& name_locked();
    std::string get_name() {
      const std::lock_guard guard(lock);
      return name_locked();
    }

    std::mutex lock;
    asio::ip::udp::socket handle;
    std::string name;
  };
  using sh_os_socket = std::shared_ptr<socket>;

  // One group joined on the main socket: the IPv4 form (group, interface address) or the IPv6
  // form (group, interface index), by the socket's family.
  struct membership {
    asio::ip::address group;
    asio::ip::address_v4 interface_v4;
    unsigned interface_index = 0;
  };

  impl(const endpoint& group, const endpoint& local, const datagram_cb_t& receive,
       runtime::logging::subsystem_t subsystem, bool server, bool bind_on_open, bool broadcast);
  ~impl() override;

  // The factories' steps: opens the socket, then starts a read on every OS socket.
  void open(asio::io_context& io);
  void start_reading();

  void close() override;
  void set_ttl(int ttl) override;
  void set_multicast_ttl(int ttl) override;
  void bind(const endpoint& local) override;
  void connect(const endpoint& remote) override;
  void send_to_any(const ip::sh_buffer& data, const any_cb_t& callback, const endpoint& destination) override;
  void send_to(const ip::sh_buffer& data, const datagram_cb_t& callback, const endpoint& destination) override;
  void send(const ip::sh_buffer& data, const datagram_cb_t& callback) override;
  void send_to(const ip::sh_buffer& data, const endpoint& destination) override;
  void send(const ip::sh_buffer& data) override;
  std::uint64_t bytes_received() const override { return bytes_received_.load(); }
  std::uint64_t bytes_sent() const override { return bytes_sent_.load(); }
  const std::string& name() const override { return name_; }
  const endpoint& group_endpoint() const override { return group_endpoint_; }

 private:
  bool multicast() const { return !group_endpoint_.address().is_unspecified(); }
  void open_client(asio::io_context& io);
  void open_server(asio::io_context& io);
  sh_os_socket make_socket(asio::io_context& io, const endpoint& local);
  // With the OS socket's lock held.
  void bind_locked(socket& s, const endpoint& local);
  void join(socket& s, const asio::ip::address& interface_address, unsigned index, const std::string& adapter,
            unsigned& joined);

  void start_async_read(const sh_os_socket& s);
  void receive_handler(const sh_os_socket& s, const std::error_code& wait_error);
  // Counts a failed read and starts the next read unless this was the last one allowed.
  void read_failed(const sh_os_socket& s, const std::string& socket_name, unsigned size, const std::error_code& error);
  void call_receive_cb(const std::string& socket_name, const ip::sh_buffer& data, const endpoint& sender);
  // Runs a callback of the owner; what it throws is logged with `failed` and the name.
  template <class Call>
  void guarded(const char* failed, Call&& call);

  // The main socket; BUG_exception "<name>: <group><-><local>: socket closed" without one.
  sh_os_socket check_closed();
  // Starts sending `data` on `s`; `done` follows the completion while this object lives.
  template <class Done>
  void start_send(const sh_os_socket& s, const ip::sh_buffer& data, const endpoint& destination, Done&& done);
  // The outcome of a send: true when it succeeded. A completion that finds the socket closed
  // ends quietly with `error` set to operation_aborted.
  bool post_send(std::size_t asked, const socket& s, const std::string& socket_name, const endpoint& destination,
                 std::error_code& error, std::size_t sent);
  void call_cb(const std::string& socket_name, const datagram_cb_t& callback, const ip::sh_buffer& data,
               const endpoint& destination);
  void call_any_cb(const std::string& socket_name, const any_cb_t& callback, const std::error_code& error,
                   const ip::sh_buffer& data, const endpoint& destination);

  // "<this>: Debug: <text>" at ERROR when DEBUG is set.
  void trace(const char* format, ...) const KST_PRINTF(2, 3);
  // A line at `cls` of the socket's subsystem.
  void log(runtime::logging::msgclass_t cls, const char* format, ...) const KST_PRINTF(3, 4);

  std::mutex lock_;  // sockets_ and main_socket_
  std::vector<sh_os_socket> sockets_;
  sh_os_socket main_socket_;
  std::vector<membership> memberships_;
  const endpoint group_endpoint_;
  const endpoint local_endpoint_;
  const datagram_cb_t receive_cb_;
  std::string name_;
  // "<group address><-><local address>" of the traces.
  const std::string pair_;
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<unsigned> read_errors_{0};
  const runtime::logging::subsystem_t subsystem_;
  const bool server_;
  const bool bind_on_open_;
  const bool broadcast_;
};

}  // namespace network::udp
