/*
 * Implements UDP sockets over asio as a shared impl object that the socket::create factories
 * build, open and set reading before handing it out. Opening makes one OS socket and binds it for
 * servers or when asked; for a multicast server it also joins the group on the matching
 * interfaces, recording each membership so close() can leave it. Reading waits for readability,
 * pulls one whole datagram with recvmsg, passes it to the receive callback and rearms. Sends go
 * through async_send_to on the main socket and report through optional callbacks. Pending handlers
 * hold only a weak pointer to impl, so they do nothing once it is gone. lock_ guards the socket
 * list and main socket, and each OS socket's own lock guards its handle and cached name.
 */
#include "network/udp/socket.h"

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "core/log.h"
#include "network/core/error.h"
#include "network/exceptions/kinds.h"
#include "network/ip/address_match.h"
#include "network/ip/endpoint.h"
#include "network/ip/interfaces.h"
#include "network/setup/subsystems.h"
#include "network/socket/utils.h"
#include "network/udp/buffers.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/text/dumps.h"
#include "udp/names.h"
#include "udp/socket_impl.h"

namespace network::udp {

namespace {

namespace ns = exceptions_namespace;
namespace cls = runtime::logging::msgclass;

// The largest datagram a read takes: every UDP payload fits.
constexpr std::size_t k_max_datagram = 65535;

// Picks the word ending for a count: one form for exactly 1, the other for 0 or 2 and up, so 0 and
// 5 read the same way.
const char* plural(std::size_t count) { return count == 1 ? grammar_n::str_empty : grammar_n::str_s; }

// Reads that fail with these start over without counting: nothing was pending after all, or an
// earlier send drew an ICMP port-unreachable.
bool retry_read(const std::error_code& error) {
  // None of these adds to read_errors_; the caller simply rearms the wait.
  return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
         error == std::errc::interrupted || error == std::errc::connection_refused;
}

// One datagram into `data`, without waiting. A datagram longer than `size` fails with
// "message too long" (it is never delivered cut).
std::size_t receive_datagram(int fd, unsigned char* data, std::size_t size, asio::ip::udp::endpoint& sender,
                             std::error_code& error) {
  iovec part{data, size};
  msghdr message{};
  message.msg_name = sender.data();
  // The kernel may write less than the capacity, so the real length is read back below.
  message.msg_namelen = static_cast<socklen_t>(sender.capacity());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // MSG_DONTWAIT keeps this call from blocking even if the readiness seen by async_wait is gone by
  // now.
  const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (got < 0) {
    error.assign(errno, std::system_category());
    return 0;
  }
  // Shrinks the endpoint to the address length the kernel actually filled in, so its family and
  // port read correctly.
  sender.resize(message.msg_namelen);
  // MSG_TRUNC means the datagram was longer than the buffer and its tail was dropped; the partial
  // bytes are discarded rather than passed on.
  if ((message.msg_flags & MSG_TRUNC) != 0) {
    error = std::make_error_code(std::errc::message_size);
    return 0;
  }
  error.clear();
  return static_cast<std::size_t>(got);
}

}  // namespace

// Turns on trace(); output then also needs the subsystem to log the ERROR class.
bool socket::DEBUG = false;

socket::~socket() = default;

std::string to_string(const asio::ip::address& address) { return ip::format_addr(address); }
std::string to_string(const asio::ip::udp::endpoint& endpoint) {
  return ip::format_ep(endpoint.address(), endpoint.port());
}

namespace detail {

std::string server_socket_name(const asio::ip::udp::endpoint& group, const asio::ip::udp::endpoint& local) {
  const bool multicast = !group.address().is_unspecified();
  std::string name = multicast ? "mcast://" + to_string(group.address()) : std::string("udp://");
  if (!local.address().is_unspecified()) {
    if (multicast) name += '-';
    name += to_string(local.address());
  } else if (!multicast) {
    name += to_string(local.address());
  }
  return name + ':' + std::to_string(group.port() != 0 ? group.port() : local.port());
}

}  // namespace detail

// ---- the factories ----

namespace {

// open() fills sockets_ before start_reading() copies it, so the order matters. The impl must
// already be owned by a shared_ptr because reading calls shared_from_this. If open() throws, the
// last reference drops and the destructor closes whatever was opened.
sh_socket make(asio::io_context& io, std::shared_ptr<impl> s) {
  s->open(io);
  s->start_reading();
  return s;
}

// Unspecified IPv4 address with port 0, which server_socket_name treats as having no group.
const asio::ip::udp::endpoint k_no_group(asio::ip::address_v4::any(), 0);

}  // namespace

// Client form: the local endpoint is the protocol's unspecified address with port 0, so a bind
// lets the system choose the port.
sh_socket socket::create(asio::io_context& io, const asio::ip::udp& protocol, const datagram_cb_t& receive,
                         runtime::logging::subsystem_t subsystem, bool broadcast, bool bind) {
  const endpoint local(protocol, 0);
  return make(io, std::make_shared<impl>(k_no_group, local, receive, subsystem, false, bind, broadcast));
}

// Multicast server form. The broadcast flag passed here is never read, because make_socket applies
// broadcast only to client sockets.
sh_socket socket::create(asio::io_context& io, const endpoint& group, const endpoint& local,
                         const datagram_cb_t& receive, runtime::logging::subsystem_t subsystem) {
  return make(io, std::make_shared<impl>(group, local, receive, subsystem, true, true, true));
}

// Unicast server form: same as the multicast one but with no group, so no joins are made.
sh_socket socket::create(asio::io_context& io, const endpoint& local, const datagram_cb_t& receive,
                         runtime::logging::subsystem_t subsystem, bool) {
  return make(io, std::make_shared<impl>(k_no_group, local, receive, subsystem, true, true, true));
}

// Both endpoints take the same port string. A parse failure is rethrown as a network_exception
// that carries the cause's text.
sh_socket socket::create(asio::io_context& io, const std::string& group, const std::string& interface_address,
                         const std::string& port, const datagram_cb_t& receive,
                         runtime::logging::subsystem_t subsystem) {
  endpoint group_endpoint, local;
  try {
    ip::make_ep(group_endpoint, group, port, ip_any);
  } catch (const std::exception& e) {
    ns::network_exception::raise("unable to parse socket mulicast group %s:%s because of %s", group.c_str(),
                                 port.c_str(), exceptions::impl::what(e).c_str());
  }
  try {
    ip::make_ep(local, interface_address, port, ip_any);
  } catch (const std::exception& e) {
    ns::network_exception::raise("unable to parse socket interface address %s:%s because of %s",
                                 interface_address.c_str(), port.c_str(), exceptions::impl::what(e).c_str());
  }
  return create(io, group_endpoint, local, receive, subsystem);
}

// ---- the object ----

const std::string& impl::socket::name_locked() {
  // The name is cached; bind_locked and connect clear it so the next call reads the new local
  // endpoint. The caller must hold this socket's lock.
  if (name.empty()) {
    std::error_code error;
    const endpoint local = handle.local_endpoint(error);
    // An unbound socket reads as port 0 here: it has no local address yet.
    if (!error && local.port() != 0) name = to_string(local);
  }
  return name;
}

// Only stores the settings; no OS socket exists until open(). pair_ is used only in trace text.
impl::impl(const endpoint& group, const endpoint& local, const datagram_cb_t& receive,
           runtime::logging::subsystem_t subsystem, bool server, bool bind_on_open, bool broadcast)
    : group_endpoint_(group),
      local_endpoint_(local),
      receive_cb_(receive),
      pair_(to_string(group.address()) + "<->" + to_string(local.address())),
      subsystem_(subsystem),
      server_(server),
      bind_on_open_(bind_on_open),
      broadcast_(broadcast) {}

// Closing here also covers an impl whose open() threw partway.
impl::~impl() { close(); }

void impl::trace(const char* format, ...) const {
  if (!DEBUG) return;
  const unsigned code = runtime::logging::is_logged(subsystem_, cls::ERROR);
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = runtime::d_format_va(format, args);
  va_end(args);
  // The object's address prefixes each line, so traces from several sockets can be told apart.
  runtime::logging::log(code, "%p: Debug: %s", static_cast<const void*>(this), text.c_str());
}

void impl::log(runtime::logging::msgclass_t level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  network::detail::log_va(subsystem_, level, format, args);
  va_end(args);
}

// ---- opening ----

void impl::open(asio::io_context& io) {
  // server_ is set by the endpoint-based factories and clear for the client one.
  if (server_)
    open_server(io);
  else
    open_client(io);
}

// name_ is set first from the requested endpoint because make_socket's error texts and
// set_non_block use it. It is then rebuilt from the socket's get_name() once the socket exists.
void impl::open_client(asio::io_context& io) {
  name_ = "udp://" + to_string(local_endpoint_);
  trace("create client %s<->%s ep_str='%s'", to_string(group_endpoint_).c_str(), to_string(local_endpoint_).c_str(),
        name_.c_str());
  const sh_os_socket s = make_socket(io, local_endpoint_);
  {
    const std::lock_guard guard(lock_);
    main_socket_ = s;
  }
  name_ = "udp://" + s->get_name();
}

// The interface list comes from local's family; an unspecified local address is v4 here, since
// k_no_group and the string parser decide its family. Every exit without joins that reaches the
// end raises unless at least one join, or repeat, was counted.
void impl::open_server(asio::io_context& io) {
  const asio::ip::address& group = group_endpoint_.address();
  const asio::ip::address& local = local_endpoint_.address();
  const bool any_local = local.is_unspecified();
  const bool ipv4 = local.is_v4();
  ifaddrs_t interfaces = getifaddrs(ipv4 ? AF_INET : AF_INET6);
  if (DEBUG) {
    trace("ifaddrs number is %u", static_cast<unsigned>(interfaces.size()));
    for (const ifaddr_t& entry : interfaces) {
      trace("ifaddrs '%s' is_multicast=%s is_up=%s is_loopback=%s", entry.addr.as_string().c_str(),
            entry.multicast ? "yes" : "no", entry.up ? "yes" : "no", entry.loopback ? "yes" : "no");
    }
  } else {
    interfaces.dump(runtime::logging::is_logged(runtime::logging::SS_NETWORK, cls::TRACE3));
  }

  name_ = detail::server_socket_name(group_endpoint_, local_endpoint_);
  trace("create server %s<->%s unspec=%u ipv4=%u ep_str='%s'", to_string(group_endpoint_).c_str(),
        to_string(local_endpoint_).c_str(), any_local ? 1u : 0u, ipv4 ? 1u : 0u, name_.c_str());

  unsigned joined = 0;
  const sh_os_socket s = make_socket(io, local_endpoint_);
  {
    const std::lock_guard guard(lock_);
    main_socket_ = s;
  }
  // A unicast server is finished after make_socket bound it.
  if (!multicast()) return;
  // Joins change the handle, so they run under the socket's lock without taking lock_.
  const std::lock_guard guard(s->lock);
  if (any_local) {
    std::set<std::string> adapters;
    std::set<asio::ip::address> addresses;
    std::set<unsigned> indexes;
    for (const ifaddr_t& entry : interfaces) {
      // Only interfaces that are up, multicast-capable and not loopback get a join when no local
      // address was given.
      if (!entry.multicast || !entry.up || entry.loopback) continue;
      const asio::ip::address address = network::detail::ip::detail::sockaddr_to_asio_address(*entry.addr.get());
      if (address.is_loopback() || address.is_unspecified()) continue;
      log(cls::TRACE3, "%s: join to multicast group %s on %s (%s)", name_.c_str(), to_string(group).c_str(),
          to_string(address).c_str(), entry.name.c_str());
      // IPv4 counts a repeat if either the adapter name or the address was seen, so a second
      // address on eth0 is skipped. IPv6 counts a repeat when the scope id is the same: two
      // addresses with scope id 3 yield one join.
      bool repeat;
      unsigned index = 0;
      if (address.is_v4()) {
        repeat = adapters.count(entry.name) != 0 || addresses.count(address) != 0;
        adapters.insert(entry.name);
        addresses.insert(address);
      } else {
        index = address.to_v6().scope_id();
        repeat = !indexes.insert(index).second;
      }
      if (repeat) {
        log(cls::DEBUG3, "%s: join to multicast group already completed before", name_.c_str());
        // A repeat still counts as joined, so the final check does not fail because of it.
        ++joined;
        continue;
      }
      join(*s, address, index, entry.name, joined);
    }
  } else {
    // With a specific local address, every interface entry carrying that address gets a join.
    const ip::sockaddr_equal_to_address_t carries_local(local);
    for (const ifaddr_t& entry : interfaces) {
      if (!carries_local(entry)) continue;
      trace("found ifaddrs '%s'", entry.addr.as_string().c_str());
      log(cls::TRACE3, "%s: join to multicast group %s on %s (%s)", name_.c_str(), to_string(group).c_str(),
          to_string(local).c_str(), entry.name.c_str());
      const asio::ip::address address = network::detail::ip::detail::sockaddr_to_asio_address(*entry.addr.get());
      // The requested local address is passed as the interface, while the IPv6 scope id comes from
      // the entry found.
      join(*s, local, address.is_v6() ? address.to_v6().scope_id() : 0, entry.name, joined);
    }
  }
  // joined counts successful joins plus repeats; zero means every attempt failed or no interface
  // qualified.
  if (joined == 0) {
    ns::network_exception::raise(
        "unable to join socket %s to multicast group %s because of all attemps were unsuccessful or there are no "
        "active network interfaces",
        name_.c_str(), to_string(group).c_str());
  }
}

// An IPv4 group joins by interface address. An IPv6 group joins by index, using the group's own
// scope id when index is 0. An IPv4 group with an IPv6 interface gets
// address_family_not_supported. A failure only warns and leaves joined unchanged.
void impl::join(socket& s, const asio::ip::address& interface_address, unsigned index, const std::string& adapter,
                unsigned& joined) {
  const asio::ip::address& group = group_endpoint_.address();
  membership m;
  m.group = group;
  std::error_code error;
  if (group.is_v4() && interface_address.is_v4()) {
    m.interface_v4 = interface_address.to_v4();
    s.handle.set_option(asio::ip::multicast::join_group(group.to_v4(), m.interface_v4), error);
  } else if (group.is_v6()) {
    m.interface_index = index != 0 ? index : group.to_v6().scope_id();
    s.handle.set_option(asio::ip::multicast::join_group(group.to_v6(), m.interface_index), error);
  } else {
    error = std::make_error_code(std::errc::address_family_not_supported);
  }
  if (error) {
    log(cls::WARNING, "%s: unable to join to multicast group %s on %s (%s) because of %s", name_.c_str(),
        to_string(group).c_str(), to_string(interface_address).c_str(), adapter.c_str(), network::error(error).c_str());
    return;
  }
  // Only successful joins are recorded, so close() leaves exactly these.
  memberships_.push_back(m);
  ++joined;
}

// The socket enters sockets_ before any step that can raise, so close() still closes it if opening
// fails partway. Servers get reuse_address before the bind so it applies to that bind, which lets
// several servers share a port. Clients get the broadcast setting instead.
impl::sh_os_socket impl::make_socket(asio::io_context& io, const endpoint& local) {
  auto s = std::make_shared<socket>(io);
  {
    const std::lock_guard guard(lock_);
    sockets_.push_back(s);
  }
  const std::lock_guard guard(s->lock);
  const std::string text = to_string(local);
  std::error_code error;
  s->handle.open(local.protocol(), error);
  if (error) {
    ns::network_exception::raise("unable to create socket %s because of %s", text.c_str(),
                                 network::error(error).c_str());
  }
  if (server_) {
    s->handle.set_option(asio::socket_base::reuse_address(true), error);
    if (error) {
      ns::network_exception::raise("unable to enable reuse address for socket %s because of %s", text.c_str(),
                                   network::error(error).c_str());
    }
  } else {
    s->handle.set_option(asio::socket_base::broadcast(broadcast_), error);
    if (error) {
      ns::network_exception::raise("unable to set broadcast mode to '%s' for socket %s because of %s",
                                   broadcast_ ? "true" : "false", text.c_str(), network::error(error).c_str());
    }
  }
  // A client created with bind false stays unbound until bind() or connect().
  if (server_ || bind_on_open_) bind_locked(*s, local);
  // Disabling loopback keeps this host's own multicast sends from being read back.
  if (multicast()) {
    s->handle.set_option(asio::ip::multicast::enable_loopback(false), error);
    if (error) {
      ns::network_exception::raise("unable to disable multicast loop messages for socket %s because of %s",
                                   text.c_str(), network::error(error).c_str());
    }
  }
  utils::set_non_block(&s->handle, name_);
  return s;
}

// The caller must hold s.lock. The cached name is cleared and refilled so it shows the address
// actually bound, such as the port chosen for port 0.
void impl::bind_locked(socket& s, const endpoint& local) {
  std::error_code error;
  s.handle.bind(local, error);
  if (error) {
    ns::network_exception::raise("unable to bind socket %s because of %s", to_string(local).c_str(),
                                 network::error(error).c_str());
  }
  s.name.clear();
  s.name_locked();
  // Binding to the unspecified address with port 0 is not logged.
  if (!local.address().is_unspecified() || local.port() != 0)
    log(cls::DEBUG3, "%s: socket bound to %s", name_.c_str(), s.name.c_str());
}

// Only a client that was not bound at open may bind later. check_closed raises if there is no main
// socket.
void impl::bind(const endpoint& local) {
  trace("bind to \"%s\"", to_string(local).c_str());
  if (server_ || bind_on_open_)
    ns::network_exception::raise("unable to re-bind server socket %s", to_string(local).c_str());
  const sh_os_socket s = check_closed();
  const std::lock_guard guard(s->lock);
  bind_locked(*s, local);
}

// Servers cannot connect. An unopened handle is opened for the remote's protocol first, and the
// name is refreshed afterwards because connecting can bind an unbound socket.
void impl::connect(const endpoint& remote) {
  const std::string text = to_string(remote);
  trace("connect to \"%s\"", text.c_str());
  if (server_) ns::network_exception::raise("unable to connect server socket %s", text.c_str());
  const sh_os_socket s = check_closed();
  const std::lock_guard guard(s->lock);
  std::error_code error;
  if (!s->handle.is_open()) s->handle.open(remote.protocol(), error);
  if (!error) s->handle.connect(remote, error);
  if (error) {
    ns::network_exception::raise("unable to connect socket to remove %s because of %s", text.c_str(),
                                 network::error(error).c_str());
  }
  s->name.clear();
  s->name_locked();
  if (!remote.address().is_unspecified() || remote.port() != 0)
    log(cls::DEBUG3, "%s: socket connected to %s", name_.c_str(), text.c_str());
}

// lock_ is taken first and each socket's lock inside it. Code holding a socket lock never takes
// lock_ while it still holds that lock.
void impl::set_ttl(int ttl) {
  const std::lock_guard guard(lock_);
  for (const sh_os_socket& s : sockets_) {
    const std::lock_guard socket_guard(s->lock);
    utils::set_ipttl(&s->handle, s->name_locked(), ttl);
  }
}

// Same locking order as set_ttl, applied to the multicast TTL of every socket.
void impl::set_multicast_ttl(int ttl) {
  const std::lock_guard guard(lock_);
  for (const sh_os_socket& s : sockets_) {
    const std::lock_guard socket_guard(s->lock);
    utils::set_mcastttl(&s->handle, s->name_locked(), ttl);
  }
}

// ---- closing ----

void impl::close() {
  trace("destroy %s", pair_.c_str());
  std::vector<sh_os_socket> sockets;
  sh_os_socket main;
  {
    const std::lock_guard guard(lock_);
    sockets.swap(sockets_);
    main = main_socket_;
    if (multicast()) main_socket_.reset();
  }
  std::error_code error;
  // Groups are left before the handles close, using the memberships recorded by join. A failure
  // only warns and the loop goes on.
  if (multicast() && main) {
    log(cls::TRACE3, "%s: leave multicast group %s", name_.c_str(), to_string(group_endpoint_.address()).c_str());
    const std::lock_guard guard(main->lock);
    for (const membership& m : memberships_) {
      if (m.group.is_v4())
        main->handle.set_option(asio::ip::multicast::leave_group(m.group.to_v4(), m.interface_v4), error);
      else
        main->handle.set_option(asio::ip::multicast::leave_group(m.group.to_v6(), m.interface_index), error);
      if (error) {
        log(cls::WARNING, "%s: unable to leave multicast group %s because of %s", name_.c_str(),
            to_string(m.group).c_str(), network::error(error).c_str());
      }
    }
  }
  // Closing the handle makes pending waits complete; receive_handler then sees it closed and
  // stops.
  for (const sh_os_socket& s : sockets) {
    const std::lock_guard guard(s->lock);
    s->handle.close(error);
    if (error)
      log(cls::WARNING, "%s: unable to close socket because of %s", name_.c_str(), network::error(error).c_str());
  }
}

// ---- reading ----

void impl::start_reading() {
  std::vector<sh_os_socket> sockets;
  {
    const std::lock_guard guard(lock_);
    sockets = sockets_;
  }
  trace("start_async_read %s on %u sockets", pair_.c_str(), static_cast<unsigned>(sockets.size()));
  for (const sh_os_socket& s : sockets) start_async_read(s);
}

// This waits for readability instead of receiving, so the buffer can be sized from the pending
// byte count. The weak pointer means a pending wait does not keep impl alive, while s is held
// strongly until the handler runs.
void impl::start_async_read(const sh_os_socket& s) {
  const std::lock_guard guard(s->lock);
  if (!s->handle.is_open()) return;  // closed meanwhile: reading has ended
  trace("start_async_read %s (%s), socket %p", pair_.c_str(), s->name_locked().c_str(), static_cast<void*>(s.get()));
  try {
    s->handle.async_wait(asio::socket_base::wait_read,
                         [self = std::weak_ptr<impl>(shared_from_this()), s](const std::error_code& error) {
                           if (const std::shared_ptr<impl> alive = self.lock()) alive->receive_handler(s, error);
                         });
  } catch (const std::exception& e) {
    ns::network_exception::raise("unable to start reading because of %s", exceptions::impl::what(e).c_str());
  }
}

// Each wait ends in exactly one of: a stop because the handle is closed or the wait was aborted, a
// retry, a counted failure, or one delivered datagram followed by a new wait.
void impl::receive_handler(const sh_os_socket& s, const std::error_code& wait_error) {
  if (DEBUG) {
    bool main;
    {
      const std::lock_guard guard(lock_);
      main = s == main_socket_;
    }
    trace("receive_handler %s (%s), %ssocket %p", pair_.c_str(), s->get_name().c_str(), main ? "" : "auxiliary ",
          static_cast<void*>(s.get()));
  }
  std::unique_lock guard(s->lock);
  const std::string socket_name = s->name_locked();
  if (!s->handle.is_open()) return;  // closed: the read ends here
  if (wait_error) {
    guard.unlock();
    // An abort on an open socket ends the read without counting an error or rearming.
    if (wait_error == asio::error::operation_aborted) {
      trace("receive_handler %s (%s), read operation has been aborted but socket was not closed", pair_.c_str(),
            socket_name.c_str());
      return;
    }
    read_failed(s, socket_name, 0, wait_error);
    return;
  }

  std::error_code error;
  const std::size_t pending = s->handle.available(error);
  if (error) {
    guard.unlock();
    trace("receive_handler %s (%s), available error %u: %s", pair_.c_str(), socket_name.c_str(),
          static_cast<unsigned>(error.value()), error.message().c_str());
    read_failed(s, socket_name, 0, error);
    return;
  }
  // On Linux the pending count is the size of the next datagram; 0 may be an empty one.
  const auto size = static_cast<std::uint16_t>(pending == 0 ? 1 : std::min(pending, k_max_datagram));
  auto data = std::make_shared<input>(size);
  endpoint sender;
  // The read stays under the socket lock so close() cannot close the descriptor in the middle of
  // it.
  const std::size_t got = receive_datagram(s->handle.native_handle(), data->data(), size, sender, error);
  guard.unlock();
  if (DEBUG) {
    trace("receive_handler %s (%s), read %lu bytes from %s, got %lu, %u: %s", pair_.c_str(), socket_name.c_str(),
          static_cast<unsigned long>(size), to_string(sender).c_str(), static_cast<unsigned long>(got),
          static_cast<unsigned>(error.value()), error.message().c_str());
  }
  if (error) {
    if (retry_read(error))
      start_async_read(s);
    else
      read_failed(s, socket_name, size, error);
    return;
  }
  // The failure count is consecutive: any good read, on any of this impl's sockets, resets it to
  // 0.
  read_errors_ = 0;
  bytes_received_ += got;
  // Shrinks the buffer to the bytes received; for an empty datagram the 1-byte buffer becomes 0
  // bytes.
  data->resize(static_cast<unsigned>(got));
  if (runtime::logging::is_logged(subsystem_, cls::DEBUG3) != 0) {
    log(cls::DEBUG3, "%s: data of %s byte%s read on %s from %s", name_.c_str(), std::to_string(got).c_str(),
        plural(got), socket_name.c_str(), to_string(sender).c_str());
  }
  // guarded catches any exception from the callback, so the next read is always armed afterwards.
  call_receive_cb(socket_name, data, sender);
  start_async_read(s);
}

void impl::read_failed(const sh_os_socket& s, const std::string& socket_name, unsigned size,
                       const std::error_code& error) {
  log(cls::DEBUG3, "%s: unable to read data of %s byte%s on %s because of %s", name_.c_str(),
      std::to_string(size).c_str(), plural(size), socket_name.c_str(), network::error(error).c_str());
  // read_errors_ is shared by all sockets of this impl. Failures 1 to 5 rearm; the 6th stops
  // reading on this socket, and any later failure before a good read stops its socket too.
  const unsigned failures = ++read_errors_;
  if (failures < 6) {
    start_async_read(s);
    return;
  }
  log(cls::ERROR, "%s: future read operations aborted because of too much read errors (%u)", name_.c_str(), failures);
}

// Any exception from call is logged with the failed format and name_, and nothing propagates to
// asio's handler.
template <class Call>
void impl::guarded(const char* failed, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, subsystem_, failed, static_cast<const void*>(name_.c_str()), &e);
  } catch (...) {
    exceptions::impl::log(0, subsystem_, failed, static_cast<const void*>(name_.c_str()), nullptr);
  }
}

