/*
 * Adapts a socket held by shared_ptr to socket_iface. Open, connect, close, shutdown, wait, send
 * and receive go straight to the socket, and options go through the network::utils helpers. The
 * target endpoint is fixed at construction. The remote and local endpoints are cached under
 * endpoints_lock_: update_endpoints refreshes them, and the formatting methods read them, so most
 * text is built without asking the socket. Only asio::ip::tcp::socket is instantiated.
 */
#include "stream/socket_iface.h"

#include <algorithm>
#include <vector>

#include "network/ip/endpoint.h"
#include "network/ip/interfaces.h"
#include "network/ip/sockaddr.h"
#include "network/ip/socket_text.h"
#include "network/socket/utils.h"
#include "network/core/error.h"
#include "stream/socket_trace.h"

namespace network::stream {

using detail::socket_trace_code;

socket_iface::socket_iface() noexcept = default;

socket_iface::~socket_iface() = default;

template <class Socket>
generic_socket_impl<Socket>::generic_socket_impl(runtime::logging::subsystem_t subsystem,
                                                 std::shared_ptr<Socket> socket, const endpoint_type& target)
    : subsystem_(subsystem), socket_(std::move(socket)), target_(target), remote_(target) {
  if (const unsigned code = socket_trace_code(subsystem_))
    runtime::logging::log(code, "Socket iface %p created", static_cast<void*>(this));
}

template <class Socket>
generic_socket_impl<Socket>::~generic_socket_impl() {
  if (const unsigned code = socket_trace_code(subsystem_))
    runtime::logging::log(code, "Socket iface %p deleted", static_cast<void*>(this));
}

template <class Socket>
void generic_socket_impl<Socket>::update_endpoints() {
  // The error_code forms keep failures from throwing. Both socket reads happen outside the lock,
  // which is held only for the two assignments, and a failed read resets that cached endpoint to a
  // default one.
  std::error_code error;
  const endpoint_type remote = socket_->remote_endpoint(error);
  if (error) {
    if (const unsigned code = socket_trace_code(subsystem_))
      runtime::logging::log(code, "Socket %p remote_endpoint -> '%s'", static_cast<void*>(this),
                            network::error(error).c_str());
  }
  std::error_code local_error;
  const endpoint_type local = socket_->local_endpoint(local_error);
  if (local_error) {
    if (const unsigned code = socket_trace_code(subsystem_))
      runtime::logging::log(code, "Socket %p local_endpoint -> '%s'", static_cast<void*>(this),
                            network::error(local_error).c_str());
  }
  const std::lock_guard guard(endpoints_lock_);
  remote_ = error ? endpoint_type() : remote;
  local_ = local_error ? endpoint_type() : local;
}

template <class Socket>
void generic_socket_impl<Socket>::open(std::error_code& error) {
  // Opens with the target's protocol, IPv4 or IPv6, so the socket matches the later connect.
  socket_->open(target_.protocol(), error);
}

template <class Socket>
void generic_socket_impl<Socket>::close(std::error_code& error) {
  socket_->close(error);
}

template <class Socket>
void generic_socket_impl<Socket>::shutdown(int how, std::error_code& error) {
  // how is cast straight to asio's shutdown_type, so the caller must pass one of its values.
  socket_->shutdown(static_cast<asio::socket_base::shutdown_type>(how), error);
}

template <class Socket>
void generic_socket_impl<Socket>::cancel() {
  // Cancel errors are dropped.
  std::error_code ignored;
  socket_->cancel(ignored);
}

template <class Socket>
void generic_socket_impl<Socket>::async_connect(connect_handler handler) {
  socket_->async_connect(target_, std::move(handler));
}

template <class Socket>
void generic_socket_impl<Socket>::async_wait_for_data(wait_handler handler) {
  if (const unsigned code = socket_trace_code(subsystem_))
    runtime::logging::log(code, "Socket: async_wait_for_data func=%u", static_cast<bool>(handler.get()) ? 1U : 0U);
  // Waits only for readability; the handler is expected to read, for example through receive.
  socket_->async_wait(asio::socket_base::wait_read, std::move(handler));
}

template <class Socket>
void generic_socket_impl<Socket>::async_send(const utils::socket_queue::sh_sending_bufs_seq& sequence,
                                             send_handler handler) {
  // One write takes at most 64 buffers (asio's limit, lower where IOV_MAX is): copying more
  // would cost a long queue its length on every write.
  constexpr std::size_t max_write_buffers = 64;
  std::vector<asio::const_buffer> buffers;
  // With 100 entries, only the first 64 become buffers. async_write_some may write fewer bytes
  // than these, and the handler receives the count.
  buffers.reserve(std::min(sequence->size(), max_write_buffers));
  for (const utils::socket_queue::entry& e : *sequence) {
    if (buffers.size() == max_write_buffers) break;
    buffers.emplace_back(e.data, e.length);
  }
  socket_->async_write_some(buffers, std::move(handler));
}

template <class Socket>
std::size_t generic_socket_impl<Socket>::receive(void* buffer, std::size_t length, std::error_code& error) {
  // Flags 0; errors come back in error instead of being thrown.
  return socket_->receive(asio::buffer(buffer, length), 0, error);
}

template <class Socket>
std::size_t generic_socket_impl<Socket>::available(std::error_code& error) {
  return socket_->available(error);
}

template <class Socket>
void generic_socket_impl<Socket>::set_non_block(const std::string& name) {
  network::utils::set_non_block(socket_.get(), name);
}

template <class Socket>
void generic_socket_impl<Socket>::set_linger(const std::string& name, bool on, int seconds) {
  network::utils::set_linger(socket_.get(), name, on, seconds);
}

// A no-op: multicast TTL does not apply to these sockets.
template <class Socket>
void generic_socket_impl<Socket>::set_mcastttl(const std::string&, int) {}

template <class Socket>
void generic_socket_impl<Socket>::set_ipttl(const std::string& name, int ttl) {
  network::utils::set_ipttl(socket_.get(), name, ttl);
}

template <class Socket>
void generic_socket_impl<Socket>::set_nodelay(const std::string& name, bool on) {
  network::utils::set_nodelay(socket_.get(), name, on);
}

template <class Socket>
runtime::lstr_t generic_socket_impl<Socket>::scheme(bool ssl) const {
  return ssl ? runtime::lstr_t("ssl://") : runtime::lstr_t("tcp://");
}

// The endpoint is copied under the lock and formatted outside it, so any resolution runs without
// holding the lock.
template <class Socket>
std::string generic_socket_impl<Socket>::format_endpoint(bool local, bool with_scheme, bool resolve,
                                                         bool with_port) const {
  endpoint_type which;
  {
    const std::lock_guard guard(endpoints_lock_);
    which = local ? local_ : remote_;
  }
  return network::detail::format_tcp_endpoint(which, with_scheme, resolve, with_port);
}

template <class Socket>
std::string generic_socket_impl<Socket>::get_mac(const ifaddrs_t& interfaces) const {
  asio::ip::address address;
  {
    const std::lock_guard guard(endpoints_lock_);
    // Only the address is taken under the lock; format_mac matches it against the given
    // interfaces.
    address = local_.address();
  }
  std::string mac;
  network::detail::ip::detail::format_mac(mac, address, interfaces);
  return mac;
}

template <class Socket>
std::string generic_socket_impl<Socket>::format_remote_endpoint(bool resolve) const {
  // Reads the remote endpoint from the socket itself, not from the cache that format_endpoint
  // uses.
  return network::detail::format_endpoint<network::detail::remote_ep>(*socket_, false, resolve, true);
}

template <class Socket>
std::shared_ptr<sockaddr_t> generic_socket_impl<Socket>::get_remote_sockaddr() const {
  auto address = std::make_shared<sockaddr_t>();
  const std::lock_guard guard(endpoints_lock_);
  address->assign(remote_.data());
  return address;
}

template <class Socket>
std::string generic_socket_impl<Socket>::target_name() const {
  // Uses target_, so update_endpoints never changes this text.
  return network::detail::format_tcp_endpoint(target_, false, false, true);
}

// The one instantiation; other socket types would need their own.
template class generic_socket_impl<asio::ip::tcp::socket>;

}  // namespace network::stream