void impl::call_receive_cb(const std::string& socket_name, const ip::sh_buffer& data, const endpoint& sender) {
  trace("receive_handler %s (%s), call CB before", pair_.c_str(), socket_name.c_str());
  guarded("%s: unable to execute `receive' callback because of %s",
          [&] { receive_cb_(data, sender, shared_from_this()); });
  trace("receive_handler %s (%s), call CB after", pair_.c_str(), socket_name.c_str());
}

// ---- sending ----

impl::sh_os_socket impl::check_closed() {
  {
    const std::lock_guard guard(lock_);
    if (main_socket_) return main_socket_;
  }
  ns::BUG_exception::raise("%s: %s: socket closed", name_.c_str(), pair_.c_str());
}

template <class Done>
void impl::start_send(const sh_os_socket& s, const ip::sh_buffer& data, const endpoint& destination, Done&& done) {
  // data is captured in the handler, which keeps the buffer alive until the send completes. The
  // handler checks post_send first and then runs done with its outcome.
  const std::size_t asked = data->size();
  const std::lock_guard guard(s->lock);
  s->handle.async_send_to(asio::buffer(data->data(), asked), destination,
                          [self = std::weak_ptr<impl>(shared_from_this()), s, asked, destination, data,
                           done = std::forward<Done>(done)](std::error_code error, std::size_t sent) {
                            const std::shared_ptr<impl> alive = self.lock();
                            if (!alive) return;
                            const std::string socket_name = s->get_name();
                            const bool ok = alive->post_send(asked, *s, socket_name, destination, error, sent);
                            done(*alive, socket_name, ok, error, data, destination);
                          });
}

// A completion from a socket that is no longer the main one is turned into operation_aborted and
// returns false without logging. Other errors are logged as ERROR. Only successes add to
// bytes_sent_.
bool impl::post_send(std::size_t asked, const socket& s, const std::string& socket_name, const endpoint& destination,
                     std::error_code& error, std::size_t sent) {
  if (DEBUG) {
    trace("post_send %s (%s), %lu bytes to %s, sent: %lu, %d: %s", pair_.c_str(), socket_name.c_str(),
          static_cast<unsigned long>(asked), to_string(destination).c_str(), static_cast<unsigned long>(sent),
          error.value(), error.message().c_str());
  }
  bool current;
  {
    const std::lock_guard guard(lock_);
    current = main_socket_.get() == &s;
  }
  if (!current || error == asio::error::operation_aborted) {
    error = asio::error::operation_aborted;  // closed meanwhile
    return false;
  }
  if (error) {
    log(cls::ERROR, "%s: unable to send %s byte%s data to %s over %s because of %s", name_.c_str(),
        std::to_string(asked).c_str(), plural(asked), to_string(destination).c_str(), socket_name.c_str(),
        network::error(error).c_str());
    return false;
  }
  bytes_sent_ += sent;
  if (runtime::logging::is_logged(subsystem_, cls::DEBUG3) != 0) {
    log(cls::DEBUG3, "%s: data of %s byte%s sent to %s over %s", name_.c_str(), std::to_string(sent).c_str(),
        plural(sent), to_string(destination).c_str(), socket_name.c_str());
  }
  return true;
}

void impl::call_cb(const std::string& socket_name, const datagram_cb_t& callback, const ip::sh_buffer& data,
                   const endpoint& destination) {
  trace("call_cb %s (%s), before", pair_.c_str(), socket_name.c_str());
  // Runs only after a successful send, since both callers check ok.
  guarded("%s: unable to execute `sent' callback because of %s",
          [&] { callback(data, destination, shared_from_this()); });
  trace("call_cb %s (%s), after", pair_.c_str(), socket_name.c_str());
}

void impl::call_any_cb(const std::string& socket_name, const any_cb_t& callback, const std::error_code& error,
                       const ip::sh_buffer& data, const endpoint& destination) {
  trace("call_any_cb %s (%s), before", pair_.c_str(), socket_name.c_str());
  // Receives the error code, so it runs for failures and aborts as well.
  guarded("%s: unable to execute `any' callback because of %s",
          [&] { callback(error, data, destination, shared_from_this()); });
  trace("call_any_cb %s (%s), after", pair_.c_str(), socket_name.c_str());
}

namespace {

// The completion of the forms without callback.
void nothing_more(impl&, const std::string&, bool, const std::error_code&, const ip::sh_buffer&,
                  const asio::ip::udp::endpoint&) {}

}  // namespace

// The callback runs for every completion, with the error, including operation_aborted when the
// socket was closed meanwhile.
void impl::send_to_any(const ip::sh_buffer& data, const any_cb_t& callback, const endpoint& destination) {
  const sh_os_socket s = check_closed();
  trace("send %s (%s), %lu bytes to %s, %sany callback", pair_.c_str(), s->get_name().c_str(),
        static_cast<unsigned long>(data->size()), to_string(destination).c_str(), callback ? "" : "no ");
  start_send(s, data, destination,
             [callback](impl& self, const std::string& socket_name, bool, const std::error_code& error,
                        const ip::sh_buffer& bytes, const endpoint& to) {
               if (callback) self.call_any_cb(socket_name, callback, error, bytes, to);
             });
}

// The callback runs only when post_send reported success.
void impl::send_to(const ip::sh_buffer& data, const datagram_cb_t& callback, const endpoint& destination) {
  const sh_os_socket s = check_closed();
  trace("send %s (%s), %lu bytes to %s, %scallback", pair_.c_str(), s->get_name().c_str(),
        static_cast<unsigned long>(data->size()), to_string(destination).c_str(), callback ? "" : "no ");
  start_send(s, data, destination,
             [callback](impl& self, const std::string& socket_name, bool ok, const std::error_code&,
                        const ip::sh_buffer& bytes, const endpoint& to) {
               if (ok && callback) self.call_cb(socket_name, callback, bytes, to);
             });
}

// Sends to the group endpoint. For forms created without a group, that is k_no_group.
void impl::send(const ip::sh_buffer& data, const datagram_cb_t& callback) {
  const sh_os_socket s = check_closed();
  trace("send %s (%s), %lu bytes, %scallback", pair_.c_str(), s->get_name().c_str(),
        static_cast<unsigned long>(data->size()), callback ? "" : "no ");
  start_send(s, data, group_endpoint_,
             [callback](impl& self, const std::string& socket_name, bool ok, const std::error_code&,
                        const ip::sh_buffer& bytes, const endpoint& to) {
               if (ok && callback) self.call_cb(socket_name, callback, bytes, to);
             });
}

// No callback; failures are still logged by post_send.
void impl::send_to(const ip::sh_buffer& data, const endpoint& destination) {
  const sh_os_socket s = check_closed();
  trace("send %s (%s), %lu bytes to %s", pair_.c_str(), s->get_name().c_str(), static_cast<unsigned long>(data->size()),
        to_string(destination).c_str());
  start_send(s, data, destination, nothing_more);
}

// Sends to the group endpoint with no callback.
void impl::send(const ip::sh_buffer& data) {
  const sh_os_socket s = check_closed();
  trace("send %s (%s), %lu bytes", pair_.c_str(), s->get_name().c_str(), static_cast<unsigned long>(data->size()));
  start_send(s, data, group_endpoint_, nothing_more);
}

}  // namespace network::udp
